// TrustTunnel's bytes: every flow is one CONNECT request whose authority picks its kind (a
// target for TCP, "_udp2" for UDP, "_icmp" for ICMP echo, "_check" for a health check) and
// whose "Proxy-Authorization" carries Basic credentials; UDP and ICMP travel as records inside
// the request and response bodies, with addresses in a 16-byte form. Integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/conn.h"

namespace zelk::trusttunnel {

using Bytes = std::vector<std::byte>;

inline constexpr std::string_view kAppName = "pardus";
inline constexpr std::string_view kUDPAuthority = "_udp2";
inline constexpr std::string_view kICMPAuthority = "_icmp";
inline constexpr std::string_view kCheckAuthority = "_check";
inline constexpr std::string_view kUDPUserAgent = "linux _udp2";
inline constexpr std::string_view kICMPUserAgent = "linux _icmp";
inline constexpr std::string_view kCheckUserAgent = "linux";
// "linux pardus/<kernel version>".
std::string TCPUserAgent();

inline constexpr size_t kClientRecordHeader = 41 + kAppName.size();
inline constexpr size_t kServerRecordHeader = 40;
inline constexpr size_t kPingRequestSize = 23;
inline constexpr size_t kPingReplySize = 22;
// A datagram read without an MTU setting fits this.
inline constexpr size_t kReadBuffer = 16384;

Error ErrOnlyIP();                        // "only support IP"
Error InvalidUDPLength(uint32_t length);  // "invalid udp length: <length>"
Error UnexpectedStatus(int status);       // "unexpected status code: <status>"

// "Basic " and base64 of "user:password".
std::string BasicAuth(std::string_view user, std::string_view password);
struct Credentials {
  std::string user, password;
};
// The scheme word in any case; the user ends at the first ":" of the decoded text.
std::optional<Credentials> ParseBasicAuth(std::string_view header);

// IPv4 as 12 zero bytes and its 4; IPv6 (IPv4-mapped too) as its 16 bytes.
std::array<std::byte, 16> BuildPaddingIP(const netio::IPAddr& ip);
// IPv4 when the first 12 bytes are zero and the last four are not 00 00 00 01.
netio::IPAddr Parse16BytesIP(std::span<const std::byte, 16> b);

// The record of one datagram from the client to `to`, with the application name.
Result<Bytes> EncodeClientRecord(std::span<const std::byte> payload, const netio::Addr& to);
// The record of one datagram to the client, from `from`.
Result<Bytes> EncodeServerRecord(std::span<const std::byte> payload, const netio::Addr& from);

struct Datagram {
  Bytes payload;
  netio::Addr addr;  // the destination (client record) or the source (server record)
};
// One record of the body; payloads larger than `max_payload` fail with the short-buffer error.
netio::Task<Result<Datagram>> ReadClientRecord(netio::Conn& body, size_t max_payload = kReadBuffer);
netio::Task<Result<Datagram>> ReadServerRecord(netio::Conn& body, size_t max_payload = kReadBuffer);

struct PingRequest {
  uint16_t id = 0;
  netio::IPAddr destination;
  uint16_t sequence = 0;
  uint8_t ttl = 0;
  uint16_t data_size = 0;
};
struct PingReply {
  uint16_t id = 0;
  netio::IPAddr source;
  uint8_t type = 0, code = 0;
  uint16_t sequence = 0;
};
Bytes EncodePingRequest(const PingRequest& p);
Bytes EncodePingReply(const PingReply& p);
netio::Task<Result<PingRequest>> ReadPingRequest(netio::Conn& body);
netio::Task<Result<PingReply>> ReadPingReply(netio::Conn& body);

}  // namespace zelk::trusttunnel
