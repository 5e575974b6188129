/*
 * Keeps two small tables in step with the shared updating keys: the resources whose update the
 * user asked for, and the token of each mark set here. A user's update applies the profile,
 * records the request and the mark, then calls the core. An empty answer leaves both for a later
 * core event to settle, while a refusal or a failed call undoes them. Core events arrive as text,
 * become a resource and set or clear its mark; an end shows a notice when it finds a recorded
 * request.
 */
#include "app/actions/profiles/geo_resource_action.h"

#include "app/actions/profiles/updating_action.h"
#include "app/actions/setup/setup_action.h"
#include "app/common/utils/text.h"
#include "app/core/controller/core_controller.h"
#include "app/helpers/helpers.h"
#include "app/l10n/l10n.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/status/status_manager.h"

namespace zelk::app {

const ui::store::NotifierProvider<GeoResourceAction> geoResourceActionProvider{"geoResourceActionProvider",
                                                                               ui::store::Lifetime::kKeepAlive};

ui::Unit GeoResourceAction::Build(ui::store::Ref& ref) {
  // Without the link the core cannot report the end of an update; the marks themselves stay
  // until the stale sweep removes them.
  ref.listen(coreStatusProvider, [this](const CoreStatus*, const CoreStatus& status) {
    if (status == CoreStatus::connected) return;
    requested_updates_.clear();
    // With its token gone, a late end event finds nothing to stop here, so it leaves the shared
    // key alone.
    updating_tokens_.clear();
  });
  ref.watch(updatingActionProvider);
  return {};
}

int64_t GeoResourceAction::_startUpdating(GeoResource resource) {
  // The core's start event usually finds the mark a user's update has already set; returning the
  // stored token keeps one mark per resource.
  if (auto it = updating_tokens_.find(resource); it != updating_tokens_.end()) return it->second;
  const int64_t token = ref().notifier(updatingKeysProvider).start(UpdatingKey(resource));
  updating_tokens_[resource] = token;
  return token;
}

void GeoResourceAction::_stopUpdating(GeoResource resource, std::optional<int64_t> token) {
  auto it = updating_tokens_.find(resource);
  // A caller with a token may remove just the mark that token was issued for; without one,
  // whichever mark is stored goes.
  if (it == updating_tokens_.end() || (token && *token != it->second)) return;
  const int64_t stored = it->second;
  updating_tokens_.erase(it);
  ref().notifier(updatingKeysProvider).stop(UpdatingKey(resource), stored);
}

ui::Result<void> GeoResourceAction::handleCoreUpdate(const std::string& type, bool updating, bool skipped,
                                                     const std::optional<std::string>& error) {
  ui::Result<GeoResource> resource = GeoResourceFromJson(ui::Lower(type));
  if (!resource) return ui::Fail(resource.error());
  handleCoreUpdate(*resource, updating, skipped, error);
  return {};
}

void GeoResourceAction::handleCoreUpdate(GeoResource resource, bool updating, bool skipped,
                                         const std::optional<std::string>& error) {
  // The order of the test matters: a start event must not use up the request. Erasing returns 1
  // for the first end and 0 for a repeated one, which then stays silent.
  if (!updating && requested_updates_.erase(resource) > 0) {
    const auto& l = AppLocalizations::of();
    const std::string name(Name(resource));
    if (error && !error->empty()) {
      showNotifier(*error, MessageLevel::error);
    } else {
      showNotifier(skipped ? l.geoSkipped(name) : l.geoUpdated(name));
    }
  }
  if (updating) {
    _startUpdating(resource);
  } else {
    _stopUpdating(resource);
  }
}

ui::Task<ui::Result<void>> GeoResourceAction::updateGeoResource(GeoResource resource) {
  // The core downloads from the URLs of the configuration it runs: the current one first.
  const std::weak_ptr alive(self_);
  (void)co_await ref().notifier(setupActionProvider).applyProfile({.force = true, .silence = true});
  if (alive.expired()) co_return ui::Fail(ui::Error::State("the geo resource action ended"));
  // Recorded before the core is called, so an end event that overtakes the answer still finds the
  // request.
  requested_updates_.insert(resource);
  const int64_t token = _startUpdating(resource);
  ui::Result<std::string> answer = co_await ref().read(coreHandlerProvider)->updateGeoData(std::string(Name(resource)));
  if (alive.expired()) co_return ui::Fail(ui::Error::State("the geo resource action ended"));
  // Empty text means the core accepted; the mark stays until its end event.
  if (answer && answer->empty()) co_return ui::Result<void>{};
  requested_updates_.erase(resource);
  // The token spares a newer mark set during the wait.
  _stopUpdating(resource, token);
  if (!answer) co_return ui::Fail(answer.error());
  co_return ui::Fail(ui::Error::State(*answer));
}

ui::Result<void> GeoResourceAction::updateGeoResourceUrl(GeoResource resource, const std::string& url) {
  const auto& l = AppLocalizations::of();
  if (!ui::isUrl(url)) return ui::Fail(ui::Error::Argument(l.urlTip(l.url())));
  ref().notifier(patchVortaConfigProvider).update([&](const PatchVortaConfig& patch) {
    PatchVortaConfig next = patch;
    next.geoXUrl = patch.geoXUrl.copyWithResource(resource, url);
    return next;
  });
  ref().notifier(setupActionProvider).applyProfileDebounce(/*force=*/true);
  return {};
}

}  // namespace zelk::app
