// GeoResourceAction: the geo databases' intents. An update asked for by the user makes the
// core run the current configuration (with its download URLs), marks the resource as
// updating and asks the core to update it; the core reports the end by an event, and only the
// end of an update the user started is announced. Updates that the core starts by itself only
// set and clear the mark. Changing a download URL edits the kernel settings and applies them.
// Its state is empty. Main loop only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/common/async/async.h"
#include "app/enum/enum.h"
#include "app/store/store.h"

namespace zelk::app {

class GeoResourceAction : public ui::store::Notifier<ui::Unit> {
 public:
  // Follows the core status (leaving connected forgets requests and tokens) and keeps the
  // updating action alive.
  ui::Unit Build(ui::store::Ref& ref) override;

  // A geo-update event of the core; a type other than mmdb, asn, geoip, geo-ip, geosite or
  // geo-site (any letter case) fails with "Invalid geo resource".
  ui::Result<void> handleCoreUpdate(const std::string& type, bool updating, bool skipped,
                                    const std::optional<std::string>& error);
  void handleCoreUpdate(GeoResource resource, bool updating, bool skipped, const std::optional<std::string>& error);
  // Fails with the core's error text (the mark is removed again).
  ui::Task<ui::Result<void>> updateGeoResource(GeoResource resource);
  // Fails with the URL tip, changing nothing, when the URL is not an http, https or ftp URL
  // with a host.
  ui::Result<void> updateGeoResourceUrl(GeoResource resource, const std::string& url);

  int64_t _startUpdating(GeoResource resource);
  void _stopUpdating(GeoResource resource, std::optional<int64_t> token = std::nullopt);

  bool requested(GeoResource resource) const { return requested_updates_.contains(resource); }
  bool hasToken(GeoResource resource) const { return updating_tokens_.contains(resource); }

 private:
  std::set<GeoResource> requested_updates_;
  // An update's caller may resume it after the action ended (the store went while it awaited the
  // apply or the core): it holds this weakly and stops where it finds it gone.
  std::shared_ptr<GeoResourceAction*> self_ = std::make_shared<GeoResourceAction*>(this);
  std::map<GeoResource, int64_t> updating_tokens_;
};

extern const ui::store::NotifierProvider<GeoResourceAction> geoResourceActionProvider;

}  // namespace zelk::app
