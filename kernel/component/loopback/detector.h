// Loopback detection for the DIRECT outbounds. A connection the kernel receives from one of
// DIRECT's own sockets is DIRECT's traffic come straight back (DIRECT connected to one of our
// own listeners, or a redirect or TUN route delivered its packets to an inbound again);
// relaying it would loop for ever. The detector remembers the local address of every open
// DIRECT stream and the local port of every open DIRECT packet socket, and refuses to dial on
// behalf of a connection whose source is one of them. Safe from any number of tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "kernel/common/xsync/map.h"
#include "kernel/constant/adapters.h"

namespace zelk::loopback {

// "reject loopback connection"; the refusals wrap it as "<it> to: <remote address>".
Error ErrReject();
// Whether an error is, or wraps, ErrReject().
bool IsReject(const Error& err);

class Detector {
 public:
  // Remembers c's local address until c is first closed; c comes back wrapped (unchanged
  // when its local address holds no IP, and then never detected).
  constant::ConnPtr NewConn(constant::ConnPtr c);
  // The same for a packet socket, keyed by its local port alone.
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr pc);

  // Refuses a TCP source that is exactly the local address of an open DIRECT stream.
  Result<void> CheckConn(const constant::Metadata& metadata) const;
  // Refuses a UDP source on this machine (an interface address or loopback) whose port is
  // that of an open DIRECT packet socket. Fails as well when the interfaces cannot be read.
  netio::Task<Result<void>> CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  std::shared_ptr<xsync::Set<std::pair<netio::IPAddr, uint16_t>>> connMap_ =
      std::make_shared<xsync::Set<std::pair<netio::IPAddr, uint16_t>>>();
  std::shared_ptr<xsync::Set<uint16_t>> packetConnMap_ = std::make_shared<xsync::Set<uint16_t>>();
};

// The switch DISABLE_LOOPBACK_DETECTOR, read once at first use: "1", "t", "T", "TRUE",
// "true" and "True" turn detection off; anything else, or no variable, leaves it on.
bool DetectorDisabled();
// Parses a switch text as above.
bool ParseSwitch(std::string_view text);

// A new detector, or nullptr while detection is switched off.
std::shared_ptr<Detector> NewDetector();

}  // namespace zelk::loopback
