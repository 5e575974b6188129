// Hysteria (version 1) messages: the hello exchange on the control stream, the request and
// response that open every further stream, and the UDP message of one QUIC datagram, with the
// splitting of a message too large for one datagram and the one-message reassembly slot of a
// client. Integers are big-endian with 16-bit length fields. Parsers of stream heads read
// from the bytes at hand and say when more are needed; what follows a head stays with the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::hysteria {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr size_t kHelloHeadSize = 19;
inline constexpr size_t kResponseHeadSize = 7;
inline constexpr size_t kUDPHeadSize = 14;  // without the host

struct ClientHello {
  uint64_t send_bps = 0, recv_bps = 0;
  Bytes auth;
};
struct ServerHello {
  bool ok = false;
  uint64_t send_bps = 0, recv_bps = 0;
  std::string message;
};
struct ClientRequest {
  bool udp = false;
  std::string host;
  uint16_t port = 0;
};
struct ServerResponse {
  bool ok = false;
  uint32_t udp_session_id = 0;
  std::string message;
};

template <class T>
struct Parsed {
  T value;
  size_t consumed = 0;
};
// Nothing yet: more bytes are needed.
template <class T>
using ParseResult = Result<std::optional<Parsed<T>>>;

// Values longer than a 16-bit length field fail with "hysteria: field too long".
Result<Bytes> EncodeClientHello(const ClientHello& h);
Result<Bytes> EncodeServerHello(const ServerHello& h);
Result<Bytes> EncodeClientRequest(const ClientRequest& r);
Result<Bytes> EncodeServerResponse(const ServerResponse& r);
// A client hello of another version fails with "hysteria: unsupported protocol version %d".
ParseResult<ClientHello> ParseClientHello(ByteView in);
ParseResult<ServerHello> ParseServerHello(ByteView in);
ParseResult<ClientRequest> ParseClientRequest(ByteView in);
ParseResult<ServerResponse> ParseServerResponse(ByteView in);

// One QUIC datagram. `data` is a view: into the datagram it was unpacked from, or into
// `owned` for a reassembled message.
struct UDPMessage {
  uint32_t session_id = 0;
  std::string host;
  uint16_t port = 0;
  uint16_t msg_id = 0;  // 0 for a whole message
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  ByteView data;
  Bytes owned;

  UDPMessage() = default;
  // A copy's data points into its own `owned` when the original's did.
  UDPMessage(const UDPMessage& o);
  UDPMessage& operator=(const UDPMessage& o);
  UDPMessage(UDPMessage&&) = default;  // a moved vector keeps its storage, so views stay valid
  UDPMessage& operator=(UDPMessage&&) = default;

  size_t HeaderSize() const { return kUDPHeadSize + host.size(); }
  size_t Size() const { return HeaderSize() + data.size(); }
  // Exactly Size() bytes.
  Bytes Pack() const;
};

// "hysteria: short UDP message" when the bytes end inside the header, "invalid data length"
// when the data length is not exactly what is left.
Result<UDPMessage> Unpack(ByteView datagram);

// The message alone when it fits `max`, else fragments of at most `max` bytes, each a view into
// the message's data (which must outlive them). "hysteria: no room for UDP data in %d bytes"
// when the header alone fills `max`. The caller sets the message id first.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t max);

// One client's reassembly slot: the fragments of one message at a time.
class Defragger {
 public:
  // The whole message, or nothing while it is incomplete or when `m` was dropped.
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t msg_id_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  size_t count_ = 0;
};

}  // namespace zelk::hysteria
