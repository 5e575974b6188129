/*
 * Turns connection metadata into wire bytes and resolves host names for the protocol adapters.
 * resolveUDPAddr splits an address, picks a lookup through resolveIPWithResolver and then parses
 * the port, so a bad port is reported after the lookup has run.
 */
#include "kernel/adapter/outbound/util.h"

#include <charconv>
#include <cstring>

#include "kernel/common/utils/text.h"

namespace zelk::outbound {

std::array<std::byte, 8> XUDPGlobalID(const api::Metadata& metadata) {
  std::array<std::byte, 8> id{};
  if (!metadata.SourceValid()) return id;
  auto h = utils::GlobalID(metadata.SourceAddress());
  // Copies exactly eight bytes, so the hash must supply at least that many.
  std::memcpy(id.data(), h.data(), id.size());
  return id;
}

std::vector<std::byte> serializesSocksAddr(const api::Metadata& metadata) {
  std::vector<std::byte> out;
  auto push = [&](uint8_t b) { out.push_back(static_cast<std::byte>(b)); };
  // A host name wins over an IP when both are present, which leaves the lookup to the server.
  if (!metadata.Host.empty()) {
    // The length travels in one byte. Without the cut, a host of 256 bytes would announce a length
    // of 0.
    size_t len = std::min<size_t>(metadata.Host.size(), 255);
    push(3);
    push(static_cast<uint8_t>(len));
    for (size_t i = 0; i < len; ++i) push(static_cast<uint8_t>(metadata.Host[i]));
  } else if (metadata.DstIP && api::Unmap(*metadata.DstIP).is_v4()) {
    push(1);
    for (uint8_t b : api::Unmap(*metadata.DstIP).to_v4().to_bytes()) push(b);
  } else if (metadata.DstIP) {
    push(4);
    for (uint8_t b : metadata.DstIP->to_v6().to_bytes()) push(b);
  } else {
    push(3);
    push(0);
  }
  // High byte first: port 443 is 0x01BB and goes out as 01 BB.
  push(static_cast<uint8_t>(metadata.DstPort >> 8));
  push(static_cast<uint8_t>(metadata.DstPort));
  return out;
}

resolver::Task<Result<netio::IPAddr>> resolveIPWithResolver(Context ctx, std::string host, api::DNSPrefer prefer,
                                                            resolver::ResolverPtr r) {
  switch (prefer) {
    case api::DNSPrefer::IPv4Only:
      co_return co_await resolver::ResolveIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
    case api::DNSPrefer::IPv6Only:
      co_return co_await resolver::ResolveIPv6WithResolver(std::move(ctx), std::move(host), std::move(r));
    case api::DNSPrefer::IPv6Prefer:
      co_return co_await resolver::ResolveIPPrefer6WithResolver(std::move(ctx), std::move(host), std::move(r));
    default:
      co_return co_await resolver::ResolveIPWithResolver(std::move(ctx), std::move(host), std::move(r));
  }
}

resolver::Task<Result<netio::Addr>> resolveUDPAddr(Context ctx, std::string, std::string address,
                                                   api::DNSPrefer prefer) {
  auto hp = api::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto ip = co_await resolveIPWithResolver(std::move(ctx), hp->first, prefer, resolver::ProxyServerResolverHook.Load());
  if (!ip) co_return Fail(ip.error());
  // The conversion may replace both address and port, so the port is parsed from its answer and
  // not from the original text.
  auto [addr, port] = resolver::LookupIP4P(*ip, hp->second);
  uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole text must be a number that fits 16 bits: "80x" stops early and "70000" overflows,
  // and both are refused.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) {
    co_return Failf("invalid port \"{}\"", port);
  }
  co_return netio::Addr::FromIP("udp", addr.value_or(*ip), p);
}

}  // namespace zelk::outbound
