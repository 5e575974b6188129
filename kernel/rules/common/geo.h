// Rules on geo data: the country of an address (GEOIP, from the GeoIP data file in geodata
// mode or the country database otherwise), the site lists of a host (GEOSITE) and the
// autonomous system of an address (IP-ASN). Countries and AS texts found for a connection are
// kept in its metadata, so several rules over one connection look its address up once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/component/geodata/geodata.h"
#include "kernel/rules/common/base.h"

namespace zelk::rules::common {

class GEOIP final : public api::RuleGroup, public api::IpMatcher {
 public:
  GEOIP(std::string country, std::string adapter, bool noResolve, bool source)
      : country_(std::move(country)), adapter_(std::move(adapter)), no_resolve_ip_(noResolve), is_source_ip_(source) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  api::RuleType RuleType() const override { return is_source_ip_ ? api::RuleType::SrcGeoIP : api::RuleType::GeoIP; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;
  // 0 for "lan" and outside geodata mode; else the country matcher's record count.
  int GetRecodeSize() const override;

  // The country test alone: no metadata, no stored codes, no resolving.
  bool MatchIp(const netio::IPAddr& ip) const override;
  // True for addresses that are neither local nor of the country ("lan": every non-local one).
  std::shared_ptr<api::IpMatcher> DnsFallbackFilter() const;
  // "not geodata mode" outside geodata mode.
  Result<geodata::IPMatcherPtr> GetIPMatcher() const;
  const std::string& GetCountry() const { return country_; }

 private:
  bool matchCodes(const netio::IPAddr& ip, std::optional<std::vector<std::string>>& codes) const;
  std::string country_;
  std::string adapter_;
  bool no_resolve_ip_;
  bool is_source_ip_;
};

// The country is lower-cased; any but "lan" needs the GeoIP database, downloaded when missing.
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool source,
                                        bool noResolve);

class GEOSITE final : public api::RuleGroup, public api::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter) : country_(std::move(country)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  api::RuleType RuleType() const override { return api::RuleType::GeoSite; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;
  int GetRecodeSize() const override;

  // False for an empty domain or a list that cannot be loaded.
  bool MatchDomain(const std::string& domain) const override;
  Result<geodata::DomainMatcherPtr> GetDomainMatcher() const;

 private:
  std::string country_;
  std::string adapter_;
};

// The code may carry "!" and "@attribute" forms; its list is loaded now.
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter);

class ASN final : public Base {
 public:
  ASN(std::string asn, std::string adapter, bool noResolve, bool source)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), no_resolve_ip_(noResolve), is_source_ip_(source) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return asn_; }
  api::RuleType RuleType() const override { return is_source_ip_ ? api::RuleType::SrcIPASN : api::RuleType::IPASN; }
  // Stores "<number> <organisation>" as the AS text of the tested side.
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;
  const std::string& GetASN() const { return asn_; }

 private:
  std::string asn_;
  std::string adapter_;
  bool no_resolve_ip_;
  bool is_source_ip_;
};

// Needs the ASN database, downloaded when missing.
Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool source, bool noResolve);

}  // namespace zelk::rules::common
