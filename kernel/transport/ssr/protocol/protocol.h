// ShadowsocksR protocol plugins: the top layer of a ShadowsocksR connection (above the stream
// cipher) that frames the user's bytes so that the server can authenticate the client and
// check every frame. A plugin codes buffer to buffer; Conn and PacketConn turn that into
// connection reads and writes. One plugin instance per configured proxy; StreamConn and
// PacketConn make the per-connection state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/ssr/tools/tools.h"

namespace zelk::ssr::protocol {

using tools::Bytes;
using tools::View;

struct Base {
  Bytes key;          // the stream cipher's key (the password's 16-byte key for "none")
  int overhead = 0;   // obfs overhead; PickProtocol adds the protocol's
  std::string param;  // protocol-param, possibly empty
};

class Protocol : public std::enable_shared_from_this<Protocol> {
 public:
  virtual ~Protocol() = default;
  // Moves every complete frame at the front of under_decoded into decoded (as payload); an
  // incomplete frame stays.
  virtual Result<void> Decode(Bytes& decoded, Bytes& under_decoded) = 0;
  // Undoes the datagram framing; the payload is a part of b.
  virtual Result<std::span<std::byte>> DecodePacket(std::span<std::byte> b) = 0;
  virtual Result<void> Encode(Bytes& buf, View b) = 0;
  virtual Result<void> EncodePacket(Bytes& buf, View b) = 0;
  virtual packet::EnhancePacketConnPtr PacketConn(packet::EnhancePacketConnPtr pc) = 0;
  // iv: the stream cipher's IV of this side's direction (the client's write IV; on a server,
  // the IV the client sent).
  virtual netio::ConnPtr StreamConn(netio::ConnPtr c, Bytes iv) = 0;
};

using ProtocolPtr = std::shared_ptr<Protocol>;

// Exact names; adds the protocol's overhead to base.overhead before creating it. "protocol
// <name> not supported" (base untouched) for any other name.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base);

// The server side of the same plugins, for our own servers and tests: it reads what the
// client side writes and answers in the frames the client side reads. A client whose user id
// is not the one of base.param is served under base.key.
Result<ProtocolPtr> PickServerProtocol(std::string_view name, Base& base);

}  // namespace zelk::ssr::protocol
