/*
 * Takes the core from a start or restart of its process to an initialised state, and then has the
 * installed recovery bring the profile or the proxy back. Callers that overlap are joined through
 * two stored futures, one for the running ensure and one for the restart worker. The connect and
 * ensure paths hold `self_` weakly and test it after their waits, before they touch a member
 * again, because the store can end in between.
 */
#include "app/core/actions/core_action.h"

#include <exception>
#include <string>
#include <utility>

#include "app/actions/proxies/proxies_action.h"
#include "app/common/print/print.h"
#include "app/core/controller/core_controller.h"
#include "app/l10n/l10n.h"
#include "app/providers/app_state.h"
#include "app/providers/group_views.h"
#include "app/state/error_messages.h"
#include "app/state/global_state.h"

namespace zelk::app {
namespace {

// One set for the whole process, read again at each use, so newly installed links also reach an
// action that already exists.
CoreActionLinks& InstalledCoreLinks() {
  static CoreActionLinks links;
  return links;
}

class ControllerLifecycle final : public CoreLifecycleControl {
 public:
  explicit ControllerLifecycle(CoreController& controller) : controller_(controller) {}
  DesktopCoreLifecycle::Outcome start() override { return controller_.start(); }
  DesktopCoreLifecycle::Outcome restart() override { return controller_.restart(); }
  bool isConnected() const override { return controller_.isConnected(); }

 private:
  CoreController& controller_;
};

// Completes the waiters of a running ensure and frees its slot however the body ends; a slot
// whose action ended with the store is left alone.
class EnsureSlot {
 public:
  // Publishes the future that later ensures wait on. It carries no outcome, only that the body
  // ended, so a waiter has to ask the core again.
  EnsureSlot(std::optional<ui::Future<ui::Unit>>& slot, std::weak_ptr<CoreAction*> alive)
      : slot_(slot), alive_(std::move(alive)) {
    slot_ = done_.future();
  }
  ~EnsureSlot() {
    done_.Complete(ui::Unit{});
    if (!alive_.expired()) slot_.reset();
  }
  EnsureSlot(const EnsureSlot&) = delete;
  EnsureSlot& operator=(const EnsureSlot&) = delete;

 private:
  std::optional<ui::Future<ui::Unit>>& slot_;
  std::weak_ptr<CoreAction*> alive_;
  ui::Completer<ui::Unit> done_;
};

ui::Error ActionEnded() { return ui::Error::State("the core action ended"); }

}  // namespace

const ui::store::NotifierProvider<CoreAction> coreActionProvider{"coreActionProvider"};

void CoreAction::SetLinks(CoreActionLinks links) { InstalledCoreLinks() = std::move(links); }

ui::Unit CoreAction::Build(ui::store::Ref&) { return {}; }

CoreLifecycleControl& CoreAction::lifecycle() {
  if (InstalledCoreLinks().lifecycle) return InstalledCoreLinks().lifecycle(ref().container());
  // The fallback adapter is built once and kept; it refers to the controller and does not own it.
  if (!controller_lifecycle_)
    controller_lifecycle_ = std::make_unique<ControllerLifecycle>(*ref().read(coreHandlerProvider));
  return *controller_lifecycle_;
}

std::chrono::steady_clock::time_point CoreAction::Now() const {
  return InstalledCoreLinks().now ? InstalledCoreLinks().now() : std::chrono::steady_clock::now();
}

void CoreAction::SetStatus(CoreStatus status) {
  if (mounted()) ref().notifier(coreStatusProvider).setValue(status);
}

DesktopCoreLifecycle::Outcome CoreAction::startLifecycle() { return lifecycle().start(); }
DesktopCoreLifecycle::Outcome CoreAction::restartLifecycle() { return lifecycle().restart(); }

ui::Task<void> CoreAction::connectCore() {
  SetStatus(CoreStatus::connecting);
  const std::weak_ptr alive(self_);
  ui::Result<bool> applied = true;
  try {
    ui::Result<CoreLifecycleResult> started = co_await startLifecycle();
    if (alive.expired()) co_return;
    if (started) {
      // Cleared first, so that afterwards it tells of this connect alone: `initCore` sets it only
      // when the core had yet to be initialised.
      initialised_fresh_core_ = false;
      applied = co_await _applyLifecycleResult(*started, false);
      if (alive.expired()) co_return;
      // Restores only into a core just initialised, and only if a configuration was applied
      // before. A core that was already initialised, or a superseded start, needs nothing here.
      if (applied && *applied && initialised_fresh_core_ && globalState().lastConfigMd5 && recovery_) {
        ui::commonPrint().log("a new core process: the applied profile is restored");
        // Connected from inside an apply (its ensure), the restoration's own apply would wait
        // for the one that waits for it: it takes its turn after.
        if (recovery_->applying()) {
          scope_.Spawn(RestoreAfterCrash());
        } else {
          co_await RestoreAfterCrash();
        }
      }
    } else {
      applied = ui::Fail(started.error());
    }
  } catch (...) {
    applied = ui::Fail(ui::Error::FromCurrentException());
  }
  // A start dropped with the store resumes here by its exception, after the action has gone.
  if (alive.expired()) co_return;
  // Tests for an error, not for the value: a superseded start gives false, returns here without a
  // notice and leaves the status at connecting.
  if (applied) co_return;
  SetStatus(CoreStatus::disconnected);
  globalState().showNotifier(userFacingErrorMessage(applied.error(), AppLocalizations::of()));
}

ui::Task<void> CoreAction::RestoreAfterCrash() {
  if (!recovery_) co_return;
  if (!recovery_->resumesAfterCrash()) {
    co_await recovery_->reapplyProfile();
    co_return;
  }
  // A proxy that does not start again is only logged; the core itself is connected, so its status
  // stays.
  ui::Result<bool> started = co_await recovery_->restartProxy();
  if (!started) {
    ui::commonPrint().log("the proxy did not start again: " + ui::compactError(started.error()),
                          ui::PrintLevel::warning);
  }
}

ui::Task<ui::Result<bool>> CoreAction::_applyLifecycleResult(CoreLifecycleResult result, bool statusFirst) {
  // Superseded is not an error: false tells the caller to stop, and the status is not changed.
  if (result.outcome == CoreLifecycleOutcome::superseded) co_return false;
  // A restart shows connected before the initialisation, a connect only after it has succeeded. If
  // the initialisation fails after the early status, the restart worker sets disconnected.
  if (statusFirst) SetStatus(CoreStatus::connected);
  const std::weak_ptr alive(self_);
  if (auto init = co_await initCore(); !init) co_return ui::Fail(init.error());
  if (alive.expired()) co_return ui::Fail(ActionEnded());
  if (!statusFirst) SetStatus(CoreStatus::connected);
  co_return true;
}

ui::Task<ui::Result<void>> CoreAction::initCore() {
  CoreController& core = *ref().read(coreHandlerProvider);
  const std::weak_ptr alive(self_);
  ui::Result<bool> initialised = co_await core.isInit();
  if (alive.expired()) co_return ui::Fail(ActionEnded());
  if (!initialised) co_return ui::Fail(initialised.error());
  // The core kept its state, so a single attempt at reloading the groups is enough.
  if (*initialised) {
    if (InstalledCoreLinks().updateGroups) {
      co_await InstalledCoreLinks().updateGroups(ref().container(), 1);
    } else {
      co_await ref().notifier(proxiesActionProvider).updateGroups(1);
    }
    co_return ui::Result<void>{};
  }
  ui::Result<bool> done = co_await core.init(ref().read(versionProvider));
  if (alive.expired()) co_return ui::Fail(ActionEnded());
  if (!done) co_return ui::Fail(done.error());
  // A false answer still counts as success for the caller; it only keeps `connectCore` from
  // restoring the profile.
  initialised_fresh_core_ = *done;
  ui::commonPrint().log(std::string("init result: ") + (*done ? "true" : "false"));
  co_return ui::Result<void>{};
}

ui::Task<ui::Result<void>> CoreAction::ensureConnectedAndInitialized() {
  const std::weak_ptr alive(self_);
  for (;;) {
    while (ensure_task_) {
      auto running = *ensure_task_;
      try {
        co_await std::move(running);
      } catch (...) {
        // the running ensure went away with its owner; test the state again
      }
      if (alive.expired()) co_return ui::Fail(ActionEnded());
    }
    // An error here does not end the ensure: the body may connect the core first, and asks again.
    ui::Result<bool> initialised = co_await ref().read(coreHandlerProvider)->isInit();
    if (alive.expired()) co_return ui::Fail(ActionEnded());
    if (initialised && *initialised && lifecycle().isConnected()) co_return ui::Result<void>{};
    // Another caller may have begun while the question was out: wait for it instead.
    if (!ensure_task_) break;
  }
  // There is no wait between the last test of the slot and taking it, so two callers cannot both
  // get it. If two ask together and both hear "not initialised", the first to resume takes the
  // slot; the second finds it taken, waits and asks again.
  EnsureSlot slot(ensure_task_, alive);
  co_return co_await EnsureBody();
}

ui::Task<ui::Result<void>> CoreAction::EnsureBody() {
  const std::weak_ptr alive(self_);
  if (!lifecycle().isConnected()) {
    ui::commonPrint().log("core not connected, connecting before setupConfig");
    co_await connectCore();
    if (alive.expired()) co_return ui::Fail(ActionEnded());
  }
  // `connectCore` reports its failures itself and returns nothing, so this question is what tells
  // whether it worked.
  ui::Result<bool> initialised = co_await ref().read(coreHandlerProvider)->isInit();
  if (alive.expired()) co_return ui::Fail(ActionEnded());
  if (!initialised) co_return ui::Fail(initialised.error());
  if (!*initialised) {
    ui::commonPrint().log("core not init, initializing before setupConfig");
    co_return co_await initCore();
  }
  co_return ui::Result<void>{};
}

ui::Task<ui::Result<bool>> CoreAction::tryStartCore() {
  if (lifecycle().isConnected()) co_return false;
  if (ref().read(coreStatusProvider) == CoreStatus::connecting) co_return false;
  const auto now = Now();
  // With the interval of 4 s, a call 3.9 s after the last attempt is declined and one at 4.0 s
  // goes on.
  if ((last_auto_start_ && now - *last_auto_start_ < kAutoStartInterval) || restart_task_) co_return false;
  // Noted before the restart is awaited, so a failed attempt also counts towards the interval;
  // declined calls do not.
  last_auto_start_ = now;
  ui::Result<bool> restarted = co_await restartCore(true);
  if (!restarted) co_return ui::Fail(restarted.error());
  co_return true;
}

ui::Future<ui::Result<bool>> CoreAction::restartCore(bool start) {
  // Count and flag change before the running worker is looked up, because that worker reads both
  // to see whether another pass is due and of which kind. The latest flag wins.
  ++restart_count_;
  restart_with_start_ = start;
  if (restart_task_) return *restart_task_;
  auto worker = scope_.Start(_runRestartWorker());
  // A worker that finished at once has already cleared the slot; storing it now would hand its old
  // result to every later request.
  if (!worker.IsDone()) restart_task_ = worker;
  return worker;
}

ui::Task<ui::Result<bool>> CoreAction::_runRestartWorker() {
  SetStatus(CoreStatus::connecting);
  ui::Result<bool> result = false;
  try {
    result = co_await RestartPasses();
  } catch (...) {
    result = ui::Fail(ui::Error::FromCurrentException());
  }
  // Freed before the result is given out and also after an exception, so that the next request
  // begins a new worker.
  restart_task_.reset();
  if (!result) SetStatus(CoreStatus::disconnected);
  co_return result;
}

ui::Task<ui::Result<bool>> CoreAction::RestartPasses() {
  ui::Result<CoreLifecycleResult> restarted = co_await restartLifecycle();
  if (!restarted) co_return ui::Fail(restarted.error());
  ui::Result<bool> applied = co_await _applyLifecycleResult(*restarted, true);
  if (!applied || !*applied) co_return applied;
  if (!recovery_) co_return ui::Fail(ui::Error::State("the setup action is not running"));
  bool result = true;
  int64_t handled = 0;
  // Requests that come while a pass runs are all served by one more pass.
  while (handled < restart_count_) {
    // Taken before the pass, so requests that arrive during it stay uncounted. Two requests during
    // the process restart make the count 2 and the first pass handles both; two more during that
    // pass make it 4, and one further pass handles them.
    const int64_t target = restart_count_;
    // Applying the profile alone is enough only if no start was asked for, the proxy is not
    // running and it did not run when its core crashed.
    if (!restart_with_start_ && !ref().read(isStartProvider) && !recovery_->resumesAfterCrash()) {
      result = co_await recovery_->reapplyProfile();
    } else {
      ui::Result<bool> started = co_await recovery_->restartProxy();
      // An error ends the worker at once, and requests still waiting for a pass share it. A plain
      // false does not stop the passes; the last pass decides the result.
      if (!started) co_return ui::Fail(started.error());
      result = *started;
    }
    handled = target;
  }
  co_return result;
}

ui::Task<ui::Result<void>> CoreAction::crash() { return ref().read(coreHandlerProvider)->crash(); }

}  // namespace zelk::app
