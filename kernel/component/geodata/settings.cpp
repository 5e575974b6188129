/*
 * Keeps the current geo data settings in one process-wide object and reads the usage flags from
 * the state in state.h. Setters turn aliases into the stored name before publishing, so readers
 * see only the final spelling. Each value is stored on its own, so a reader that takes two
 * settings during an apply can see one old and one new.
 */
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

Settings& Current() {
  // A function-local static is initialised once even when threads race to the first call.
  static auto* s = new Settings();  // never destroyed: loads may run at exit
  return *s;
}

}  // namespace

void SetGeodataMode(bool on) { Current().geodataMode.store(on); }
bool GeodataMode() { return Current().geodataMode.load(); }

void SetLoader(std::string_view name) {
  Current().loader.Store(name == "memc" ? std::string("memconservative") : std::string(name));
}
std::string LoaderName() { return Current().loader.Load(); }

void SetSiteMatcher(std::string_view name) {
  Current().siteMatcher.Store(name == "mph" || name == "hybrid" ? "mph" : "succinct");
}
std::string SiteMatcher() { return Current().siteMatcher.Load(); }

void SetGeoXUrl(GeoXUrl urls) { Current().urls.Store(std::move(urls)); }
GeoXUrl GeoXUrls() { return Current().urls.Load(); }

bool GeoSiteEnable() { return detail::Usage().geoSite.load(); }
bool GeoIpEnable() { return detail::Usage().geoIP.load(); }
bool ASNEnable() { return detail::Usage().asn.load(); }

}  // namespace zelk::geodata
