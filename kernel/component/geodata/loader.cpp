/*
 * Maps loader names to factories and hands out a Loader around a newly made implementation. A
 * mutex guards the map during lookup and registration, while the loads themselves run outside it.
 * LoadGeoSite and LoadGeoIP ask api::Path() for the file name at each call, then go through the
 * by-path loads.
 */
#include "kernel/component/geodata/loader.h"

#include <map>
#include <mutex>

#include "kernel/api/path.h"
#include "kernel/component/geodata/memconservative/memconservative.h"
#include "kernel/component/geodata/standard/standard.h"

namespace zelk::geodata {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, LoaderFactory, std::less<>> factories{
      {std::string(standard::kLoaderName), standard::NewStandardLoader},
      {std::string(memconservative::kLoaderName), memconservative::newMemConservativeLoader},
  };
};

Registry& R() {
  static auto* r = new Registry();  // never destroyed: loads may run at exit
  return *r;
}

}  // namespace

Result<std::vector<router::Domain>> Loader::LoadGeoSite(std::string_view list) {
  return LoadSiteByPath(api::Path().GeositeName(), list);
}

Result<std::vector<router::CIDR>> Loader::LoadGeoIP(std::string_view code) {
  return LoadIPByPath(api::Path().GeoipName(), code);
}

Result<Loader> GetGeoDataLoader(std::string_view name) {
  LoaderFactory factory;
  {
    std::lock_guard lock(R().mu);
    auto it = R().factories.find(name);
    if (it == R().factories.end()) return Failf("unable to locate GeoData loader {}", name);
    // Copied so that the factory runs after the lock is released: a slow one holds up no other
    // caller, and one that uses the registry does not deadlock.
    factory = it->second;
  }
  return Loader(factory());
}

void RegisterGeoDataLoader(std::string name, LoaderFactory factory) {
  std::lock_guard lock(R().mu);
  R().factories[std::move(name)] = std::move(factory);
}

}  // namespace zelk::geodata
