/*
 * Ties the parts of the running application together and decides when each may act. Start()
 * registers the listeners and spawns a task that attaches, then binds the test URL, loads the
 * remote configuration and arms the update timer. Listeners that find the init flag false hold
 * back their effects on the profile and the proxies.
 */
#include "app/root/root_application.h"

#include "app/actions/system/system_action.h"
#include "app/common/utils/text.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/remote_state.h"

namespace zelk::app {

RootApplication::RootApplication(ui::store::Container& container, Preferences& prefs, BootDecision decision,
                                 RootLinks links)
    : container_(container),
      links_(std::move(links)),
      attach_(container, prefs, std::move(decision), links_.attach),
      signals_(container),
      connectivity_(container, ConnectivityLinks{
                                   [&container] { container.notifier(systemActionProvider).updateLocalIpDebounced(); },
                                   links_.onNetworkRestored,
                                   {}}) {}

RootApplication::~RootApplication() {
  // The listener and the timer capture this object, so both are detached before the exit starts.
  if (remote_config_unlisten_) remote_config_unlisten_();
  auto_update_.Cancel();
  (void)container_.notifier(systemActionProvider).handleExit();
}

void RootApplication::Start() {
  signals_.registerHandlers();
  if (links_.initPlatform) links_.initPlatform();
  // The second condition keeps a repeated Start() from registering another listener.
  if (links_.remoteConfig.listen && !remote_config_unlisten_) {
    remote_config_unlisten_ =
        links_.remoteConfig.listen([this](const std::optional<RemoteConfig>&) { OnRemoteConfigChanged(); });
  }
  scope_.Spawn(AttachAfterFirstFrame());
}

ui::Task<void> RootApplication::AttachAfterFirstFrame() {
  // Gives the loop a turn, so Start() returns before the first attach step runs.
  co_await ui::Delay(ui::Duration::zero());
  co_await attach_.attach();
  attached_.Complete(ui::Unit{});
  BindEffectiveTestUrlListener();
  if (links_.remoteConfig.ensureLoaded) scope_.Spawn(links_.remoteConfig.ensureLoaded());
  ArmAutoUpdate();
}

void RootApplication::OnRemoteConfigChanged() {
  // The store's remote configuration (and the test URL and primary colour over it) follows.
  invalidateRemoteConfig(container_);
  const RemoteConfigLinks& l = links_.remoteConfig;
  if (!container_.read(initProvider) || !l.current) return;
  const std::optional<RemoteConfig> config = l.current();
  if (!config) return;
  std::string ua = ui::Trim(config->subscribeUa);
  // The last value is optional, so even an empty first User-Agent counts as new. Returning earlier
  // while uninitialised leaves it unset, and the same value still applies later.
  if (last_subscribe_ua_ == ua) return;
  last_subscribe_ua_ = std::move(ua);
  if (l.applyProfileDebounce) l.applyProfileDebounce();
}

void RootApplication::BindEffectiveTestUrlListener() {
  test_url_sub_.reset();
  const TestUrlLinks& l = links_.testUrl;
  if (!l.effectiveTestUrl) return;
  test_url_ = l.effectiveTestUrl(container_);
  test_url_sub_ = container_.listen(appSettingProvider, [this](const AppSettingProps*, const AppSettingProps&) {
    std::string next = links_.testUrl.effectiveTestUrl(container_);
    if (next == test_url_) return;
    // Remembered even while uninitialised, so that change is not reported afterwards.
    test_url_ = std::move(next);
    if (container_.read(initProvider) && links_.testUrl.onEffectiveTestUrlChanged)
      links_.testUrl.onEffectiveTestUrlChanged();
  });
  if (container_.read(initProvider) && l.pruneStaleDelayCache) l.pruneStaleDelayCache();
}

void RootApplication::ArmAutoUpdate() {
  auto_update_ = ui::Timer(kAutoUpdateInterval, [this] { scope_.Spawn(AutoUpdate()); });
}

ui::Task<void> RootApplication::AutoUpdate() {
  if (links_.attach.autoUpdateProfiles) co_await links_.attach.autoUpdateProfiles();
  // Armed again only after the update ends, so the 1200 seconds run from there and timed updates
  // do not overlap.
  ArmAutoUpdate();
}

}  // namespace zelk::app
