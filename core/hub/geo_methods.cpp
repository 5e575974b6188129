/*
 * Starts geo database updates on request and relays the updater's status reports to GeoStatusHook.
 * startGeoUpdate looks the name up, takes the claim and leaves the update to a detached task, so
 * the reply tells only whether it started; a later error goes to the log. updateGeoDataMethod
 * connects the relay when the handler is built.
 */
#include "core/hub/geo_methods.h"

#include "core/common/update_claims.h"
#include "core/corelog/corelog.h"
#include "core/hooks/hooks.h"
#include "kernel/common/utils/text.h"
#include "kernel/component/updater/updater.h"

namespace zelk::core {
namespace {

void connectGeoStatusHook() {
  updater::SetGeoUpdateHook(
      [](const std::string& type, bool updating, bool skipped, const std::optional<Error>& error) {
        // The slot is read at each report, so a hook stored later is picked up and an empty slot
        // drops the report.
        if (auto hook = GeoStatusHook.Load()) hook(type, updating, skipped, error);
      });
}

}  // namespace

const std::map<std::string, GeoUpdateOperation>& geoUpdaters() {
  static const auto* table = new std::map<std::string, GeoUpdateOperation>{
      {"MMDB", updater::UpdateMMDB},
      {"ASN", updater::UpdateASN},
      {"GEOIP", updater::UpdateGeoIp},
      {"GEOSITE", updater::UpdateGeoSite},
  };
  return *table;
}

std::string startGeoUpdate(const std::string& name, const std::map<std::string, GeoUpdateOperation>& updaters) {
  auto it = updaters.find(name);
  if (it == updaters.end()) {
    logError("updateGeoData: unknown geo resource {}", utils::Quote(name));
    return "unknown geo resource: " + name;
  }
  const std::string key = "geo:" + name;
  // Claiming before the task is spawned makes a second request fail at once, even if the first has
  // not begun to run.
  if (!UpdateClaims::Instance().claimUpdate(key)) return "geo update already in progress: " + name;
  safeGoDetached("updateGeoData(" + name + ")", [name, key, update = it->second]() -> netio::Task<void> {
    struct Release {
      // The destructor gives the claim back on success, error and exception alike.
      const std::string& key;
      ~Release() { UpdateClaims::Instance().releaseUpdate(key); }
    } release{key};
    if (auto r = co_await update(); !r) logError("updateGeoData({}) error: {}", name, r.error().Message());
  });
  return "";
}

MethodHandler updateGeoDataMethod() {
  connectGeoStatusHook();
  return withArguments<std::string>([](const MethodCall&, MethodResponse resp, std::string name) -> netio::Task<void> {
    co_await resp.success(startGeoUpdate(name));
  });
}

}  // namespace zelk::core
