/*
 * Builds hosts values from configuration texts and picks addresses from them. NewHostValue decides
 * between the two forms and leaves the checks and the clean-up to the two narrower constructors.
 */
#include "kernel/component/resolver/host_value.h"

#include <mutex>
#include <random>

#include <fmt/format.h>

namespace zelk::resolver {
namespace {

netio::IPAddr Unmap(const netio::IPAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

std::mt19937_64& Generator() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

Result<netio::IPAddr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Fail(Error("value type is error"));
  // The generator is shared by all values and is not thread-safe, so the lock covers the draw.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Both bounds are inclusive; an empty list would wrap size() - 1, which the check above rules
  // out.
  std::uniform_int_distribution<size_t> pick(0, IPs.size() - 1);
  return IPs[pick(Generator())];
}

Result<HostValue> NewHostValueByIPs(std::vector<netio::IPAddr> ips) {
  if (ips.empty()) return Fail(Error("ip list is empty"));
  HostValue v;
  v.IPs.reserve(ips.size());
  for (const auto& ip : ips) v.IPs.push_back(Unmap(ip));
  return v;
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // Tested after trimming: ".example.com." passes as "example.com", while "localhost." is refused.
  if (domain.find('.') == std::string_view::npos) return Fail(Error("invalid domain"));
  HostValue v;
  v.IsDomain = true;
  v.Domain = std::string(domain);
  return v;
}

Result<HostValue> NewHostValue(const std::vector<std::string>& texts) {
  if (texts.empty()) return Fail(Error("value is empty"));
  if (texts.size() == 1) {
    if (auto ip = netio::ParseIP(texts.front())) return NewHostValueByIPs({*ip});
    return NewHostValueByDomain(texts.front());
  }
  std::vector<netio::IPAddr> ips;
  for (const auto& text : texts) {
    auto ip = netio::ParseIP(text);
    if (!ip) return Fail(Error(fmt::format("invalid IP address: {}", text)));
    ips.push_back(*ip);
  }
  return NewHostValueByIPs(std::move(ips));
}

}  // namespace zelk::resolver
