/*
 * Runs one coroutine at a time that waits for a usable core, picks a group and hands its members
 * to delayTest(). queue() spawns Run(), which begins each attempt with WaitForCoreReady(). The
 * state is read anew after the delays, because the page, the token or the core can go while the
 * coroutine is suspended. running_ keeps out a second run, and done_ keeps out a run after a
 * finished test.
 */
#include "app/pages/proxies/auto_delay.h"

#include "app/actions/proxies/proxies_action.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/pages/proxies/proxy_common.h"
#include "app/providers/app_state.h"
#include "app/providers/group_views.h"
#include "app/providers/subscription_status.h"

namespace zelk::app::pages {

AutoDelayTest::AutoDelayTest(ui::store::Container& container, AutoDelayTestLinks links)
    : container_(container), links_(std::move(links)) {}

void AutoDelayTest::queue() {
  if (running_ || done_) return;
  // Set before the spawn, so a further call finds the run already marked; Clear in Run() takes the
  // mark off again.
  running_ = true;
  scope_.Spawn(Run());
}

bool AutoDelayTest::coreReady() const {
  return container_.read(initProvider) && container_.read(coreStatusProvider) == CoreStatus::connected &&
         !(links_.loading && links_.loading()) && !ui::debouncer().isPending(ui::FunctionTag::applyProfile);
}

ui::Task<bool> AutoDelayTest::WaitForCoreReady() {
  const auto deadline = ui::Clock::now() + links_.readyLimit;
  // The limit is checked only here, so a settle delay may pass it: ready at 24.9 s of 25 still
  // gives true at 25.4.
  while (ui::Clock::now() < deadline) {
    if (!Live()) co_return false;
    if (!coreReady()) {
      co_await ui::Delay(links_.poll);
      continue;
    }
    // Ready twice, half a second apart: an apply that was about to start has started.
    co_await ui::Delay(links_.settle);
    if (!Live()) co_return false;
    if (coreReady()) co_return true;
  }
  co_return Live() && coreReady();
}

ui::Task<void> AutoDelayTest::Run() {
  // Resets running_ on each co_return, so an early exit cannot block the next queue().
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{running_};
  if (!Live() || !container_.read(subscriptionStatusProvider).isValid) co_return;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) co_await ui::Delay(links_.retryGap);
    if (!Live()) co_return;
    if (!co_await WaitForCoreReady()) {
      ui::commonPrint().log("[自动测速] Core/IPC 未就绪，跳过 (attempt " + std::to_string(attempt) + ")",
                            ui::PrintLevel::debug);
      continue;
    }
    auto groups = container_.read(currentGroupsStateProvider).value;
    if (groups.empty()) {
      (void)co_await container_.notifier(proxiesActionProvider).updateGroups(1);
      if (!links_.valid()) co_return;
      groups = container_.read(currentGroupsStateProvider).value;
      if (groups.empty()) co_return;
    }
    const auto profile = container_.read(currentProfileProvider);
    std::optional<std::string> current;
    // An empty stored name counts as none.
    if (profile && profile->currentGroupName && !profile->currentGroupName->empty())
      current = profile->currentGroupName;
    const auto group = preferredDelayTestGroup(current, groups);
    if (!group) co_return;
    auto proxies = selectableDelayTestProxies(group->all);
    if (proxies.empty()) co_return;
    // updateGroups() may have suspended since the wait, so readiness is checked again; a miss uses
    // up this attempt.
    if (!coreReady()) continue;
    if (co_await delayTest(container_, std::move(proxies), group->testUrl.value_or(""))) {
      done_ = true;
      co_return;
    }
    ui::commonPrint().log(
        "[自动测速] IPC 中断，准备重试 (" + std::to_string(attempt) + "/" + std::to_string(kAttempts) + ")",
        ui::PrintLevel::debug);
  }
}

}  // namespace zelk::app::pages
