// The geo data settings that every configuration apply replaces (geodata-mode, geodata-loader,
// geosite-matcher, geox-url) and the usage flags of the three databases. Each is published as
// a whole value: loads read them without a lock at the moment they run.
#pragma once

#include <string>
#include <string_view>

namespace zelk::geodata {

// On: GEOIP data come from the GeoIP data file; off (the start value): from the country MMDB.
void SetGeodataMode(bool on);
bool GeodataMode();

// The registry name of the loader; "memc" is kept as "memconservative". Start value
// "memconservative".
void SetLoader(std::string_view name);
std::string LoaderName();

// "mph" and "hybrid" are kept as "mph", every other text as "succinct" (the start value).
void SetSiteMatcher(std::string_view name);
std::string SiteMatcher();

// Where a missing or invalid database is fetched from; empty at start.
struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};
void SetGeoXUrl(GeoXUrl urls);
GeoXUrl GeoXUrls();

// Set by InitGeoSite, InitGeoIP and InitASN on entry and never cleared: the updater updates
// only the databases in use.
bool GeoSiteEnable();
bool GeoIpEnable();
bool ASNEnable();

}  // namespace zelk::geodata
