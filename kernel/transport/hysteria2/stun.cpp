/*
 * Builds STUN Binding requests and turns the replies into the address the STUN server saw.
 * NewTransactionID makes an ID, EncodeBindingRequest places it after the cookie, and
 * ParseBindingResponse passes a datagram through LooksLikeStun, then walks its attributes and
 * hands address values to ParseAddress. No state is kept between calls: the parser returns the
 * reply's ID without comparing it, so matching it to a request is left to the caller.
 */
#include "kernel/transport/hysteria2/stun.h"

#include "kernel/common/utils/random.h"

namespace zelk::hysteria2::stun {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint8_t kFamilyIPv4 = 0x01, kFamilyIPv6 = 0x02;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// An address attribute's value; with `xor_key` (cookie and transaction ID) its port and
// address are unmasked (RFC 5389 section 15.2).
Result<netio::Addr> ParseAddress(std::span<const uint8_t> v, const uint8_t* xor_key) {
  if (v.size() < 4) return Fail(Error("stun: short address attribute"));
  const uint8_t family = v[1];
  uint16_t port = Be16(&v[2]);
  // The port is masked with the cookie's upper half: 0xa147 ^ 0x2112 = 0x8055, port 32853.
  if (xor_key) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (family == kFamilyIPv4) {
    if (v.size() != 8) return Fail(Error("stun: bad IPv4 address attribute"));
    boost::asio::ip::address_v4::bytes_type b;
    for (size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ (xor_key ? xor_key[i] : 0);
    return netio::Addr::FromIP("udp", boost::asio::ip::address_v4(b), port);
  }
  if (family == kFamilyIPv6) {
    if (v.size() != 20) return Fail(Error("stun: bad IPv6 address attribute"));
    boost::asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ (xor_key ? xor_key[i] : 0);
    return netio::Addr::FromIP("udp", boost::asio::ip::address_v6(b), port);
  }
  return Fail(Error("stun: unknown address family"));
}

}  // namespace

TransactionID NewTransactionID() {
  TransactionID id;
  utils::RandomBytes(id.data(), id.size());
  return id;
}

std::vector<uint8_t> EncodeBindingRequest(const TransactionID& id) {
  std::vector<uint8_t> out(kHeaderSize);
  out[0] = kBindingRequest >> 8;
  out[1] = kBindingRequest & 0xFF;
  // Length 0: no attributes.
  out[4] = kMagicCookie >> 24;
  out[5] = (kMagicCookie >> 16) & 0xFF;
  out[6] = (kMagicCookie >> 8) & 0xFF;
  out[7] = kMagicCookie & 0xFF;
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

bool LooksLikeStun(std::span<const uint8_t> d) {
  // The size test must come first: it keeps the header reads after it in bounds.
  return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0 && Be32(&d[4]) == kMagicCookie &&
         Be16(&d[2]) == d.size() - kHeaderSize && Be16(&d[2]) % 4 == 0;
}

Result<BindingResponse> ParseBindingResponse(std::span<const uint8_t> d) {
  if (!LooksLikeStun(d)) return Fail(Error("stun: not a STUN message"));
  const uint16_t type = Be16(&d[0]);
  BindingResponse out;
  std::copy(d.begin() + 8, d.begin() + 20, out.id.begin());
  uint8_t xor_key[16];
  std::copy(d.begin() + 4, d.begin() + 20, xor_key);
  std::optional<netio::Addr> xored, plain;
  int error_code = 0;
  for (size_t at = kHeaderSize; at < d.size();) {
    if (d.size() - at < 4) return Fail(Error("stun: truncated attribute"));
    const uint16_t attr = Be16(&d[at]);
    const size_t len = Be16(&d[at + 2]);
    // Subtracting cannot wrap, since the check above left at least four bytes.
    if (len > d.size() - at - 4) return Fail(Error("stun: truncated attribute"));
    auto value = d.subspan(at + 4, len);
    // The first attribute of each address type counts; later duplicates are skipped unparsed, but
    // a malformed first one fails the whole message.
    if (attr == kXorMappedAddress && !xored) {
      auto a = ParseAddress(value, xor_key);
      if (!a) return Fail(a.error());
      xored = *a;
    } else if (attr == kMappedAddress && !plain) {
      auto a = ParseAddress(value, nullptr);
      if (!a) return Fail(a.error());
      plain = *a;
    } else if (attr == kErrorCode && value.size() >= 4) {
      error_code = (value[2] & 0x07) * 100 + value[3];
    }
    // A length of 11 advances by 4 + 12 = 16. LooksLikeStun made the body a multiple of four, so
    // the padding cannot carry the position past the end.
    at += 4 + (len + 3) / 4 * 4;  // values are padded to four bytes
  }
  // The type is judged after the walk because the error code comes from an attribute; without one
  // the message reports 0.
  if (type == kBindingError) return Failf("stun: binding error {}", error_code);
  if (type != kBindingSuccess) return Fail(Error("stun: not a binding response"));
  // The XOR form wins whatever the order of the attributes.
  if (xored) {
    out.mapped = *xored;
  } else if (plain) {
    out.mapped = *plain;
  } else {
    return Fail(Error("stun: no mapped address"));
  }
  return out;
}

}  // namespace zelk::hysteria2::stun
