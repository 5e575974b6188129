/*
 * Decides rules by country, site list and autonomous system. The New functions prepare the data
 * and fail early when it is unavailable; the rules themselves keep only the code and fetch the
 * matcher or database again for each test, so they hold no pointer to loaded data. The address
 * rules share one path: resolve if allowed, pick the tested side, look it up, and record the
 * finding in the metadata.
 */
#include "kernel/rules/common/geo.h"

#include <algorithm>

#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/mmdb/mmdb.h"
#include "kernel/component/trie/domain.h"
#include "kernel/rules/common/address.h"

namespace zelk::rules::common {
namespace {

bool holds(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The fallback filter of the DNS resolver: answers from abroad are the suspicious ones.
class dnsFallbackFilter final : public api::IpMatcher {
 public:
  explicit dnsFallbackFilter(std::string country) : country_(std::move(country)) {}
  bool MatchIp(const netio::IPAddr& ip) const override {
    // Local addresses pass before anything else is asked, so they are never flagged, whatever the
    // country.
    if (IsLocalAddress(ip)) return false;
    if (country_ == "lan") return true;
    if (geodata::GeodataMode()) {
      auto matcher = geodata::LoadGeoIPMatcher(country_);
      // When the list cannot be loaded the address is not flagged.
      return matcher && !(*matcher)->Match(ip);
    }
    return !holds(mmdb::IPInstance()->LookupCode(ip), country_);
  }

 private:
  std::string country_;
};

}  // namespace

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool source,
                                        bool noResolve) {
  // Lower case comes first because the "lan" checks here and in the rule compare exactly: "LAN"
  // has to arrive as "lan".
  std::string code = trie::ToLowerUnicode(country);
  if (code != "lan") {
    if (auto init = geodata::InitGeoIP(); !init) {
      log::Errorln("can't initial GeoIP: {}", init.error());
      return Fail(std::move(init.error()));
    }
    if (geodata::GeodataMode()) {
      // Loading now makes a bad country code fail while the rule is built. The matcher serves only
      // for the count and is not stored in the rule.
      auto matcher = geodata::LoadGeoIPMatcher(code);
      if (!matcher) return Failf("[GeoIP] {}", matcher.error());
      log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", code, adapter, (*matcher)->Count());
    }
  }
  return std::make_shared<GEOIP>(std::move(code), std::string(adapter), noResolve, source);
}

// The codes argument is both input and output: what earlier rules learned about this address comes
// in, and what this test learns goes out.
bool GEOIP::matchCodes(const netio::IPAddr& ip, std::optional<std::vector<std::string>>& codes) const {
  if (country_ == "lan") return IsLocalAddress(ip);
  if (geodata::GeodataMode()) {
    // In geodata mode the list holds only confirmed countries, so a missing code means "not tested
    // or no match". With {"cn"} stored, a "cn" rule answers at once, while a "us" rule still asks
    // its own matcher.
    if (codes && holds(*codes, country_)) return true;
    auto matcher = geodata::LoadGeoIPMatcher(country_);
    if (!matcher || !(*matcher)->Match(ip)) return false;
    if (!codes) codes.emplace();
    codes->push_back(country_);
    return true;
  }
  // Database mode: one lookup per side of a connection, an empty answer included.
  if (!codes) codes = mmdb::IPInstance()->LookupCode(ip);
  // Here the list is the database's complete answer for the address, so a missing code is a
  // definite no.
  return holds(*codes, country_);
}

netio::Task<api::MatchResult> GEOIP::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) {
  if (ShouldResolve(metadata, helper, is_source_ip_, no_resolve_ip_)) co_await helper.ResolveIP();
  // Taken after the wait above, so that an address filled in by resolving is seen.
  const api::IP& ip = TestedAddress(metadata, is_source_ip_);
  if (!ip) co_return api::MatchResult{};
  // Source and destination have separate stores; mixing them would let one side's country answer
  // for the other.
  auto& codes = is_source_ip_ ? metadata.SrcGeoIP : metadata.DstGeoIP;
  if (matchCodes(*ip, codes)) co_return api::MatchResult{true, adapter_};
  co_return api::MatchResult{};
}

bool GEOIP::MatchIp(const netio::IPAddr& ip) const {
  // The empty scratch list is dropped on return, so nothing is remembered between calls.
  std::optional<std::vector<std::string>> scratch;
  return matchCodes(ip, scratch);
}

std::shared_ptr<api::IpMatcher> GEOIP::DnsFallbackFilter() const {
  return std::make_shared<dnsFallbackFilter>(country_);
}

Result<geodata::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Fail(Error("not geodata mode"));
  return geodata::LoadGeoIPMatcher(country_);
}

int GEOIP::GetRecodeSize() const {
  if (country_ == "lan" || !geodata::GeodataMode()) return 0;
  auto matcher = geodata::LoadGeoIPMatcher(country_);
  // A list that fails to load counts as 0 records, not as an error.
  return matcher ? (*matcher)->Count() : 0;
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter) {
  if (auto init = geodata::InitGeoSite(); !init) {
    log::Errorln("can't initial GeoSite: {}", init.error());
    return Fail(std::move(init.error()));
  }
  // The code is passed on as written, without the lower-casing that NewGEOIP does. Loading it here
  // turns an unusable list into an error at build time.
  auto matcher = geodata::LoadGeoSiteMatcher(country);
  if (!matcher) return Failf("load GeoSite data error, {}", matcher.error());
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", country, adapter, (*matcher)->Count());
  return std::make_shared<GEOSITE>(std::string(country), std::string(adapter));
}

bool GEOSITE::MatchDomain(const std::string& domain) const {
  if (domain.empty()) return false;
  // May load the list on the calling thread, unlike Match, which moves that work to the blocking
  // pool.
  auto matcher = geodata::LoadGeoSiteMatcher(country_);
  return matcher && (*matcher)->ApplyDomain(domain);
}

netio::Task<api::MatchResult> GEOSITE::Match(api::Metadata& metadata, const api::RuleMatchHelper&) {
  const std::string& host = metadata.RuleHost();
  if (host.empty()) co_return api::MatchResult{};
  // A list not loaded yet (the first match after a geo update) is read from its file on the
  // blocking pool, never on the connection's I/O thread.
  auto matcher = geodata::LoadedGeoSiteMatcher(country_);
  if (!matcher) {
    // The lambda carries its own copy of the code, so the work on the pool does not read this
    // rule.
    matcher = co_await RunBlocking([code = country_] { return geodata::LoadGeoSiteMatcher(code); });
  }
  // The outer value is present by now, but it can still hold a load error, which counts as no
  // match.
  if (*matcher && (**matcher)->ApplyDomain(host)) co_return api::MatchResult{true, adapter_};
  co_return api::MatchResult{};
}

Result<geodata::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const { return geodata::LoadGeoSiteMatcher(country_); }

int GEOSITE::GetRecodeSize() const {
  auto matcher = geodata::LoadGeoSiteMatcher(country_);
  return matcher ? (*matcher)->Count() : 0;
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool source, bool noResolve) {
  if (auto init = geodata::InitASN(); !init) {
    log::Errorln("can't initial ASN: {}", init.error());
    return Fail(std::move(init.error()));
  }
  return std::make_shared<ASN>(std::string(asn), std::string(adapter), noResolve, source);
}

netio::Task<api::MatchResult> ASN::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) {
  if (ShouldResolve(metadata, helper, is_source_ip_, no_resolve_ip_)) co_await helper.ResolveIP();
  const api::IP& ip = TestedAddress(metadata, is_source_ip_);
  if (!ip) co_return api::MatchResult{};
  auto [number, organisation] = mmdb::ASNInstance()->LookupASN(*ip);
  std::string& text = is_source_ip_ ? metadata.SrcIPASN : metadata.DstIPASN;
  // Stored before the comparison, so the AS text is in the metadata whether or not this rule
  // matches.
  text = number + " " + organisation;
  // Compared as text, not as a number: a payload with a leading zero would not equal the same
  // number without it.
  if (number == asn_) co_return api::MatchResult{true, adapter_};
  co_return api::MatchResult{};
}

}  // namespace zelk::rules::common
