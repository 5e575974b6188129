// ProxyManager: keeps the desktop's proxy settings in line with the derived proxy state. While
// the proxy runs with the system proxy on, the desktop points at the mixed port; otherwise the
// settings are switched off. Every change is applied in order on one chain (never merged or
// dropped), and while the proxy guard is on the settings are re-applied periodically, which
// restores what something else changed. Lives as long as the root of the UI; its disposal
// switches the desktop proxy off. Main loop only.
#pragma once

#include <memory>
#include <optional>

#include "app/common/async/async.h"
#include "app/common/schedule/job_chain.h"
#include "app/manager/proxy/control/system_proxy_control.h"
#include "app/providers/shell_state.h"
#include "app/store/store.h"

namespace zelk::app {

class ProxyManager {
 public:
  // Starts the crash recovery (not awaited) and follows the proxy state and the guard at once.
  ProxyManager(ui::store::Container& container, SystemProxyControl control);
  ~ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // Ends the guard and both subscriptions and switches the desktop proxy off (not awaited);
  // idempotent.
  void dispose();
  bool mounted() const { return mounted_; }
  // Whether every scheduled update and refresh has finished.
  bool idle() const { return chain_.Idle(); }
  bool guardRunning() const { return guard_timer_.Active(); }

 private:
  void ScheduleUpdate(ProxyState state);
  void ScheduleGuardRefresh(ProxyGuardParams params);
  void Schedule(std::function<ui::Task<void>()> task);
  void SyncGuardTimer(const std::optional<ProxyGuardParams>& params);
  void ArmGuardTimer(ui::Duration interval);
  ui::Task<void> UpdateProxy(ProxyState state);
  ui::Task<void> GuardRefresh(ProxyGuardParams params);
  ui::Task<bool> StartSystemProxy(int64_t port, std::vector<std::string> bypass);

  ui::store::Container& container_;
  SystemProxyControl control_;
  bool mounted_ = true;
  ui::store::Subscription proxy_sub_;
  ui::store::Subscription guard_sub_;
  ui::Timer guard_timer_;
  ui::JobChain chain_;
};

// The proxy manager of the application's root.
std::unique_ptr<ProxyManager> InstallProxyManager(ui::store::Container& container,
                                                  SystemProxyControl control = DesktopSystemProxyControl());

}  // namespace zelk::app
