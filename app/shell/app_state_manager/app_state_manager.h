// AppStateManager: the shell's reactions to the application's life cycle and to four pieces
// of derived state. It starts the public-address check when its trigger changes, saves the
// preferences after configuration changes, refreshes the proxy groups when the proxies page
// asks for it, and closes the core's listeners while the machine is on an excluded Wi-Fi
// network. Returning to the front restarts the run-time ticker, the address check and the
// tray; pointer movement over the focused window wakes rendering at most five times a second.
// Lives as long as the root of the UI. Main loop only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/async/async.h"
#include "app/shell/app_state_manager/app_binding.h"
#include "app/store/store.h"

namespace zelk::app {

// Parts of the UI that the application (or a test) wires in.
struct AppStateManagerLinks {
  // Starts the dashboard's public-address check. Unset: the store's network detection's.
  std::function<void()> startIpCheck;
  // Asks for an address check when none is shown and none runs. Unset: the setup action's.
  std::function<void()> tryCheckIp;
  // Resumes frame rendering; unset while there is no render controller, and nothing happens.
  std::function<void()> resumeRender;
  // The clock of the hover wake-up (tests move it).
  std::function<ui::TimePoint()> now = [] { return ui::Clock::now(); };
};

class AppStateManager : public AppBindingObserver {
 public:
  static constexpr std::chrono::milliseconds kHoverWakeInterval{200};

  // Observes the binding (when there is one) and listens to the store at once.
  AppStateManager(ui::store::Container& container, AppBinding* binding, AppStateManagerLinks links = {});
  ~AppStateManager() override;
  AppStateManager(const AppStateManager&) = delete;
  AppStateManager& operator=(const AppStateManager&) = delete;

  // Closes the four subscriptions and leaves the binding; idempotent.
  void dispose();
  bool mounted() const { return mounted_; }

  void didChangeAppLifecycleState(AppLifecycleState state) override;
  void didChangePlatformBrightness() override;
  void onPointerHover() override;

 private:
  void OnSuspendChanged();
  ui::Task<void> SwitchListeners();
  ui::Task<void> ResumedAfterFrame();

  ui::store::Container& container_;
  AppBinding* binding_;
  AppStateManagerLinks links_;
  bool mounted_ = true;
  std::optional<ui::TimePoint> last_hover_wake_;
  ui::store::Subscription check_ip_sub_;
  ui::store::Subscription config_sub_;
  ui::store::Subscription groups_sub_;
  ui::store::Subscription suspend_sub_;
  // The global debouncer outlives the manager: its call holds this weakly.
  std::shared_ptr<AppStateManager*> self_ = std::make_shared<AppStateManager*>(this);
  ui::TaskScope scope_;  // last: its tasks go first
};

}  // namespace zelk::app
