#include "app/root/root_application.h"

#include "app/actions/system/system_action.h"

namespace zelk::app {

RootApplication::RootApplication(ui::store::Container& container, Preferences& prefs, BootDecision decision,
                                 RootLinks links)
    : container_(container),
      links_(std::move(links)),
      attach_(container, prefs, std::move(decision), links_.attach),
      signals_(container),
      connectivity_(container, ConnectivityLinks{[&container] { container.notifier(systemActionProvider).updateLocalIpDebounced(); },
                                                 links_.onNetworkRestored, {}}) {}

RootApplication::~RootApplication() {
  auto_update_.Cancel();
  (void)container_.notifier(systemActionProvider).handleExit();
}

void RootApplication::Start() {
  signals_.registerHandlers();
  if (links_.initPlatform) links_.initPlatform();
  scope_.Spawn(AttachAfterFirstFrame());
}

ui::Task<void> RootApplication::AttachAfterFirstFrame() {
  co_await ui::Delay(ui::Duration::zero());
  co_await attach_.attach();
  attached_.Complete(ui::Unit{});
  ArmAutoUpdate();
}

void RootApplication::ArmAutoUpdate() {
  auto_update_ = ui::Timer(kAutoUpdateInterval, [this] { scope_.Spawn(AutoUpdate()); });
}

ui::Task<void> RootApplication::AutoUpdate() {
  if (links_.attach.autoUpdateProfiles) co_await links_.attach.autoUpdateProfiles();
  ArmAutoUpdate();
}

}  // namespace zelk::app
