// SetupAction: makes the core process run the user's current profile and owns the running
// state of the proxy. An apply builds the kernel configuration from the current profile, the
// user's kernel settings and the profile's overrides, writes it encrypted and has the core load
// it; applies run one at a time. Start and stop switch the core's listeners, show the new state
// at once and roll it back when the core refuses; a newer request supersedes an older one,
// whose remaining steps are dropped. Main loop only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/actions/setup/serial_task_scheduler.h"
#include "app/common/async/async.h"
#include "app/core/actions/core_action.h"
#include "app/enum/enum.h"
#include "app/models/core.h"
#include "app/models/derived/setup_state.h"
#include "app/models/patch_config.h"
#include "app/models/profile.h"
#include "app/paths/app_path.h"
#include "app/prefs/secure_preferences.h"
#include "app/profile/profile_files.h"
#include "app/realprofile/real_profile.h"
#include "app/store/store.h"

namespace zelk::app {

// What the action takes from parts of the UI that the application wires in. Unset members fall
// back as documented.
struct SetupActionLinks {
  // Asks for the core's TUN privileges. Unset: nobody can grant them, as a refused grant.
  std::function<ui::Future<AuthorizeCode>()> authorizeCore;
  // Downloads a profile whose file is missing. Unset: the stored file is used as it is.
  std::function<ui::Task<ui::Result<std::optional<Profile>>>(Profile, ConfigValidator)> checkAndUpdateAndCopy;
  // The build inputs of a profile. Unset: the store's setup state of the profile, once ready.
  std::function<ui::Task<ui::Result<SetupState>>(ui::store::Container&, std::optional<int64_t>)> setupState;
  // The test URL in force. Unset: the store's effective one (the user's, the remote one or the
  // default).
  std::function<std::string(ui::store::Container&)> effectiveTestUrl;
  // Whether the current network suspends the proxy. Unset: the derived suspension.
  std::function<bool(ui::store::Container&)> suspended;
  // The application's folders. Unset: appPath().
  std::function<const AppPath&()> paths;
  // Where the chain proxy list is kept. Unset: the process's encrypted preferences.
  SecurePreferences* landingProxyPrefs = nullptr;
};

struct ApplyProfileOptions {
  bool force = false;    // skips both "unchanged" shortcuts
  bool silence = false;  // no loading indicator
  // Runs inside the queued apply, right after it completed; its failure fails the apply.
  std::function<ui::Task<ui::Result<void>>()> preloadInvoke;
};

class SetupAction : public ui::store::Notifier<ui::Unit>, public ProxyRecovery {
 public:
  static constexpr const char* kLandingProxyKey = "landing_proxy";
  static constexpr int64_t kPanelSubscriptionProfileId = 999999;
  static constexpr std::chrono::seconds kRefreshPeriod{1};
  static constexpr std::chrono::seconds kLowPowerRefreshPeriod{5};

  // Process-wide links, installed once by the application (tests install their own).
  static void SetLinks(SetupActionLinks links);

  SetupAction() = default;
  ~SetupAction() override;
  ui::Unit Build(ui::store::Ref& ref) override;

  // ---- applying the current profile ----
  // True when applied or nothing had to be done; false when it failed or there is no profile.
  // A request without a preload made while an apply waits in the queue (forced, or this one
  // not forced) is served by that apply, which reads the inputs when it begins.
  ui::Task<bool> applyProfile(ApplyProfileOptions options = {});
  // applyProfile (silent) through the shared debouncer; the latest call within 600 ms wins.
  void applyProfileDebounce(bool force = false);
  // Whether the current profile's build inputs differ from those of the last build.
  ui::Task<bool> needSetup();
  // False: stop, the core process is being restarted with new privileges.
  ui::Task<bool> requestAdmin(bool enable);
  // Pushes the selections and the test URL to a running core.
  ui::Task<void> syncCoreTestUrl();
  std::optional<Profile> recoverMissingProfile();
  ui::Task<ui::Result<RealProfile>> getProfile(PatchVortaConfig patch, SetupState state);
  // The inputs of the last build of this run.
  const std::optional<SetupState>& lastSetupState() const { return setup_state_; }

  // ---- running state ----
  // Starts or stops the proxy: true unless the start failed.
  ui::Task<ui::Result<bool>> setRunning(bool start, bool initialize = false);
  ui::Task<ui::Result<bool>> updateStatus(bool start) { return setRunning(start); }
  ui::Task<ui::Result<void>> handleStop();
  // Marks the proxy stopped without a core call.
  void markStopped() { _setLocalRunning(false); }
  // The core process ended unasked: the proxy is stopped, and if it ran, the next core that
  // connects runs it again, unless a start or stop is asked for first.
  void markCrashed() {
    resume_after_crash_ = resume_after_crash_ || start_time_.has_value();
    markStopped();
  }
  void setLowPowerUpdateMode(bool lowPower);
  void resumeRunningUpdates();
  // Asks for a public-address check when no address is shown and no check is running.
  void tryCheckIp();
  void resetCoreTraffic();
  // Sends the current kernel settings to the running core.
  ui::Task<void> updateConfig();
  void updateConfigDebounce();
  // Resets per-profile state and applies the profile with force.
  ui::Task<bool> fullSetup();
  void changeMode(Mode mode);
  // The start-up decision: start the proxy, or only apply the profile.
  ui::Task<void> initStatus();

  bool lowPowerMode() const { return low_power_mode_; }
  const std::optional<std::chrono::system_clock::time_point>& startTime() const { return start_time_; }

  // ProxyRecovery: what a core restart does afterwards.
  ui::Task<bool> reapplyProfile() override { return applyProfile({.force = true}); }
  ui::Task<ui::Result<bool>> restartProxy() override { return setRunning(true, true); }
  bool resumesAfterCrash() const override { return resume_after_crash_; }
  bool applying() const override { return setup_queue_.busy(); }

 private:
  enum class SetupTaskResult { completed, failed, handoffToCoreRestart };
  struct RunRequest {
    bool start = false;
    bool initialize = false;
    std::optional<std::chrono::system_clock::time_point> previousStartTime;
  };
  using RunRequestPtr = std::shared_ptr<const RunRequest>;
  // An apply queued behind another that has not begun yet.
  struct WaitingApply {
    bool force = false;
    bool silence = false;  // a silent apply shows no loading indicator
    ui::Future<bool> result;
  };

  SetupParams _setupParams();
  // `begun` is called when the queued apply begins to read its inputs.
  ui::Task<SetupTaskResult> _runSetup(bool force, std::function<ui::Task<ui::Result<void>>()> preloadInvoke,
                                      bool silence, std::function<void()> begun);
  ui::Task<ui::Result<SetupTaskResult>> _setupConfig(bool force, std::function<ui::Task<void>()> onApplied);
  ui::Task<ui::Result<void>> _ensureCoreInitialized();
  ui::Task<ui::Result<bool>> _restartCoreAfterAuthorization();
  bool _getEffectiveTunEnable(bool enable);
  ui::Task<ui::Result<SetupState>> SetupStateOf(std::optional<int64_t> profileId);
  const AppPath& Paths();
  bool Suspended();

  bool IsCurrent(const RunRequestPtr& request) const { return run_request_ == request; }
  ui::Task<ui::Result<bool>> _start(RunRequestPtr request);
  ui::Task<ui::Result<bool>> _stop(RunRequestPtr request);
  ui::Task<ui::Result<void>> _handleStart(RunRequestPtr request);
  void _rollbackRunning(const RunRequestPtr& request);
  void _setLocalRunning(bool running);
  void _updateRunTime();
  void _refreshRunningState();
  void StartRunTimer();

  std::optional<SetupState> setup_state_;
  std::shared_ptr<WaitingApply> waiting_apply_;
  RunRequestPtr run_request_;
  std::optional<std::chrono::system_clock::time_point> start_time_;
  bool resume_after_crash_ = false;  // see markCrashed
  bool low_power_mode_ = false;
  ui::Timer run_timer_;  // periodic: every tick arms the next
  ui::SerialTaskScheduler setup_queue_;
  ui::SerialTaskScheduler run_queue_;
  // A caller's coroutine may resume an operation of this action after the action ended (the
  // store went while the operation awaited the core or a queued step): each such operation
  // holds this weakly and stops where it finds it gone.
  std::shared_ptr<SetupAction*> self_ = std::make_shared<SetupAction*>(this);
  ui::TaskScope scope_;  // last: queued work ends with the action
};

extern const ui::store::NotifierProvider<SetupAction> setupActionProvider;

// Adds, for every proxy of the configuration, one that reaches the active landing server of the
// document through it, and points the groups at those. The configuration unchanged when the
// document names no usable landing server; a malformed document fails.
ui::Result<Json> injectLandingProxy(Json config, const std::string& document);

// Whether a setupConfig reply only says that the configuration file is not there yet, which is
// no failure before the application is initialised.
bool IsConfigFileNotReadyReply(const std::string& reply);

}  // namespace zelk::app
