// Hysteria 2 messages: the authentication exchange carried by an HTTP/3 request, the head
// of a TCP stream and its answer, and the UDP message of one QUIC datagram. Integers are
// big-endian, lengths QUIC varints. Parsers read from the bytes at hand: they say when more
// bytes are needed, fail on a malformed or oversized field, and report how much they took,
// so that what follows a head on a stream (the relayed payload) stays with the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/transport/quic/qpack/qpack.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::hysteria2 {

using quic::wire::Bytes;
using quic::wire::ByteView;

// The authentication request: POST https://hysteria/auth, answered 233 on success.
inline constexpr std::string_view kAuthMethod = "POST";
inline constexpr std::string_view kAuthAuthority = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr int kStatusAuthOK = 233;
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderCCRX = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";
inline constexpr std::string_view kHeaderUDP = "hysteria-udp";

// The first varint of a client's bidirectional stream that carries a TCP connection.
inline constexpr uint64_t kTCPRequestType = 0x401;

// Bounds the protocol leaves to implementations; our choices, kept here. A peer that sends
// more is refused rather than buffered without end.
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

// Padding lengths we send (uniform in [min, max)): our choice too, within the bounds above.
struct PaddingRange {
  size_t min, max;
};
inline constexpr PaddingRange kAuthRequestPadding{256, 2048};
inline constexpr PaddingRange kAuthResponsePadding{256, 2048};
inline constexpr PaddingRange kTCPRequestPadding{64, 512};
inline constexpr PaddingRange kTCPResponsePadding{128, 1024};

// Random printable filler of a length drawn from the range (header values must be text).
std::string PaddingText(PaddingRange r);

struct AuthRequest {
  std::string auth;
  uint64_t rx = 0;  // the client's receive rate in bytes per second; 0: unknown
};

struct AuthResponse {
  bool udp = false;
  uint64_t rx = 0;       // the server's receive rate; 0: unlimited
  bool rx_auto = false;  // the server leaves the rate to the client's congestion control
};

// Header fields of the request (the pseudo-headers are the HTTP/3 client's) and of the
// answer (besides :status 233), padding included.
std::vector<quic::qpack::Field> AuthRequestFields(const AuthRequest& req, std::string padding);
std::vector<quic::qpack::Field> AuthResponseFields(const AuthResponse& resp, std::string padding);
// The request's fields; a missing or unparsable rate counts as 0 (unknown).
AuthRequest ParseAuthRequest(const std::vector<quic::qpack::Field>& fields);
// The answer's fields; "hysteria2: " errors for a rate that is neither a number nor "auto".
Result<AuthResponse> ParseAuthResponse(const std::vector<quic::qpack::Field>& fields);

// A head parsed from bytes at hand, and how many bytes it took.
template <class T>
struct Parsed {
  T value;
  size_t consumed = 0;
};

// TCP request: varint 0x401, varint address length, "host:port", varint padding length, padding.
Bytes EncodeTCPRequest(std::string_view address, size_t padding_length);
// nullopt: more bytes are needed. The leading type varint is part of what is parsed.
Result<std::optional<Parsed<std::string>>> ParseTCPRequest(ByteView in);
// The same after the type varint, which the server reads to tell proxy streams from HTTP/3.
Result<std::optional<Parsed<std::string>>> ParseTCPRequestBody(ByteView in);

// TCP response: status byte (0 OK, 1 error), varint message length, message, varint padding
// length, padding.
struct TCPResponse {
  bool ok = false;
  std::string message;
};
Bytes EncodeTCPResponse(const TCPResponse& resp, size_t padding_length);
Result<std::optional<Parsed<TCPResponse>>> ParseTCPResponse(ByteView in);

// One UDP message per QUIC datagram: session ID (u32), packet ID (u16), fragment ID (u8),
// fragment count (u8), varint address length, "host:port", payload.
struct UDPMessage {
  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t fragment_id = 0;
  uint8_t fragment_count = 1;
  std::string address;
  Bytes payload;
};
// Bytes of the message's head for an address (everything but the payload).
size_t UDPMessageHeaderSize(std::string_view address);
Bytes EncodeUDPMessage(const UDPMessage& m);
// Fails on a truncated message, a fragment count of 0, a fragment ID not below the count, or
// an address beyond kMaxAddressLength.
Result<UDPMessage> ParseUDPMessage(ByteView in);

// Splits a message whose encoding exceeds max_size into fragments of the same packet ID whose
// encodings each fit max_size; a message that fits is returned whole (count 1). Empty when
// not even one payload byte fits beside the head (the message is then dropped).
std::vector<UDPMessage> FragmentUDPMessage(const UDPMessage& m, size_t max_size);

// Reassembles fragmented packets of one session. At most kPacketsKept packets are collected
// at once; a fragment of a further packet evicts the oldest, so a packet that lost a fragment
// is dropped as a whole once newer ones arrive. Duplicates and fragments whose count
// disagrees with the packet's are ignored. Whole messages pass straight through.
class Defragger {
 public:
  static constexpr size_t kPacketsKept = 4;
  // The reassembled message once its last fragment arrived; nullopt otherwise.
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  struct Pending {
    uint16_t packet_id = 0;
    uint8_t count = 0;
    uint8_t received = 0;
    std::vector<std::optional<UDPMessage>> parts;
  };
  std::vector<Pending> pending_;  // oldest first
};

}  // namespace zelk::hysteria2
