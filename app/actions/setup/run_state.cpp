// The running half of the setup action: start, stop, rollback, the refresh tick, kernel
// setting updates, mode switches and the start-up decision.
#include <utility>

#include "app/actions/proxies/proxies_action.h"
#include "app/actions/setup/setup_action.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/core/actions/common_action.h"
#include "app/core/controller/core_controller.h"
#include "app/l10n/l10n.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/core_lists.h"
#include "app/providers/group_views.h"
#include "app/providers/network_detection.h"
#include "app/providers/update_params.h"
#include "app/state/global_state.h"

namespace zelk::app {
namespace {

constexpr const char* kStartFailed = "启动失败";
constexpr const char* kGlobalGroupName = "GLOBAL";

bool AnyGroupHasProxy(const std::vector<Group>& groups) {
  for (const Group& group : groups)
    if (!group.all.empty()) return true;
  return false;
}

int64_t WholeMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The result of a run-queue step; a step that went away with its queue fails.
ui::Task<ui::Result<void>> AwaitRunStep(ui::Future<ui::Result<ui::Unit>> step) {
  try {
    ui::Result<ui::Unit> done = co_await std::move(step);
    if (!done) co_return ui::Fail(done.error());
  } catch (const ui::BrokenPromise&) {
    co_return ui::Fail(ui::Error::State("the run queue ended before the step"));
  }
  co_return ui::Result<void>{};
}

}  // namespace

// Each call stores a new request as the current one. Steps of an earlier call test IsCurrent after
// their waits and back off, so the latest call decides the outcome. A plain start before
// initProvider is set returns true and changes nothing.
ui::Task<ui::Result<bool>> SetupAction::setRunning(bool start, bool initialize) {
  if (start && !initialize && !ref().read(initProvider)) co_return true;
  // Takes start_time_ before _setLocalRunning below can change it, because _rollbackRunning
  // restores it from the request.
  auto request = std::make_shared<const RunRequest>(RunRequest{start, start && initialize, start_time_});
  run_request_ = request;
  resume_after_crash_ = false;  // what is asked now decides
  // A plain start or stop shows at once and is rolled back on failure. An initialising start shows
  // as running only when _handleStart gets that far.
  if (!request->initialize) _setLocalRunning(start);
  if (request->initialize) globalState().startupPending = false;
  if (start) co_return co_await _start(request);
  co_return co_await _stop(request);
}

// An initialising start hands _handleStart to applyProfile as its preload step. A plain start
// first gets the core up and makes sure a group has a proxy, then applies the profile and calls
// _handleStart itself. After a wait, alive must be tested before any member is used, since the
// action may be gone by then.
ui::Task<ui::Result<bool>> SetupAction::_start(RunRequestPtr request) {
  const std::weak_ptr alive(self_);
  ProxiesAction& proxies = ref().notifier(proxiesActionProvider);
  if (request->initialize) {
    bool ok = co_await applyProfile({.force = true, .preloadInvoke = [this, request]() -> ui::Task<ui::Result<void>> {
                                       if (!IsCurrent(request)) co_return ui::Result<void>{};
                                       co_return co_await _handleStart(request);
                                     }});
    if (alive.expired()) co_return false;
    if (!IsCurrent(request)) co_return ok;
    if (!ok) {
      // Uses a full stop instead of a rollback, because the preload step may already have opened
      // the listeners. This stop becomes the current request.
      co_await globalState().safeRun<bool>([this]() { return setRunning(false); });
      co_return false;
    }
    if (ref().read(groupsProvider).empty()) co_await proxies.updateGroups();
    co_return ok;
  }

  ui::Result<bool> restarted = co_await ref().notifier(coreActionProvider).tryStartCore();
  if (alive.expired()) co_return false;
  if (!restarted) {
    // The automatic core start failed: nothing runs, so the shown state must not say so.
    _rollbackRunning(request);
    co_return ui::Fail(restarted.error());
  }
  // When tryStartCore yields true this path ends here, without applying the profile or opening
  // listeners itself.
  if (!IsCurrent(request) || *restarted) co_return true;
  // Groups may simply not be loaded yet, so they are fetched once and tested again before the
  // start is given up.
  if (!AnyGroupHasProxy(ref().read(groupsProvider))) {
    co_await proxies.updateGroups();
    if (alive.expired()) co_return false;
    if (!IsCurrent(request)) co_return true;
    if (!AnyGroupHasProxy(ref().read(groupsProvider))) {
      _rollbackRunning(request);
      globalState().showNotifier(AppLocalizations::of().clickToUpdateNodes());
      co_return false;
    }
  }
  // The profile is applied once, before the listeners open: an apply reloads the kernel, and
  // requests taken while one runs would fail. Applies queued before this one end first. A
  // failed apply leaves the core on the configuration it had and has been reported.
  (void)co_await applyProfile({.force = true, .silence = true});
  if (alive.expired()) co_return false;
  if (!IsCurrent(request)) co_return true;
  ui::Result<void> handled = co_await _handleStart(request);
  if (alive.expired()) co_return false;
  if (!handled) {
    _rollbackRunning(request);
    co_return ui::Fail(handled.error());
  }
  co_return true;
}

// Not a coroutine itself, so the step joins the run queue at the call and not when the returned
// task is awaited. Sharing the queue with handleStop keeps listener starts and stops from
// overlapping. A step whose request was replaced succeeds without doing anything.
ui::Task<ui::Result<void>> SetupAction::_handleStart(RunRequestPtr request) {
  auto step = run_queue_.run<ui::Result<ui::Unit>>([this, request]() -> ui::Task<ui::Result<ui::Unit>> {
    if (!IsCurrent(request)) co_return ui::Unit{};
    const bool suspended = Suspended();
    // While suspended no listener is opened, yet the state is still set to running below.
    if (!suspended) {
      ui::Result<bool> ok = co_await ref().read(coreHandlerProvider)->startListener();
      if (!ok) co_return ui::Fail(ok.error());
      // A newer request came in during the wait, so the listeners and the shown state are left to
      // it.
      if (!IsCurrent(request)) co_return ui::Unit{};
      if (!*ok) {
        // The core opened what it could before it found the mixed port taken: close it all, so
        // nothing keeps capturing traffic while the window says stopped.
        (void)co_await ref().read(coreHandlerProvider)->stopListener();
        markStopped();
        if (IsCurrent(request)) {
          _rollbackRunning(request);
          globalState().showNotifier(kStartFailed);
        }
        co_return ui::Unit{};
      }
    }
    if (IsCurrent(request)) _setLocalRunning(true);
    co_return ui::Unit{};
  });
  return AwaitRunStep(std::move(step));
}

// setRunning has already shown the stopped state, so success only needs the traffic figures
// cleared and a new IP check. A failed stop brings back the running state with its old start time.
ui::Task<ui::Result<bool>> SetupAction::_stop(RunRequestPtr request) {
  ui::debouncer().cancel(ui::FunctionTag::updateStatus);
  const std::weak_ptr alive(self_);
  ui::Result<void> stopped = co_await handleStop();
  if (alive.expired()) co_return false;
  if (!stopped) {
    _rollbackRunning(request);
    co_return ui::Fail(stopped.error());
  }
  if (!IsCurrent(request)) co_return true;
  resetCoreTraffic();
  ref().notifier(trafficsProvider).clear();
  ref().notifier(totalTrafficProvider).setValue(Traffic{});
  ref().notifier(checkIpNumProvider).add();
  co_return true;
}

ui::Task<ui::Result<void>> SetupAction::handleStop() {
  // Read at the call, so the queued step can tell whether a later request has replaced it. It is
  // null when no request was ever made, and then the step stops the listeners unconditionally.
  RunRequestPtr request = run_request_;
  auto step = run_queue_.run<ui::Result<ui::Unit>>([this, request]() -> ui::Task<ui::Result<ui::Unit>> {
    if (request && !IsCurrent(request)) co_return ui::Unit{};
    ui::Result<bool> stopped = co_await ref().read(coreHandlerProvider)->stopListener();
    if (!stopped) co_return ui::Fail(stopped.error());
    markStopped();
    co_return ui::Unit{};
  });
  return AwaitRunStep(std::move(step));
}

// The start time must be restored first, because _setLocalRunning(true) keeps one that is set. If
// a stop fails for a run begun at 10:00, the run time counts from 10:00 again. After a failed
// start the state goes to stopped, which clears the time.
void SetupAction::_rollbackRunning(const RunRequestPtr& request) {
  if (!IsCurrent(request)) return;
  start_time_ = request->previousStartTime;
  _setLocalRunning(!request->start);
}

void SetupAction::_setLocalRunning(bool running) {
  run_timer_.Cancel();
  if (!running) {
    start_time_.reset();
    // A profile apply still waiting in the debouncer must not fire after the stop.
    ui::debouncer().cancel(ui::FunctionTag::applyProfile);
    _updateRunTime();
    return;
  }
  // Set only when missing, so repeating a start does not reset the run time.
  if (!start_time_) start_time_ = std::chrono::system_clock::now();
  _refreshRunningState();
  StartRunTimer();
}

// Each tick arms the next one, so the period is chosen anew every time from the current power
// mode.
void SetupAction::StartRunTimer() {
  run_timer_ = ui::Timer(low_power_mode_ ? kLowPowerRefreshPeriod : kRefreshPeriod, [this] {
    _refreshRunningState();
    StartRunTimer();
  });
}

void SetupAction::_updateRunTime() {
  if (!mounted()) return;
  std::optional<int64_t> runTime;
  // Both times are cut to whole milliseconds before subtracting. Without a start time the provider
  // gets an empty value, not zero.
  if (start_time_) runTime = WholeMillis(std::chrono::system_clock::now()) - WholeMillis(*start_time_);
  ref().notifier(runTimeProvider).setValue(runTime);
}

void SetupAction::_refreshRunningState() {
  _updateRunTime();
  if (mounted()) scope_.Spawn(ref().notifier(commonActionProvider).updateTraffic());
}

// A running timer is armed again at once, so the new period does not wait for the old tick. When
// stopped, only the mode is remembered for the next start.
void SetupAction::setLowPowerUpdateMode(bool lowPower) {
  if (lowPower == low_power_mode_) return;
  low_power_mode_ = lowPower;
  if (!start_time_) return;
  StartRunTimer();
}

void SetupAction::resumeRunningUpdates() {
  if (!start_time_) return;
  _refreshRunningState();
  StartRunTimer();
}

// Asks for a check only when no address is known and none is being looked up.
void SetupAction::tryCheckIp() {
  const NetworkDetectionState& detection = ref().read(networkDetectionProvider);
  if (detection.ipInfo || detection.isLoading) return;
  ref().notifier(checkIpNumProvider).add();
}

void SetupAction::resetCoreTraffic() { ref().read(coreHandlerProvider)->resetTraffic(); }

// The inner task yields true only when requestAdmin did not admit the change. Nothing is sent to
// the core then, and the restart after it takes over.
ui::Task<void> SetupAction::updateConfig() {
  const std::weak_ptr alive(self_);
  auto needsRestart = co_await globalState().safeRun<bool>([this, alive]() -> ui::Task<ui::Result<bool>> {
    UpdateParams params = ref().read(updateParamsProvider);
    const bool admitted = co_await requestAdmin(params.tun.enable);
    if (alive.expired()) co_return false;
    if (!admitted) co_return true;
    params.tun.enable = _getEffectiveTunEnable(params.tun.enable);
    ui::Result<std::string> reply = co_await ref().read(coreHandlerProvider)->updateConfig(std::move(params));
    if (!alive.expired() && mounted()) ref().notifier(checkIpNumProvider).add();
    if (!reply) co_return ui::Fail(reply.error());
    // The core answers with text: empty means the update was taken, anything else is the error
    // message.
    if (!reply->empty()) co_return ui::Fail(ui::Error::State(*reply));
    co_return false;
  });
  if (alive.expired()) co_return;
  if (needsRestart && *needsRestart && **needsRestart) {
    if (auto restarted = co_await _restartCoreAfterAuthorization(); !restarted) {
      ui::commonPrint().log("updateConfig restart failed: " + ui::compactError(restarted.error()),
                            ui::PrintLevel::warning);
    }
  }
}

void SetupAction::updateConfigDebounce() {
  ui::debouncer().call(ui::FunctionTag::updateConfig, [this] { return updateConfig(); });
}

// Delay tests are cancelled before the delays are cleared, then logs and requests are emptied for
// the fresh apply. Before initialisation it returns true without touching anything, and an
// exception is logged and returned as false.
ui::Task<bool> SetupAction::fullSetup() {
  if (!ref().read(initProvider)) co_return true;
  ref().notifier(proxiesActionProvider).cancelDelayTests();
  ref().notifier(delayDataSourceProvider).setValue(DelayMap{});
  ref().notifier(logsProvider).setValue(ui::FixedList<Log>(Logs::kCapacity));
  ref().notifier(requestsProvider).setValue(ui::FixedList<TrackerInfo>(Requests::kCapacity));
  try {
    co_return co_await applyProfile({.force = true});
  } catch (...) {
    const ui::Error error = ui::Error::FromCurrentException();
    ui::commonPrint().log("fullSetup ===> " + ui::compactError(error) + ", " + error.StackTrace());
  }
  co_return false;
}

void SetupAction::changeMode(Mode mode) {
  auto& patch = ref().notifier(patchVortaConfigProvider);
  patch.setValue(CopyWith(patch.value(), [mode](PatchVortaConfig& p) { p.mode = mode; }));
  if (mode != Mode::global) return;
  // Read before the selection is fixed, so the two can be compared. With "A" before and "B"
  // settled, a running core is switched from "A" to "B"; with "A" both times nothing is sent.
  const std::optional<std::string> before = ref().read(proxyNameProvider(kGlobalGroupName));
  ProxiesAction& proxies = ref().notifier(proxiesActionProvider);
  const std::optional<std::string> settled = proxies.fixGlobalGroupProxySelection();
  proxies.updateCurrentGroupName(kGlobalGroupName);
  if (ref().read(isStartProvider) && settled && !settled->empty() && settled != before) {
    scope_.Spawn(proxies.changeProxy(kGlobalGroupName, *settled, false, before.value_or("")));
  }
}

// setRunning clears startupPending on an initialising start, so a call after that is cancelled. It
// starts when a start time in the past is known or autoRun is set, and otherwise only applies the
// profile.
ui::Task<void> SetupAction::initStatus() {
  if (!globalState().startupPending) {
    ui::commonPrint().log("init status cancel");
    co_return;
  }
  ui::commonPrint().log("init status");
  const bool start =
      (start_time_ && *start_time_ < std::chrono::system_clock::now()) || ref().read(appSettingProvider).autoRun;
  if (start) {
    ui::Result<bool> started = co_await setRunning(true, true);
    if (!started)
      ui::commonPrint().log("init status start failed: " + ui::compactError(started.error()), ui::PrintLevel::warning);
    co_return;
  }
  co_await globalState().safeRun<bool>(
      [this]() -> ui::Task<ui::Result<bool>> { co_return co_await applyProfile({.force = true}); });
}

}  // namespace zelk::app
