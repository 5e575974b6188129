/*
 * Turns store changes and desktop events into calls on the actions and the core. The constructor
 * opens the subscriptions and `dispose` closes them; in between, callbacks either act at once or
 * spawn a coroutine in `scope_`. Because a coroutine can resume after `dispose`, it tests
 * `mounted_` again after waiting and before it touches the store. A change of suspension takes the
 * longest path: debounce, switch the core's listeners, then request a new address check.
 */
#include "app/shell/app_state_manager/app_state_manager.h"

#include "app/actions/proxies/proxies_action.h"
#include "app/actions/setup/setup_action.h"
#include "app/actions/store/store_action.h"
#include "app/actions/system/system_action.h"
#include "app/actions/view/theme_action.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/core/controller/core_controller.h"
#include "app/core/rpc/rpc.h"
#include "app/providers/config_state.h"
#include "app/providers/group_views.h"
#include "app/providers/network_detection.h"
#include "app/providers/shell_state.h"
#include "app/providers/shell_triggers.h"

namespace zelk::app {

std::string_view AppLifecycleStateText(AppLifecycleState state) {
  switch (state) {
    case AppLifecycleState::detached:
      return "AppLifecycleState.detached";
    case AppLifecycleState::resumed:
      return "AppLifecycleState.resumed";
    case AppLifecycleState::inactive:
      return "AppLifecycleState.inactive";
    case AppLifecycleState::hidden:
      return "AppLifecycleState.hidden";
    case AppLifecycleState::paused:
      return "AppLifecycleState.paused";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new state lacks its case.
  return "AppLifecycleState.detached";
}

AppStateManager::AppStateManager(ui::store::Container& container, AppBinding* binding, AppStateManagerLinks links)
    : container_(container), binding_(binding), links_(std::move(links)) {
  if (binding_) binding_->addObserver(this);
  check_ip_sub_ = container_.listen(checkIpProvider, [this](const auto*, const VM3<bool, int64_t, bool>& next) {
    // Both flags must hold; the number between them is not tested, it only makes one trigger
    // differ from the next.
    if (!next.a || !next.c) return;
    if (links_.startIpCheck) {
      links_.startIpCheck();
    } else {
      container_.notifier(networkDetectionProvider).startCheck();
    }
  });
  config_sub_ = container_.listen(configProvider, [this](const auto*, const Config&) {
    container_.notifier(storeActionProvider).savePreferencesDebounce();
  });
  groups_sub_ = container_.listen(needUpdateGroupsProvider, [this](const auto*, const auto&) {
    container_.notifier(proxiesActionProvider).updateGroupsDebounce();
  });
  suspend_sub_ = container_.listen(suspendProvider, [this](const bool*, bool) { OnSuspendChanged(); });
}

AppStateManager::~AppStateManager() { dispose(); }

void AppStateManager::dispose() {
  // Makes the destructor's call harmless after an explicit one. The binding is a plain pointer, so
  // it must still be alive when the first call arrives.
  if (!mounted_) return;
  mounted_ = false;
  check_ip_sub_.reset();
  config_sub_.reset();
  groups_sub_.reset();
  suspend_sub_.reset();
  if (binding_) binding_->removeObserver(this);
}

// ---- Suspension on excluded Wi-Fi networks -----------------------------------------------

void AppStateManager::OnSuspendChanged() {
  // Without a running start there are no listeners to switch.
  if (!container_.read(isStartProvider)) return;
  // A quick switch back and forth ends in one call with the final value.
  ui::debouncer().call(ui::FunctionTag::suspend, [self = std::weak_ptr(self_)] {
    if (auto m = self.lock()) (*m)->scope_.Spawn((*m)->SwitchListeners());
  });
}

ui::Task<void> AppStateManager::SwitchListeners() {
  CoreController& core = *container_.read(coreHandlerProvider);
  // Read when the task runs, not when the change arrived, so the debounced call acts on the latest
  // value.
  const bool suspend = container_.read(suspendProvider);
  auto switched = suspend ? co_await core.stopListener() : co_await core.startListener();
  // A failure is only logged: the address check below is still requested.
  if (!switched) {
    ui::commonPrint().log(
        std::string(suspend ? "stopListener" : "startListener") + " failed: " + ui::compactError(switched.error()),
        coreFailureLogLevel(switched.error()));
  }
  if (!mounted_) co_return;
  // The new address check runs once the listeners have closed or opened.
  container_.notifier(checkIpNumProvider).add();
}

// ---- Life cycle, brightness and hover ------------------------------------------------------

void AppStateManager::didChangeAppLifecycleState(AppLifecycleState state) {
  // Logged before the filter, so the other states leave a trace too.
  ui::commonPrint().log(AppLifecycleStateText(state), ui::PrintLevel::info);
  if (state != AppLifecycleState::resumed) return;
  // Rendering resumes before the task is spawned, since the task waits for a frame to pass first.
  if (links_.resumeRender) links_.resumeRender();
  scope_.Spawn(ResumedAfterFrame());
}

ui::Task<void> AppStateManager::ResumedAfterFrame() {
  co_await ui::Delay(std::chrono::milliseconds(0));  // after the frame that shows the window
  if (!mounted_) co_return;
  container_.notifier(setupActionProvider).resumeRunningUpdates();
  if (links_.tryCheckIp) {
    links_.tryCheckIp();
  } else {
    container_.notifier(setupActionProvider).tryCheckIp();
  }
  // The action is passed as a parameter because the coroutine keeps its parameters, while captures
  // would die with the temporary lambda at its first suspension. As a task of its own, a slow tray
  // does not hold up the caller.
  scope_.Spawn([](SystemAction* system) -> ui::Task<void> {
    if (auto updated = co_await system->updateTray(); !updated)
      ui::commonPrint().log("Tray update failed: " + ui::compactError(updated.error()), ui::PrintLevel::warning);
  }(&container_.notifier(systemActionProvider)));
}

void AppStateManager::didChangePlatformBrightness() {
  if (mounted_) container_.notifier(themeActionProvider).updateBrightness();
}

void AppStateManager::onPointerHover() {
  if (!mounted_ || !links_.resumeRender || !container_.read(desktopWindowFocusedProvider)) return;
  const ui::TimePoint now = links_.now();
  // The time is stored only when a wake-up goes through, so steady movement cannot postpone the
  // next one: after a wake at 0 ms, a move at 150 ms is dropped and one at 200 ms wakes again. The
  // first move passes because no time is stored yet.
  if (last_hover_wake_ && now - *last_hover_wake_ < kHoverWakeInterval) return;
  last_hover_wake_ = now;
  links_.resumeRender();
}

}  // namespace zelk::app
