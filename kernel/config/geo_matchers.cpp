// Geo categories in the DNS and sniffing lists: a GeoSite list as a domain matcher, a country's
// addresses as an address matcher, and the DNS fallback filter that asks for the fallback
// answer when an address lies outside the country. The lists come from the geo data facade,
// which keeps loaded lists by code, so a matcher asks it again at every evaluation.
#include <algorithm>
#include <cctype>

#include "kernel/component/geodata/geodata.h"
#include "kernel/component/geodata/settings.h"
#include "kernel/component/mmdb/mmdb.h"
#include "kernel/config/matchers.h"
#include "kernel/log/log.h"

namespace zelk::config {
namespace {

constexpr std::string_view kLan = "lan";

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Private (IPv4 private ranges, fc00::/7), unspecified, loopback, multicast or link-local.
bool IsLocal(const netio::IPAddr& ip) {
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return true;
  if (ip.is_v4()) {
    const auto v = ip.to_v4().to_uint();
    return (v >> 24) == 10 || (v >> 20) == 0xAC1 || (v >> 16) == 0xC0A8 || (v >> 16) == 0xA9FE;
  }
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return IsLocal(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return (v6.to_bytes()[0] & 0xFE) == 0xFC || v6.is_link_local();
}

class GeoSiteMatcher final : public constant::DomainMatcher {
 public:
  explicit GeoSiteMatcher(std::string code) : code_(std::move(code)) {}
  bool MatchDomain(const std::string& host) const override {
    if (host.empty()) return false;
    auto matcher = geodata::LoadGeoSiteMatcher(code_);
    return matcher && (*matcher)->ApplyDomain(host);
  }

 private:
  std::string code_;
};

// Whether the address lies in the country: the geo data list in geodata mode, the country
// database otherwise. Nothing is cached per address.
std::optional<bool> InCountry(const std::string& country, const netio::IPAddr& ip) {
  if (geodata::GeodataMode()) {
    auto matcher = geodata::LoadGeoIPMatcher(country);
    if (!matcher) return std::nullopt;
    return (*matcher)->Match(ip);
  }
  auto reader = mmdb::IPInstance();
  if (!reader) return std::nullopt;
  for (const std::string& code : reader->LookupCode(ip)) {
    if (Lower(code) == country) return true;
  }
  return false;
}

class GeoIPMatcher final : public constant::IpMatcher {
 public:
  explicit GeoIPMatcher(std::string country) : country_(std::move(country)) {}
  bool MatchIp(const netio::IPAddr& ip) const override {
    if (country_ == kLan) return IsLocal(ip);
    return InCountry(country_, ip).value_or(false);
  }

 private:
  std::string country_;
};

// True when the answer's address is outside the country, so that the fallback answer is used.
class FallbackFilter final : public constant::IpMatcher {
 public:
  explicit FallbackFilter(std::string country) : country_(std::move(country)) {}
  bool MatchIp(const netio::IPAddr& ip) const override {
    if (IsLocal(ip)) return false;
    if (country_ == kLan) return true;
    auto in = InCountry(country_, ip);
    return in.has_value() && !*in;
  }

 private:
  std::string country_;
};

// The country lower-cased, with its database present (and, in geodata mode, its list loaded).
Result<std::string> PrepareCountry(std::string_view code, std::string_view label) {
  std::string country = Lower(code);
  if (country == kLan) return country;
  if (auto ok = geodata::InitGeoIP(); !ok) {
    log::Errorln("can't initial GeoIP: {}", ok.error().Message());
    return Fail(std::move(ok.error()));
  }
  if (geodata::GeodataMode()) {
    auto matcher = geodata::LoadGeoIPMatcher(country);
    if (!matcher) return Failf("[GeoIP] {}", matcher.error());
    log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", country, label,
                (*matcher)->Count());
  }
  return country;
}

}  // namespace

Result<DomainMatcherPtr> newGeoSiteMatcher(std::string_view category, std::string_view label) {
  if (auto ok = geodata::InitGeoSite(); !ok) {
    log::Errorln("can't initial GeoSite: {}", ok.error().Message());
    return Fail(std::move(ok.error()));
  }
  auto matcher = geodata::LoadGeoSiteMatcher(category);
  if (!matcher) return Failf("load GeoSite data error, {}", matcher.error());
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", category, label,
              (*matcher)->Count());
  return DomainMatcherPtr(std::make_shared<GeoSiteMatcher>(std::string(category)));
}

Result<IpMatcherPtr> newGeoIPMatcher(std::string_view code, std::string_view label) {
  auto country = PrepareCountry(code, label);
  if (!country) return Fail(std::move(country.error()));
  return IpMatcherPtr(std::make_shared<GeoIPMatcher>(std::move(*country)));
}

Result<IpMatcherPtr> newGeoIPFallbackFilter(std::string_view code, std::string_view label) {
  auto country = PrepareCountry(code, label);
  if (!country) return Fail(std::move(country.error()));
  return IpMatcherPtr(std::make_shared<FallbackFilter>(std::move(*country)));
}

}  // namespace zelk::config
