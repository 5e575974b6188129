// CoreAction: the link state of the core process as the UI shows it. It connects the core at
// start-up, makes sure it is connected and initialised before a configuration is applied,
// initialises it, and restarts it through one restart worker that then brings the proxy back
// to where it was (the profile applied again, or the proxy started again: also one that ran
// when its core crashed). Main loop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/async/async.h"
#include "app/core/lifecycle/lifecycle.h"
#include "app/enum/enum.h"
#include "app/store/store.h"

namespace zelk::app {

// The core process's life cycle as the action drives it: the typed controller's in the
// application; tests drive a scripted one.
class CoreLifecycleControl {
 public:
  virtual ~CoreLifecycleControl() = default;
  virtual DesktopCoreLifecycle::Outcome start() = 0;
  virtual DesktopCoreLifecycle::Outcome restart() = 0;
  // The core process started and its transport connected.
  virtual bool isConnected() const = 0;
};

// How a restart brings the proxy back; the setup action installs itself.
class ProxyRecovery {
 public:
  virtual ~ProxyRecovery() = default;
  virtual ui::Task<bool> reapplyProfile() = 0;            // a forced apply
  virtual ui::Task<ui::Result<bool>> restartProxy() = 0;  // an initialising start
  // The proxy ran when its core process ended unasked, and nothing was asked of it since.
  virtual bool resumesAfterCrash() const = 0;
  // An apply runs or waits: a core connected from inside one must not wait for another.
  virtual bool applying() const = 0;
};

// What the action takes from parts that the application wires in. Unset members fall back as
// documented.
struct CoreActionLinks {
  // Unset: the life cycle of the controller that the store's core handler gives.
  std::function<CoreLifecycleControl&(ui::store::Container&)> lifecycle;
  // Unset: updateGroups of the proxies action.
  std::function<ui::Task<void>(ui::store::Container&, int maxAttempts)> updateGroups;
  // Unset: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class CoreAction : public ui::store::Notifier<ui::Unit> {
 public:
  // Automatic core starts are at most one per this interval.
  static constexpr std::chrono::microseconds kAutoStartInterval{4'000'000};

  // Process-wide links, installed once by the application (tests install their own).
  static void SetLinks(CoreActionLinks links);

  ui::Unit Build(ui::store::Ref& ref) override;

  void SetRecovery(ProxyRecovery* recovery) { recovery_ = recovery; }

  // Start-up connection; a failure ends as `disconnected` with a notice and is not passed on.
  // A new core process after one that had a profile applied (it crashed) gets the profile
  // again, and the proxy if it ran then.
  ui::Task<void> connectCore();
  // Returns when the core is connected and initialised; concurrent callers run one at a time.
  ui::Task<ui::Result<void>> ensureConnectedAndInitialized();
  // Initialises the core, or reloads the groups when it already is.
  ui::Task<ui::Result<void>> initCore();
  // True when it carried out an automatic restart with start.
  ui::Task<ui::Result<bool>> tryStartCore();
  // Every call during a restart shares the one worker and its result.
  ui::Future<ui::Result<bool>> restartCore(bool start = false);
  // Asks the core process to end itself at once.
  ui::Task<ui::Result<void>> crash();

  DesktopCoreLifecycle::Outcome startLifecycle();
  DesktopCoreLifecycle::Outcome restartLifecycle();

  int64_t restartCount() const { return restart_count_; }
  bool restartRunning() const { return restart_task_.has_value(); }

 private:
  ui::Task<ui::Result<bool>> _applyLifecycleResult(CoreLifecycleResult result, bool statusFirst);
  ui::Task<ui::Result<bool>> _runRestartWorker();
  ui::Task<ui::Result<bool>> RestartPasses();
  ui::Task<ui::Result<void>> EnsureBody();
  ui::Task<void> RestoreAfterCrash();
  void SetStatus(CoreStatus status);
  CoreLifecycleControl& lifecycle();
  std::chrono::steady_clock::time_point Now() const;

  ProxyRecovery* recovery_ = nullptr;
  bool initialised_fresh_core_ = false;                         // the last initCore initialised a new core process
  std::unique_ptr<CoreLifecycleControl> controller_lifecycle_;  // when no link gives one
  std::optional<ui::Future<ui::Unit>> ensure_task_;
  int64_t restart_count_ = 0;
  std::optional<ui::Future<ui::Result<bool>>> restart_task_;
  bool restart_with_start_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_auto_start_;
  // A caller's coroutine may resume a connect or an ensure after the action ended (the store
  // went while it awaited the core process or its answer): each holds this weakly and stops
  // where it finds it gone.
  std::shared_ptr<CoreAction*> self_ = std::make_shared<CoreAction*>(this);
  ui::TaskScope scope_;  // last: the restart worker ends with the action
};

extern const ui::store::NotifierProvider<CoreAction> coreActionProvider;

}  // namespace zelk::app
