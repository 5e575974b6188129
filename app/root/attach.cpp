/*
 * Brings the application up through a chain of awaited steps, then answers later calls with a
 * short path that only repairs a missing initialisation. A step that returns a failed Result ends
 * the chain with an early return, while a thrown exception is caught in one place and turned into
 * the same error type. The store's init flag links both paths: the chain raises it at the end, and
 * the short path returns at once when it is true.
 */
#include "app/root/attach.h"

#include "app/actions/system/system_action.h"
#include "app/bootstrap/entry.h"
#include "app/common/print/print.h"
#include "app/common/print/uncaught_error.h"
#include "app/l10n/l10n.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/state/failed_preferences.h"
#include "app/state/global_state.h"
#include "app/state/loading/loading.h"

namespace zelk::app {
namespace {

constexpr const char* kBatteryOptimizationTag = "batteryOptimization";

std::string FailureText(const ui::Error& e) { return e.Text() + "\n" + e.StackTrace(); }

// A failure of a task that reports in exceptions only.
template <class F>
ui::Task<std::optional<ui::Error>> Guard(F run) {
  // The closure was taken by value, so it lives in this coroutine's frame while the task it
  // started is suspended.
  try {
    co_await run();
  } catch (...) {
    co_return ui::Error::FromCurrentException();
  }
  co_return std::nullopt;
}

}  // namespace

void checkPermissions(ui::store::Container& container) {
  // The battery-optimisation query has no counterpart on this platform: it answers false.
  container.notifier(batteryOptimizationDisableProvider).setValue(false);
  Loading::instance().stop(kBatteryOptimizationTag);
}

ui::Task<void> AttachSequence::attach() {
  if (attached_) {
    co_await ensureCoreInitialized();
    co_return;
  }
  // Set before the first suspension, so a second attach() that arrives while the first still runs
  // takes the short path instead of starting the chain twice.
  attached_ = true;
  ui::Result<void> done = ui::Fail(ui::Error::State("attach did not finish"));
  try {
    done = co_await InitApp();
  } catch (...) {
    done = ui::Fail(ui::Error::FromCurrentException());
  }
  // The failure stops here: attach() itself completes normally, and its caller carries on after a
  // broken start.
  if (!done) ReportUncaughtError(done.error());
  globalState().attached = true;
}

// Each early return leaves the init flag false and the launch unmarked as completed, so a later
// attach() still has work to do.
ui::Task<ui::Result<void>> AttachSequence::InitApp() {
  if (links_.restorePanelCache) co_await links_.restorePanelCache();
  if (links_.refreshPanelDataInBackground) links_.refreshPanelDataInBackground();
  if (links_.cleanupDuplicateSubscriptionProfiles) links_.cleanupDuplicateSubscriptionProfiles();
  if (auto tray = co_await container_.notifier(systemActionProvider).updateTray(); !tray)
    co_return ui::Fail(tray.error());

  // A copy, not a reference: silentLaunch is consulted twice with awaits in between, and both
  // decisions must agree even if the setting changes meanwhile.
  const AppSettingProps settings = container_.read(appSettingProvider);
  if (links_.syncAutoLaunch) links_.syncAutoLaunch(settings.autoLaunch);
  const auto& visibility = settings.silentLaunch ? links_.hideWindow : links_.showWindow;
  if (visibility) {
    if (auto shown = co_await visibility(); !shown) co_return ui::Fail(shown.error());
  }
  if (auto r = co_await HandleFailedPreference(); !r) co_return r;
  if (auto r = co_await ShowCrashRecoveryTip(); !r) co_return r;
  if (links_.scheduleAutoCheckUpdate) links_.scheduleAutoCheckUpdate();

  if (links_.connectCore) co_await links_.connectCore();
  auto& init = container_.notifier(initProvider);
  // A silent launch raises the flag first and lets initStatus run on its own; a visible one waits
  // for initStatus, and an exception from it leaves the flag false.
  if (settings.silentLaunch) {
    init.setValue(true);
    scope_.Spawn(SilentInitStatus());
  } else {
    if (links_.initStatus) co_await links_.initStatus();
    init.setValue(true);
  }
  bootGuard().markLaunchCompleted();
  checkPermissions(container_);
  if (links_.autoUpdateProfiles) scope_.Spawn(links_.autoUpdateProfiles());
  co_return ui::Result<void>{};
}

ui::Task<void> AttachSequence::SilentInitStatus() {
  if (!links_.initStatus) co_return;
  // Nobody awaits this task, so its exception is caught and logged here.
  if (auto failure = co_await Guard([this] { return links_.initStatus(); })) {
    ui::commonPrint().log("silent initStatus failed: " + FailureText(*failure), ui::PrintLevel::warning);
  }
}

ui::Task<void> AttachSequence::ensureCoreInitialized() {
  auto& init = container_.notifier(initProvider);
  if (init.value()) co_return;
  std::optional<ui::Error> failure;
  try {
    if (links_.ensureConnectedAndInitialized) {
      if (auto r = co_await links_.ensureConnectedAndInitialized(); !r) failure = r.error();
    }
    if (!failure && links_.initStatus) co_await links_.initStatus();
  } catch (...) {
    failure = ui::Error::FromCurrentException();
  }
  // The flag stays false after a failure, which lets the next attach() try again.
  if (failure) {
    ui::commonPrint().log("ensureCoreInitialized failed: " + FailureText(*failure), ui::PrintLevel::warning);
    co_return;
  }
  init.setValue(true);
}

ui::Task<ui::Result<void>> AttachSequence::HandleFailedPreference() {
  auto asked = co_await handleFailedPreference(prefs_, globalState());
  if (!asked) co_return ui::Fail(asked.error());
  // After the question the application always ends.
  if (*asked) (void)co_await container_.notifier(systemActionProvider).handleExit();
  co_return ui::Result<void>{};
}

ui::Task<ui::Result<void>> AttachSequence::ShowCrashRecoveryTip() {
  const auto& l = AppLocalizations::of();
  std::optional<std::pair<std::string, std::string>> tip;
  if (decision_.recovery == BootRecovery::launchInterrupted)
    tip.emplace(l.launchInterrupted(), l.launchInterruptedTip());
  if (decision_.recovery == BootRecovery::crashDetected) tip.emplace(l.crashDetected(), l.crashDetectedTip(""));
  // Any other recovery value leaves the tip empty, and no dialog appears.
  if (!tip) co_return ui::Result<void>{};
  auto shown = co_await globalState().showMessage(tip->second, tip->first, false, std::nullopt, false);
  if (!shown) co_return ui::Fail(shown.error());
  co_return ui::Result<void>{};
}

}  // namespace zelk::app
