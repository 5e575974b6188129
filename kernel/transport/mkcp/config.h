// The options of one mKCP conversation and the numbers derived from them. A zero field takes
// its default; the derived numbers use unsigned 32-bit arithmetic, as both peers must.
#pragma once

#include <cstdint>
#include <string>

namespace zelk::mkcp {

struct Config {
  uint32_t MTU = 0;               // target datagram size; 1350
  uint32_t TTI = 0;               // flush interval in ms; 50
  uint32_t UplinkCapacity = 0;    // MiB/s; 5
  uint32_t DownlinkCapacity = 0;  // MiB/s; 20
  bool Congestion = false;
  uint32_t WriteBuffer = 0;  // bytes the send queue may hold; 2 MiB
  uint32_t ReadBuffer = 0;   // carried only
  std::string Seed;          // empty: the checksum authenticator
  std::string Header;        // disguise header name

  // An MTU above this would make datagrams longer than one UDP datagram (and the receive
  // buffers) can carry once the nonce is added: larger values are capped to it.
  static constexpr uint32_t kMaxMTU = 65495;

  uint32_t EffectiveMTU() const;
  uint32_t EffectiveTTI() const;
  // Flushes per second; at least 1 (a TTI above 1000 would make it 0 and the windows below
  // undefined).
  uint32_t FlushRate() const;
  uint32_t UplinkWindow() const;    // segments per flush the sender may emit
  uint32_t DownlinkWindow() const;  // segments the receiver accepts ahead
  uint32_t SendQueueLimit() const;  // segments the send queue holds
};

}  // namespace zelk::mkcp
