// The packet connection under QUIC with obfuscation: Salamander on every datagram, or Gecko's
// handshake fragments and then Salamander. Datagrams that do not deobfuscate (too short, a
// malformed Gecko frame) are dropped; the reader waits for the next one.
#pragma once

#include <string>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/hysteria2/gecko.h"

namespace zelk::hysteria2 {

struct ObfsOptions {
  enum class Kind { kSalamander, kGecko };
  Kind kind = Kind::kSalamander;
  std::string password;
  GeckoSizes gecko;  // for kGecko
};

// Wraps inner, which the result owns. Reads and writes may run at once (one reader).
netio::PacketConnPtr NewObfsPacketConn(netio::PacketConnPtr inner, ObfsOptions options);

}  // namespace zelk::hysteria2
