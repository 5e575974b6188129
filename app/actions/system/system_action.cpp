/*
 * Connects the store's settings to the desktop through the hooks of a SystemShell, each of which
 * may be absent. The exit is handed to a coordinator whose steps call back into this action, and
 * most of its waits go through Maybe and ExitStep, so an absent, failing or slow hook does not
 * hold up the rest. Saves read the configuration as late as possible, and code that resumes after
 * a wait first checks whether the action or its request is still current.
 */
#include "app/actions/system/system_action.h"

#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/helpers/helpers.h"
#include "app/providers/config_state.h"

namespace zelk::app {

const ui::store::NotifierProvider<SystemShellHolder> systemShellProvider{"systemShellProvider"};
const ui::store::NotifierProvider<SystemAction> systemActionProvider{"systemActionProvider"};

namespace {

// Has no hook set. It is returned when the provider holds no shell, so callers test single hooks
// and never a null pointer.
const SystemShell kNoShell{};

// An optional operation of the shell, started only when the shell has it.
template <class F, class... A>
auto Maybe(const F& hook, A&&... args) -> std::optional<decltype(hook(std::forward<A>(args)...))> {
  if (!hook) return std::nullopt;
  return hook(std::forward<A>(args)...);
}

}  // namespace

// A pending debounced lookup would run on an action that is gone.
SystemAction::~SystemAction() { ui::debouncer().cancel(ui::FunctionTag::updateLocalIp); }

const SystemShell& SystemAction::shell() {
  const auto& s = ref().read(systemShellProvider);
  return s ? *s : kNoShell;
}

ui::Task<ui::Result<void>> SystemAction::updateTray() {
  if (!shell().updateTray) co_return ui::Result<void>{};
  co_return co_await shell().updateTray(ref().container());
}

ui::Future<ui::Result<void>> SystemAction::handleExit() {
  if (!coordinator_) {
    // Built on first use. The steps capture this action, which owns the coordinator and so
    // outlives it.
    coordinator_ = std::make_unique<SystemExitCoordinator>(
        SystemExitCoordinator::kWatchdogDelay, [this] { return closeWindow(); }, [this] { return closeCore(); },
        [this] { return exitApplication(); });
  }
  return coordinator_->exit([this] { return cleanupExitResources(); });
}

// The limits of the awaited steps before the exit step add up to 500 + 800 + 300 + 700 = 2300 ms,
// well below the watchdog's 8 s.
ui::Task<ui::Result<void>> SystemAction::cleanupExitResources() {
  const SystemShell& s = shell();
  if (s.hideWindow) (void)s.hideWindow();
  // A change of the last moments waits in the debounced save, and would end with the process.
  if (ui::debouncer().isPending(ui::FunctionTag::savePreferences)) {
    // Cancelled before the write, so the same change is not saved a second time. The configuration
    // is read now and therefore includes that change.
    ui::debouncer().cancel(ui::FunctionTag::savePreferences);
    co_await ExitStep(Maybe(s.saveConfig, ref().read(configProvider)), kPendingSaveLimit);
  }
  // Runs beside the following steps instead of before them, so a tray that never answers costs the
  // exit no time.
  if (s.shutdownTray) scope_.Spawn(ExitStep(Maybe(s.shutdownTray), kTrayShutdownLimit));
  if (s.disposeCoreEvents) s.disposeCoreEvents();
  co_await ExitStep(Maybe(s.stopSystemProxy, true), kSystemProxyLimit);
  co_return ui::Result<void>{};
}

ui::Task<ui::Result<void>> SystemAction::closeWindow() {
  co_await ExitStep(Maybe(shell().closeWindow), kCloseWindowLimit);
  co_return ui::Result<void>{};
}

ui::Task<ui::Result<void>> SystemAction::closeCore() {
  co_await ExitStep(Maybe(shell().closeCore), kCloseCoreLimit);
  ui::commonPrint().log("exit");
  co_return ui::Result<void>{};
}

// The watchdog can start this step while an earlier one still hangs, so it resets the desktop's
// proxy itself and does not rely on the clean-up. A failed reset does not keep forceExit from
// being called.
ui::Task<ui::Result<void>> SystemAction::exitApplication() {
  const SystemShell& s = shell();
  if (s.stopSystemProxy) {
    try {
      (void)co_await s.stopSystemProxy(true);
    } catch (...) {
    }
  }
  if (s.forceExit) s.forceExit();
  co_return ui::Result<void>{};
}

ui::Task<ui::Result<void>> SystemAction::handleClose() {
  if (!ref().read(appSettingProvider).minimizeOnExit) co_return co_await handleExit();
  // Any failure is only logged there, so the window goes to the background even when the save did
  // not work.
  co_await savePreferencesSafely();
  if (shell().back) co_return co_await shell().back();
  co_return ui::Result<void>{};
}

ui::Task<ui::Result<void>> SystemAction::savePreferences() {
  const SystemShell& s = shell();
  const std::weak_ptr alive(self_);
  if (s.captureNormalGeometry) {
    try {
      auto geometry = co_await s.captureNormalGeometry(ref().read(windowSettingProvider));
      // Has to come before the next use of ref(), which belongs to the action and is gone with it.
      if (alive.expired()) co_return ui::Fail(ui::Error::State("the system action ended"));
      // Stored before the configuration is read for the save below, so the new geometry is part of
      // what gets written.
      if (geometry) ref().notifier(windowSettingProvider).setValue(*geometry);
    } catch (...) {
      ui::commonPrint().log("Window geometry capture failed: " + ui::compactError(ui::Error::FromCurrentException()),
                            ui::PrintLevel::warning);
    }
  }
  if (!s.saveConfig) co_return ui::Result<void>{};
  if (!co_await s.saveConfig(ref().read(configProvider)))
    co_return ui::Fail(ui::Error::Io("the preferences were not written"));
  co_return ui::Result<void>{};
}

// Brings a failed result and an exception together into one log line, so callers can go on without
// handling either.
ui::Task<void> SystemAction::savePreferencesSafely() {
  std::optional<ui::Error> failure;
  try {
    if (auto r = co_await savePreferences(); !r) failure = r.error();
  } catch (...) {
    failure = ui::Error::FromCurrentException();
  }
  if (failure) ui::commonPrint().log("Preferences save failed: " + ui::compactError(*failure), ui::PrintLevel::error);
}

void SystemAction::updateTun() {
  ref().notifier(patchVortaConfigProvider).update([](const PatchVortaConfig& c) {
    PatchVortaConfig next = c;
    next.tun.enable = !c.tun.enable;
    return next;
  });
}

void SystemAction::updateExternalController() {
  ref().notifier(patchVortaConfigProvider).update([](const PatchVortaConfig& c) {
    PatchVortaConfig next = c;
    const bool open = c.externalController == ExternalControllerStatus::close;
    next.externalController = open ? ExternalControllerStatus::open : ExternalControllerStatus::close;
    // The control server reaches the whole configuration: it is never opened without a secret.
    if (open && next.externalControllerSecret.empty()) {
      // Only an empty secret is replaced, so closing and opening again keeps the one that clients
      // already use.
      next.externalControllerSecret = ui::generateRandomSecret(kExternalControllerSecretLength);
    }
    return next;
  });
}

void SystemAction::updateSystemProxy() {
  ref().notifier(networkSettingProvider).update([](const NetworkProps& p) {
    NetworkProps next = p;
    next.systemProxy = !p.systemProxy;
    return next;
  });
}

void SystemAction::updateAutoLaunch() {
  ref().notifier(appSettingProvider).update([](const AppSettingProps& p) {
    AppSettingProps next = p;
    next.autoLaunch = !p.autoLaunch;
    return next;
  });
}

// Each call takes a new generation, and an older call gives up when it sees a newer one. With
// calls at 0 and 100 ms, the first wakes at 300 ms, finds generation 2 instead of its own 1 and
// returns without a lookup. The second wakes at 400 ms and does the work.
ui::Task<void> SystemAction::updateLocalIp() {
  const int64_t generation = ++local_ip_generation_;
  auto& localIp = ref().notifier(localIpProvider);
  localIp.setValue(std::nullopt);
  co_await ui::Delay(kLocalIpDelay);
  if (generation != local_ip_generation_ || !shell().localIpAddress) co_return;
  // Copied so that the worker thread runs the hook without touching the action.
  auto lookup = shell().localIpAddress;
  auto address = co_await ui::OnWorker([lookup] { return lookup(); });
  // Checked again because a newer call may have started during the lookup, and its result must not
  // be overwritten.
  if (generation != local_ip_generation_) co_return;
  localIp.setValue(address ? std::optional<std::string>(*address) : std::nullopt);
}

void SystemAction::updateLocalIpDebounced() {
  ui::debouncer().call(ui::FunctionTag::updateLocalIp, [this] { scope_.Spawn(updateLocalIp()); });
}

}  // namespace zelk::app
