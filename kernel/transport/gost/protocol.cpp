/*
 * Builds the request and parses the response of the relay handshake. Address and credentials are
 * first encoded as plain data, then wrapped by encodeRelayFeature into a type, a length and that
 * data. The request writer encodes all its features before the first write, because the header
 * carries their total length. The response reader consumes exactly the header and the announced
 * features, so the next read on the connection sees relayed data.
 */
#include "kernel/transport/gost/protocol.h"

#include <array>
#include <charconv>

#include "kernel/common/utils/text.h"

namespace zelk::gost {
namespace {

constexpr size_t kMaxU16 = 0xFFFF;

// Appends the low 16 bits of v, high byte first: 443 (0x01BB) becomes 01 BB. Higher bits are lost,
// so callers check against kMaxU16 or pass the sum of values already checked.
void PutBE16(std::vector<std::byte>& out, size_t v) {
  out.push_back(std::byte(uint8_t(v >> 8)));
  out.push_back(std::byte(uint8_t(v)));
}

void Append(std::vector<std::byte>& out, std::string_view s) {
  auto b = std::as_bytes(std::span(s));
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

std::string_view StatusName(uint8_t status) {
  switch (status) {
    case kStatusOK:
      return "success";
    case kStatusBadRequest:
      return "bad request";
    case kStatusUnauthorized:
      return "unauthorized";
    case kStatusForbidden:
      return "forbidden";
    case kStatusTimeout:
      return "timeout";
    case kStatusServiceUnavailable:
      return "service unavailable";
    case kStatusHostUnreachable:
      return "host unreachable";
    case kStatusNetworkUnreachable:
      return "network unreachable";
    case kStatusInternalServerError:
      return "internal server error";
    default:
      return "unknown";
  }
}

Result<std::vector<std::byte>> encodeRelayFeature(uint8_t type, std::span<const std::byte> data) {
  if (data.size() > kMaxU16) return Fail(Error("gost relay feature payload too large"));
  std::vector<std::byte> out;
  out.reserve(3 + data.size());
  out.push_back(std::byte{type});
  PutBE16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<std::vector<std::byte>> encodeRelayAddr(std::string_view address) {
  auto split = netio::SplitHostPort(address);
  if (!split) {
    return Fail(
        Error::Wrap(fmt::format("invalid relay target address {}: missing port in address", utils::Quote(address)),
                    Error("missing port in address")));
  }
  // The host comes without the brackets of an IPv6 literal, so ParseIP can take it as it is.
  const auto& [host, portText] = *split;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is not a digit, so the end check is what rejects
  // "80x". 65536 parses well but fails the range check.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > kMaxU16) {
    return Failf("invalid relay target port in {}", utils::Quote(address));
  }
  std::vector<std::byte> out;
  if (auto ip = netio::ParseIP(host)) {
    if (ip->is_v6() && ip->to_v6().is_v4_mapped()) {
      *ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip->to_v6());
    }
    if (ip->is_v4()) {
      out.push_back(std::byte{kAddrIPv4});
      for (auto b : ip->to_v4().to_bytes()) out.push_back(std::byte{b});
    } else {
      out.push_back(std::byte{kAddrIPv6});
      for (auto b : ip->to_v6().to_bytes()) out.push_back(std::byte{b});
    }
  } else {
    // The domain's length travels in one byte, so a longer name would be truncated to a wrong
    // length.
    if (host.size() > 255) return Fail(Error("relay target host too long"));
    out.push_back(std::byte{kAddrDomain});
    out.push_back(std::byte(uint8_t(host.size())));
    Append(out, host);
  }
  PutBE16(out, port);
  return out;
}

netio::Task<Result<void>> writeRelayRequest(netio::ConnPtr w, uint8_t command, std::string target, uint16_t network,
                                            std::string username, std::string password) {
  std::vector<std::vector<std::byte>> features;
  // One of the two is enough to send the feature; the empty one then appears as a zero length
  // byte.
  if (!username.empty() || !password.empty()) {
    if (username.size() > 255 || password.size() > 255) {
      co_return Fail(Error("gost relay username or password too long"));
    }
    std::vector<std::byte> auth;
    auth.push_back(std::byte(uint8_t(username.size())));
    Append(auth, username);
    auth.push_back(std::byte(uint8_t(password.size())));
    Append(auth, password);
    auto f = encodeRelayFeature(kFeatureUserAuth, auth);
    if (!f) co_return Fail(std::move(f.error()));
    features.push_back(std::move(*f));
  }
  if (!target.empty()) {
    auto addr = encodeRelayAddr(target);
    if (!addr) co_return Fail(std::move(addr.error()));
    auto f = encodeRelayFeature(kFeatureAddr, *addr);
    if (!f) co_return Fail(std::move(f.error()));
    features.push_back(std::move(*f));
  }
  // Sent in each request, also for TCP, so the feature list is never empty.
  std::array<std::byte, 2> net{std::byte(uint8_t(network >> 8)), std::byte(uint8_t(network))};
  auto f = encodeRelayFeature(kFeatureNetwork, net);
  if (!f) co_return Fail(std::move(f.error()));
  features.push_back(std::move(*f));

  // Checked before anything is written, so an oversized list leaves the connection untouched. For
  // "example.com:8080" without credentials the address data has 1 + 1 + 11 + 2 = 15 bytes, its
  // feature 18 and the network feature 5, giving 23 (0x0017).
  size_t total = 0;
  for (const auto& one : features) total += one.size();
  if (total > kMaxU16) co_return Fail(Error("gost relay feature list too large"));

  std::vector<std::byte> header{std::byte{kRelayVersion}, std::byte{command}};
  PutBE16(header, total);
  if (auto r = co_await w->Write(header); !r) co_return Fail(std::move(r.error()));
  for (const auto& one : features) {
    if (auto r = co_await w->Write(one); !r) co_return Fail(std::move(r.error()));
  }
  co_return Result<void>{};
}

netio::Task<Result<void>> readRelayConnectResponse(netio::ConnPtr r) {
  std::array<std::byte, 4> head;
  if (auto rd = co_await netio::ReadFull(*r, head); !rd) co_return rd;
  auto version = std::to_integer<uint8_t>(head[0]);
  if (version != kRelayVersion) co_return Failf("gost relay bad version: {}", version);
  auto status = std::to_integer<uint8_t>(head[1]);
  // Returns with the features of a refusal still unread, so the connection cannot be used further
  // after this error.
  if (status != kStatusOK) {
    co_return Failf("gost relay connect failed with status 0x{:02x} ({})", status, StatusName(status));
  }
  size_t length = size_t(std::to_integer<uint8_t>(head[2])) << 8 | std::to_integer<uint8_t>(head[3]);
  std::vector<std::byte> skip(length);
  if (length == 0) co_return Result<void>{};
  // The stream ending inside the announced features is an error, also before its first byte.
  auto rd = co_await netio::ReadFull(*r, skip);
  if (!rd && rd.error().Kind() == ErrorKind::kEof) co_return Fail(ErrUnexpectedEOF());
  co_return rd;
}

}  // namespace zelk::gost
