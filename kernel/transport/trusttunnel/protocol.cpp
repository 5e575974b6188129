/*
 * Encodes and parses the records that carry UDP datagrams and pings inside request and response
 * bodies, along with the Basic credentials. Both datagram encoders share EncodeRecord, and each
 * reader takes a fixed-size head first, then whatever length the head announces. A body is a plain
 * sequence of records with no marker between them, so each reader must consume its record exactly
 * for the next to start in the right place. A reader that rejects a length leaves the payload
 * unread, and the body can't be parsed further.
 */
#include "kernel/transport/trusttunnel/protocol.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "kernel/api/version.h"
#include "kernel/common/convert/base64.h"
#include "kernel/common/utils/bytes.h"

namespace zelk::trusttunnel {
namespace {

using utils::AppendBE;
using utils::LoadBE;

void PutIP(Bytes& out, const netio::IPAddr& ip) {
  const auto b = BuildPaddingIP(ip);
  out.insert(out.end(), b.begin(), b.end());
}

netio::Addr UDPAddr(std::span<const std::byte> ip16, std::span<const std::byte> port) {
  return netio::Addr::FromIP("udp", Parse16BytesIP(ip16.first<16>()), uint16_t(LoadBE(port)));
}

// The client record is length (4), 18 zero bytes, destination IP (16) and port (2), name length
// (1), name, payload. The server record is length, source IP and port, 18 zero bytes, payload. An
// address that holds only a domain name is refused.
Result<Bytes> EncodeRecord(std::span<const std::byte> payload, const netio::Addr& addr, bool from_client) {
  if (!addr.ip) return Fail(ErrOnlyIP());
  Bytes out;
  const size_t header = from_client ? kClientRecordHeader : kServerRecordHeader;
  out.reserve(header + payload.size());
  // The length doesn't count its own 4 bytes: a 2-byte payload from the client gives 47 - 4 + 2 =
  // 45.
  AppendBE(out, header - 4 + payload.size(), 4);
  if (from_client) out.insert(out.end(), 18, std::byte(0));
  PutIP(out, *addr.ip);
  AppendBE(out, addr.port, 2);
  if (from_client) {
    out.push_back(std::byte(kAppName.size()));
    for (char c : kAppName) out.push_back(std::byte(c));
  } else {
    out.insert(out.end(), 18, std::byte(0));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

netio::Task<Result<Bytes>> ReadPayload(netio::Conn& body, size_t n, size_t max_payload) {
  // Checked before the buffer is allocated, so the peer's length field can't demand more than
  // max_payload bytes.
  if (n > max_payload) co_return Fail(ErrShortBuffer());
  Bytes payload(n);
  if (auto r = co_await netio::ReadFull(body, payload); !r) co_return Fail(r.error());
  co_return payload;
}

}  // namespace

std::string TCPUserAgent() { return fmt::format("linux {}/{}", kAppName, api::Version); }

Error ErrOnlyIP() { return Error("only support IP"); }
Error InvalidUDPLength(uint32_t length) { return Errorf("invalid udp length: {}", length); }
Error UnexpectedStatus(int status) { return Errorf("unexpected status code: {}", status); }

std::string BasicAuth(std::string_view user, std::string_view password) {
  return "Basic " +
         convert::EncodeBase64(std::string(user) + ":" + std::string(password), convert::Alphabet::kStd, true);
}

std::optional<Credentials> ParseBasicAuth(std::string_view header) {
  constexpr std::string_view kPrefix = "basic ";
  if (header.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    // The cast keeps bytes above 127 from reaching tolower as negative values, which would be
    // undefined behaviour.
    if (std::tolower(uint8_t(header[i])) != kPrefix[i]) return std::nullopt;
  }
  auto decoded = convert::DecodeBase64(header.substr(kPrefix.size()), convert::Alphabet::kStd, true);
  if (!decoded) return std::nullopt;
  // Splitting at the first colon lets a password contain colons, but not a user name: "alice:a:b"
  // gives "alice" and "a:b".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::array<std::byte, 16> BuildPaddingIP(const netio::IPAddr& ip) {
  std::array<std::byte, 16> out{};
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    for (size_t i = 0; i < 4; ++i) out[12 + i] = std::byte(b[i]);
  } else {
    const auto b = ip.to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) out[i] = std::byte(b[i]);
  }
  return out;
}

netio::IPAddr Parse16BytesIP(std::span<const std::byte, 16> b) {
  const bool zero12 = std::all_of(b.begin(), b.begin() + 12, [](std::byte x) { return x == std::byte(0); });
  const bool one = b[12] == std::byte(0) && b[13] == std::byte(0) && b[14] == std::byte(0) && b[15] == std::byte(1);
  if (zero12 && !one) {
    return boost::asio::ip::address_v4({uint8_t(b[12]), uint8_t(b[13]), uint8_t(b[14]), uint8_t(b[15])});
  }
  boost::asio::ip::address_v6::bytes_type v6{};
  for (size_t i = 0; i < 16; ++i) v6[i] = uint8_t(b[i]);
  return boost::asio::ip::address_v6(v6);
}

Result<Bytes> EncodeClientRecord(std::span<const std::byte> payload, const netio::Addr& to) {
  return EncodeRecord(payload, to, true);
}

Result<Bytes> EncodeServerRecord(std::span<const std::byte> payload, const netio::Addr& from) {
  return EncodeRecord(payload, from, false);
}

netio::Task<Result<Datagram>> ReadClientRecord(netio::Conn& body, size_t max_payload) {
  // The 41 bytes end with the name length at offset 40. The bytes at 4 to 21 are read but not
  // used.
  std::array<std::byte, 41> head{};
  if (auto r = co_await netio::ReadFull(body, head); !r) co_return Fail(r.error());
  const auto length = uint32_t(LoadBE(std::span(head).first(4)));
  const size_t name = uint8_t(head[40]);
  // One length byte can't exceed 255, so the name always fits. It is read only to move past it.
  std::array<std::byte, 255> skipped{};
  if (auto r = co_await netio::ReadFull(body, std::span(skipped).first(name)); !r) co_return Fail(r.error());
  // 37 is the 18 unused bytes, 16 of IP, 2 of port and the name length byte. This check keeps the
  // subtraction below from wrapping; a length of 45 with a 6-byte name leaves a payload of 2.
  if (length < name + 37) co_return Fail(InvalidUDPLength(length));
  auto payload = co_await ReadPayload(body, length - name - 37, max_payload);
  if (!payload) co_return Fail(payload.error());
  co_return Datagram{std::move(*payload), UDPAddr(std::span(head).subspan(22, 16), std::span(head).subspan(38, 2))};
}

netio::Task<Result<Datagram>> ReadServerRecord(netio::Conn& body, size_t max_payload) {
  std::array<std::byte, 40> head{};
  if (auto r = co_await netio::ReadFull(body, head); !r) co_return Fail(r.error());
  const auto length = uint32_t(LoadBE(std::span(head).first(4)));
  // 36 is the head without its length field, so a length of exactly 36 is a valid empty datagram.
  if (length < 36) co_return Fail(InvalidUDPLength(length));
  auto payload = co_await ReadPayload(body, length - 36, max_payload);
  if (!payload) co_return Fail(payload.error());
  co_return Datagram{std::move(*payload), UDPAddr(std::span(head).subspan(4, 16), std::span(head).subspan(20, 2))};
}

// The fields add up to kPingRequestSize: 2 + 16 + 2 + 1 + 2 = 23. ReadPingRequest relies on the
// same order through fixed offsets.
Bytes EncodePingRequest(const PingRequest& p) {
  Bytes out;
  AppendBE(out, p.id, 2);
  PutIP(out, p.destination);
  AppendBE(out, p.sequence, 2);
  out.push_back(std::byte(p.ttl));
  AppendBE(out, p.data_size, 2);
  return out;
}

// Type and code come before the sequence here, and there is no TTL or data size, which makes 2 +
// 16 + 1 + 1 + 2 = 22 bytes.
Bytes EncodePingReply(const PingReply& p) {
  Bytes out;
  AppendBE(out, p.id, 2);
  PutIP(out, p.source);
  out.push_back(std::byte(p.type));
  out.push_back(std::byte(p.code));
  AppendBE(out, p.sequence, 2);
  return out;
}

netio::Task<Result<PingRequest>> ReadPingRequest(netio::Conn& body) {
  std::array<std::byte, kPingRequestSize> b{};
  if (auto r = co_await netio::ReadFull(body, b); !r) co_return Fail(r.error());
  std::span<const std::byte> s(b);
  co_return PingRequest{uint16_t(LoadBE(s.first(2))), Parse16BytesIP(s.subspan<2, 16>()),
                        uint16_t(LoadBE(s.subspan(18, 2))), uint8_t(s[20]), uint16_t(LoadBE(s.subspan(21, 2)))};
}

netio::Task<Result<PingReply>> ReadPingReply(netio::Conn& body) {
  std::array<std::byte, kPingReplySize> b{};
  if (auto r = co_await netio::ReadFull(body, b); !r) co_return Fail(r.error());
  std::span<const std::byte> s(b);
  co_return PingReply{uint16_t(LoadBE(s.first(2))), Parse16BytesIP(s.subspan<2, 16>()), uint8_t(s[18]), uint8_t(s[19]),
                      uint16_t(LoadBE(s.subspan(20, 2)))};
}

}  // namespace zelk::trusttunnel
