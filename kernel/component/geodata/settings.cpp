#include "kernel/component/geodata/settings.h"

#include <atomic>

#include "kernel/common/atomic/typed.h"
#include "kernel/component/geodata/state.h"

namespace zelk::geodata {
namespace {

struct Settings {
  std::atomic<bool> geodataMode{false};
  atomic::TypedValue<std::string> loader{std::string("memconservative")};
  atomic::TypedValue<std::string> siteMatcher{std::string("succinct")};
  atomic::TypedValue<GeoXUrl> urls{GeoXUrl{}};
};

Settings& S() {
  static auto* s = new Settings();  // never destroyed: loads may run at exit
  return *s;
}

}  // namespace

void SetGeodataMode(bool on) { S().geodataMode.store(on); }
bool GeodataMode() { return S().geodataMode.load(); }

void SetLoader(std::string_view name) {
  S().loader.Store(name == "memc" ? std::string("memconservative") : std::string(name));
}
std::string LoaderName() { return S().loader.Load(); }

void SetSiteMatcher(std::string_view name) {
  S().siteMatcher.Store(name == "mph" || name == "hybrid" ? "mph" : "succinct");
}
std::string SiteMatcher() { return S().siteMatcher.Load(); }

void SetGeoXUrl(GeoXUrl urls) { S().urls.Store(std::move(urls)); }
GeoXUrl GeoXUrls() { return S().urls.Load(); }

bool GeoSiteEnable() { return detail::Usage().geoSite.load(); }
bool GeoIpEnable() { return detail::Usage().geoIP.load(); }
bool ASNEnable() { return detail::Usage().asn.load(); }

}  // namespace zelk::geodata
