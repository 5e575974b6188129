#include "kernel/transport/uot/addr.h"

#include "kernel/transport/socks5/addr.h"

namespace zelk::uot {
namespace {

constexpr uint8_t kFamilyIPv4 = 0;
constexpr uint8_t kFamilyIPv6 = 1;
constexpr uint8_t kFamilyName = 2;

void AppendPort(std::vector<std::byte>& out, uint16_t port) {
  out.push_back(std::byte(port >> 8));
  out.push_back(std::byte(port & 0xFF));
}

}  // namespace

std::string_view MarkerHost(int version) { return version == kVersion2 ? kMarkerV2 : kMarkerV1; }

int VersionOfMarker(std::string_view host) {
  if (host == kMarkerV1) return kVersion1;
  if (host == kMarkerV2) return kVersion2;
  return 0;
}

Result<void> AppendAddr(std::vector<std::byte>& out, const netio::Addr& addr) {
  if (addr.ip) {
    auto ip = *addr.ip;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
      ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
      out.push_back(std::byte(kFamilyIPv4));
      for (auto b : ip.to_v4().to_bytes()) out.push_back(std::byte(b));
    } else {
      out.push_back(std::byte(kFamilyIPv6));
      for (auto b : ip.to_v6().to_bytes()) out.push_back(std::byte(b));
    }
  } else if (!addr.fqdn.empty() && addr.fqdn.size() <= 255) {
    out.push_back(std::byte(kFamilyName));
    out.push_back(std::byte(addr.fqdn.size()));
    auto name = std::as_bytes(std::span(addr.fqdn));
    out.insert(out.end(), name.begin(), name.end());
  } else {
    return Fail(Error("uot: invalid datagram address"));
  }
  AppendPort(out, addr.port);
  return {};
}

Result<std::optional<ParsedAddr>> ParseAddr(std::span<const std::byte> b) {
  if (b.empty()) return std::optional<ParsedAddr>{};
  auto port_at = [&](size_t i) { return uint16_t((uint16_t(b[i]) << 8) | uint16_t(b[i + 1])); };
  switch (uint8_t(b[0])) {
    case kFamilyIPv4: {
      if (b.size() < 7) return std::optional<ParsedAddr>{};
      boost::asio::ip::address_v4::bytes_type v4;
      for (size_t i = 0; i < 4; ++i) v4[i] = uint8_t(b[1 + i]);
      return std::optional(ParsedAddr{netio::Addr::FromIP("udp", boost::asio::ip::address_v4(v4), port_at(5)), 7});
    }
    case kFamilyIPv6: {
      if (b.size() < 19) return std::optional<ParsedAddr>{};
      boost::asio::ip::address_v6::bytes_type v6;
      for (size_t i = 0; i < 16; ++i) v6[i] = uint8_t(b[1 + i]);
      return std::optional(ParsedAddr{netio::Addr::FromIP("udp", boost::asio::ip::address_v6(v6), port_at(17)), 19});
    }
    case kFamilyName: {
      if (b.size() < 2) return std::optional<ParsedAddr>{};
      size_t n = uint8_t(b[1]);
      if (b.size() < 2 + n + 2) return std::optional<ParsedAddr>{};
      std::string name(reinterpret_cast<const char*>(b.data() + 2), n);
      return std::optional(ParsedAddr{netio::Addr::FromFqdn("udp", std::move(name), port_at(2 + n)), 2 + n + 2});
    }
    default:
      return Failf("uot: unknown address family {}", int(b[0]));
  }
}

Result<std::vector<std::byte>> EncodeRequest(const Request& req) {
  auto dst = socks5::ParseAddrToSocksAddr(req.Destination);
  if (!dst || dst->empty()) return Fail(Error("uot: invalid request destination"));
  std::vector<std::byte> out;
  out.reserve(1 + dst->size());
  out.push_back(std::byte(req.IsConnect ? 1 : 0));
  out.insert(out.end(), dst->begin(), dst->end());
  return out;
}

}  // namespace zelk::uot
