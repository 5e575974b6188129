/*
 * Turns changes of the proxy state and the guard parameters into calls on the system proxy
 * control. One subscription queues an update for each state it is told of; the other arms or
 * cancels a timer whose ticks queue a refresh. Both kinds of job share one chain, so neither cuts
 * into the other's commands. The crash recovery and the stop at disposal are called directly,
 * outside that chain.
 */
#include "app/manager/proxy/proxy_manager.h"

#include <string>

#include "app/common/print/print.h"

namespace zelk::app {
namespace {

void Warn(const std::string& text) { ui::commonPrint().log(text, ui::PrintLevel::warning); }

}  // namespace

ProxyManager::ProxyManager(ui::store::Container& container, SystemProxyControl control)
    : container_(container), control_(std::move(control)) {
  // Asked for before the subscriptions, which notify at once (their closing true) and so queue the
  // first update.
  if (control_.recoverFromAbnormalExit) (void)control_.recoverFromAbnormalExit();
  proxy_sub_ = container_.listen(
      proxyStateProvider, [this](const ProxyState*, const ProxyState& next) { ScheduleUpdate(next); }, true);
  guard_sub_ = container_.listen(
      proxyGuardParamsProvider,
      [this](const std::optional<ProxyGuardParams>*, const std::optional<ProxyGuardParams>& next) {
        SyncGuardTimer(next);
      },
      true);
}

ProxyManager::~ProxyManager() { dispose(); }

void ProxyManager::dispose() {
  // After an explicit dispose the destructor's call ends here, so no second stop is sent.
  if (!mounted_) return;
  mounted_ = false;
  guard_timer_.Cancel();
  proxy_sub_.reset();
  guard_sub_.reset();
  if (control_.stopSystemProxy) (void)control_.stopSystemProxy(false);
}

void ProxyManager::ScheduleUpdate(ProxyState state) {
  Schedule([this, state = std::move(state)] { return UpdateProxy(state); });
}

void ProxyManager::ScheduleGuardRefresh(ProxyGuardParams params) {
  Schedule([this, params = std::move(params)] { return GuardRefresh(params); });
}

void ProxyManager::Schedule(std::function<ui::Task<void>()> task) {
  // A task's error is logged and the chain goes on with the next one.
  (void)chain_.Run([task = std::move(task)]() -> ui::Task<ui::Result<void>> {
    // The task is passed as a parameter because the coroutine keeps parameters in its own frame; a
    // capture would sit in the lambda object, which is gone once this statement has returned.
    return [](std::function<ui::Task<void>()> run) -> ui::Task<ui::Result<void>> {
      try {
        co_await run();
      } catch (...) {
        Warn("update system proxy failed: " + ui::compactError(ui::Error::FromCurrentException()));
      }
      co_return ui::Result<void>{};
    }(task);
  });
}

ui::Task<void> ProxyManager::UpdateProxy(ProxyState state) {
  bool ok = false;
  if (state.isStart && state.systemProxy) {
    ok = co_await StartSystemProxy(state.port, state.bypassDomain);
  } else if (control_.stopSystemProxy) {
    ok = co_await control_.stopSystemProxy(false);
  }
  if (!ok) Warn("update system proxy failed");
}

ui::Task<void> ProxyManager::GuardRefresh(ProxyGuardParams params) {
  if (!co_await StartSystemProxy(params.port, params.bypassDomain)) Warn("proxy guard refresh failed");
}

ui::Task<bool> ProxyManager::StartSystemProxy(int64_t port, std::vector<std::string> bypass) {
  // Only the lower bound is tested here: port 0 gives this warning and then the caller's, while
  // 70000 goes on to the control, whose PortOf turns it into 0.
  if (port <= 0) {
    Warn("skip system proxy: invalid mixed port " + std::to_string(port));
    co_return false;
  }
  if (!control_.startSystemProxy) co_return false;
  co_return co_await control_.startSystemProxy(port, std::move(bypass));
}

void ProxyManager::SyncGuardTimer(const std::optional<ProxyGuardParams>& params) {
  // Cancelled even without parameters, which is how the guard ends; a new interval counts from
  // now.
  guard_timer_.Cancel();
  if (params) ArmGuardTimer(std::chrono::seconds(params->intervalSeconds));
}

void ProxyManager::ArmGuardTimer(ui::Duration interval) {
  guard_timer_ = ui::Timer(interval, [this, interval] {
    if (!mounted_) return;
    ArmGuardTimer(interval);
    if (const auto& now = container_.read(proxyGuardParamsProvider)) ScheduleGuardRefresh(*now);
  });
}

std::unique_ptr<ProxyManager> InstallProxyManager(ui::store::Container& container, SystemProxyControl control) {
  return std::make_unique<ProxyManager>(container, std::move(control));
}

}  // namespace zelk::app
