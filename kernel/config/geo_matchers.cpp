// Geo categories in the DNS and sniffing lists. The geo rules that give these matchers are not
// part of the kernel yet, so a list that names a category is refused with a clear error.
#include "kernel/config/matchers.h"

namespace zelk::config {

Result<DomainMatcherPtr> newGeoSiteMatcher(std::string_view category, std::string_view) {
  return Failf("geo data is not available: geosite {}", category);
}

Result<IpMatcherPtr> newGeoIPMatcher(std::string_view code, std::string_view) {
  return Failf("geo data is not available: geoip {}", code);
}

Result<IpMatcherPtr> newGeoIPFallbackFilter(std::string_view code, std::string_view) {
  return Failf("geo data is not available: geoip {}", code);
}

}  // namespace zelk::config
