// Geo categories in the DNS and sniffing lists, built as the geo rules are: the list's label
// stands where a rule has its target.
#include "kernel/config/matchers.h"
#include "kernel/rules/common/geo.h"

namespace zelk::config {

Result<DomainMatcherPtr> newGeoSiteMatcher(std::string_view category, std::string_view label) {
  auto rule = rules::common::NewGEOSITE(category, label);
  if (!rule) return Fail(std::move(rule.error()));
  return DomainMatcherPtr(std::move(*rule));
}

Result<IpMatcherPtr> newGeoIPMatcher(std::string_view code, std::string_view label) {
  auto rule = rules::common::NewGEOIP(code, label, false, false);
  if (!rule) return Fail(std::move(rule.error()));
  return IpMatcherPtr(std::move(*rule));
}

Result<IpMatcherPtr> newGeoIPFallbackFilter(std::string_view code, std::string_view label) {
  auto rule = rules::common::NewGEOIP(code, label, false, true);
  if (!rule) return Fail(std::move(rule.error()));
  return IpMatcherPtr((*rule)->DnsFallbackFilter());
}

}  // namespace zelk::config
