/*
 * Turns the current profile into a configuration file on disk and gets the core to load it. A
 * request goes through applyProfile, which may skip it or join a waiting one, then _runSetup,
 * which queues it, and _setupConfig, which settles the profile and TUN privileges, has getProfile
 * build the YAML, writes it and calls the core. Two shared values decide whether work can be
 * skipped: setup_state_, the inputs of the last build, and the MD5 of the last configuration the
 * core accepted. Coroutines can outlive the action, so they check a weak copy of self_ before
 * touching members after an await.
 */
#include "app/actions/setup/setup_action.h"

#include <utility>

#include "app/actions/proxies/proxies_action.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/configcrypt/config_writer.h"
#include "app/core/controller/core_controller.h"
#include "app/prefs/preferences.h"
#include "app/prefs/secure_preferences.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/group_views.h"
#include "app/providers/remote_state.h"
#include "app/providers/setup_state.h"
#include "app/providers/shell_state.h"
#include "app/realprofile/script_step.h"
#include "app/state/global_state.h"
#include "app/state/user_agent.h"

namespace zelk::app {
namespace {

// A function-local static is constructed on first use, so links can be installed regardless of the
// initialisation order of other globals.
SetupActionLinks& InstalledSetupLinks() {
  static SetupActionLinks links;
  return links;
}

// An empty string counts as blank too: find_first_not_of finds nothing in it, just as in " \n".
bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

std::string ErrorWithTrace(const ui::Error& error) { return ui::compactError(error) + ", " + error.StackTrace(); }

}  // namespace

const ui::store::NotifierProvider<SetupAction> setupActionProvider{"setupActionProvider"};

// Replaces the whole set, so a member left unset here returns to its fallback even if an earlier
// call had set it.
void SetupAction::SetLinks(SetupActionLinks links) { InstalledSetupLinks() = std::move(links); }

// Also covers an action that was never built and so has no dispose handler to cancel the timer.
SetupAction::~SetupAction() { run_timer_.Cancel(); }

ui::Unit SetupAction::Build(ui::store::Ref& ref) {
  // The restart worker brings the proxy back through this action. Holders are released in
  // the reverse order of their creation, so the core action is still there for the reset.
  CoreAction& core = ref.notifier(coreActionProvider);
  // The core action is handed a plain pointer to this object, so the dispose handler below has to
  // clear it before the action goes.
  core.SetRecovery(this);
  ref.onDispose([&core, this] {
    core.SetRecovery(nullptr);
    run_timer_.Cancel();
    // Pending debounced calls would reach this action after it is gone.
    ui::debouncer().cancel(ui::FunctionTag::applyProfile);
    ui::debouncer().cancel(ui::FunctionTag::updateConfig);
  });
  return {};
}

// The links are consulted on each call rather than cached, so folders installed later take effect
// at the next use.
const AppPath& SetupAction::Paths() { return InstalledSetupLinks().paths ? InstalledSetupLinks().paths() : appPath(); }

ui::Task<ui::Result<SetupState>> SetupAction::SetupStateOf(std::optional<int64_t> profileId) {
  if (InstalledSetupLinks().setupState) return InstalledSetupLinks().setupState(ref().container(), profileId);
  return readySetupState(ref().container(), profileId);
}

bool SetupAction::Suspended() {
  if (InstalledSetupLinks().suspended) return InstalledSetupLinks().suspended(ref().container());
  return ref().read(suspendProvider);
}

// Reads the selections and the test URL from the store at the moment of the call, so callers build
// the parameters afresh right before each send.
SetupParams SetupAction::_setupParams() {
  SetupParams params;
  for (const auto& [group, proxy] : ref().read(selectedMapProvider)) params.selectedMap.emplace_back(group, proxy);
  params.testUrl = InstalledSetupLinks().effectiveTestUrl ? InstalledSetupLinks().effectiveTestUrl(ref().container())
                                                          : ref().read(effectiveTestUrlProvider);
  return params;
}

// ---- applying ----

ui::Task<bool> SetupAction::applyProfile(ApplyProfileOptions options) {
  // Expires together with self_ when the action is destroyed; after an await it is tested before
  // any member is used.
  const std::weak_ptr alive(self_);
  if (!options.force) {
    const bool needed = co_await needSetup();
    if (alive.expired()) co_return false;
    if (!needed) co_return true;
  }
  if (!ref().read(currentProfileIdProvider)) co_return false;
  // A queued apply reads the inputs only when it begins, so it serves every request made
  // while it waits: one change seen by several watchers reaches the core once. A request that
  // shows the loading indicator is not served by a silent one.
  if (!options.preloadInvoke && waiting_apply_ && (waiting_apply_->force || !options.force) &&
      (!waiting_apply_->silence || options.silence)) {
    // The conditions above let a stronger waiting apply serve a weaker request: a forced one
    // serves an unforced request, but not the reverse. The future is copied because begun clears
    // waiting_apply_ while this caller is still waiting.
    ui::Future<bool> joined = waiting_apply_->result;
    try {
      co_return co_await std::move(joined);
    } catch (const ui::BrokenPromise&) {
      co_return false;  // the action went away before the apply ended
    }
  }
  // Carries the outcome to requests that joined this one; each path below completes it, and if the
  // coroutine is dropped instead, joiners get BrokenPromise.
  ui::Completer<bool> done;
  std::shared_ptr<WaitingApply> waiting;
  // An apply with a preload is not published for joining, and it joins no other, because its extra
  // step belongs to its own caller.
  if (!options.preloadInvoke) {
    waiting = std::make_shared<WaitingApply>(WaitingApply{options.force, options.silence, done.future()});
    waiting_apply_ = waiting;
  }
  // Compares identity before clearing: a request this apply could not serve, such as a forced one
  // after an unforced one, may have put its own record in waiting_apply_ meanwhile.
  auto begun = [this, waiting] {
    if (waiting && waiting_apply_ == waiting) waiting_apply_.reset();
  };
  SetupTaskResult result = co_await _runSetup(options.force, std::move(options.preloadInvoke), options.silence, begun);
  if (alive.expired()) {
    done.Complete(false);
    co_return false;
  }
  begun();  // one that never began (the queue ended) is joined no more
  // _runSetup resolves a hand-off into completed or failed before it returns, so testing for
  // failed is enough here.
  const bool ok = result != SetupTaskResult::failed;
  done.Complete(ok);
  co_return ok;
}

void SetupAction::applyProfileDebounce(bool force) {
  ui::debouncer().call(ui::FunctionTag::applyProfile,
                       [this, force] { return applyProfile({.force = force, .silence = true}); });
}

// setup_state_ is what the last build recorded in _setupConfig; it is empty until a first build
// has got its inputs.
ui::Task<bool> SetupAction::needSetup() {
  const std::optional<int64_t> id = ref().read(currentProfileIdProvider);
  if (!id) co_return false;
  const std::weak_ptr alive(self_);
  ui::Result<SetupState> state = co_await SetupStateOf(id);
  if (alive.expired() || !state) co_return false;  // no new setup state to compare
  co_return state->needSetup(setup_state_);
}

// Wraps _setupConfig in the loading and queue layers and reduces their outcomes to one value: an
// exception, an error or an empty result all become failed. The hand-off to a core restart is
// carried out here, after the queued task has ended.
ui::Task<SetupAction::SetupTaskResult> SetupAction::_runSetup(bool force,
                                                              std::function<ui::Task<ui::Result<void>>()> preloadInvoke,
                                                              bool silence, std::function<void()> begun) {
  std::function<ui::Task<ui::Result<SetupTaskResult>>()> inner = [this, force, preloadInvoke,
                                                                  begun]() -> ui::Task<ui::Result<SetupTaskResult>> {
    // Must come before any input is read: from here on a new request needs its own apply, since
    // this one might miss its change.
    begun();
    // Passed down rather than run here, so that it happens only when the core really loaded a
    // configuration, not when _setupConfig stops at an "unchanged" shortcut.
    std::function<ui::Task<void>()> onApplied = [this]() -> ui::Task<void> {
      co_await ref().notifier(proxiesActionProvider).updateGroups();
      co_await ref().notifier(providersProvider).syncProviders();
    };
    ui::Result<SetupTaskResult> r = co_await _setupConfig(force, std::move(onApplied));
    // Completed includes the unchanged case, so the preload also runs when nothing was loaded; a
    // failure or a hand-off skips it.
    if (!r || *r != SetupTaskResult::completed) co_return r;
    if (preloadInvoke) {
      if (auto preloaded = co_await preloadInvoke(); !preloaded) co_return ui::Fail(preloaded.error());
    }
    co_return SetupTaskResult::completed;
  };
  std::optional<std::string> tag;
  if (!silence) tag = "proxies";
  auto queued = setup_queue_.run<std::optional<SetupTaskResult>>(
      [inner = std::move(inner), tag]() -> ui::Task<std::optional<SetupTaskResult>> {
        // The constant true is loadingRun's own silence flag; this method's silence only decides
        // whether a tag is passed.
        auto ran = co_await globalState().loadingRun<SetupTaskResult>(inner, tag, /*silence=*/true);
        if (!ran) co_return std::nullopt;
        co_return *ran;
      });
  const std::weak_ptr alive(self_);
  std::optional<SetupTaskResult> result;
  try {
    // If the queue ends or the task throws, result stays empty and the value_or at the end turns
    // that into failed.
    result = co_await std::move(queued);
  } catch (...) {
    ui::commonPrint().log("setup task ended early: " + ui::Error::FromCurrentException().Message(),
                          ui::PrintLevel::warning);
  }
  if (alive.expired()) co_return SetupTaskResult::failed;
  // Done outside the queue on purpose: a core restart can ask for a new apply through
  // reapplyProfile, and that apply needs the queue to be free.
  if (result == SetupTaskResult::handoffToCoreRestart) {
    ui::Result<bool> restarted = co_await _restartCoreAfterAuthorization();
    if (!restarted) {
      ui::commonPrint().log("restart after authorization failed: " + ErrorWithTrace(restarted.error()),
                            ui::PrintLevel::warning);
      co_return SetupTaskResult::failed;
    }
    co_return *restarted ? SetupTaskResult::completed : SetupTaskResult::failed;
  }
  co_return result.value_or(SetupTaskResult::failed);
}

ui::Task<ui::Result<void>> SetupAction::_ensureCoreInitialized() {
  return ref().notifier(coreActionProvider).ensureConnectedAndInitialized();
}

// Runs as one step of the setup queue. Completed means loaded or nothing to do, failed means there
// was no usable YAML, and other failures come back as errors. The order matters: privileges are
// settled before the build because they decide the TUN setting, and the file is written before the
// core is told to load it.
ui::Task<ui::Result<SetupAction::SetupTaskResult>> SetupAction::_setupConfig(
    bool force, std::function<ui::Task<void>()> onApplied) {
  // Checked again because the selection may have been cleared while this apply waited in the
  // queue.
  if (!ref().read(currentProfileIdProvider)) co_return SetupTaskResult::completed;
  if (auto ready = co_await _ensureCoreInitialized(); !ready) co_return ui::Fail(ready.error());
  CoreController& core = *ref().read(coreHandlerProvider);

  std::optional<Profile> profile = ref().read(currentProfileProvider);
  if (!profile) profile = recoverMissingProfile();
  if (profile && profile->id != kPanelSubscriptionProfileId && InstalledSetupLinks().checkAndUpdateAndCopy) {
    // A failed call is turned into its message, so the link receives transport errors and the
    // core's answers alike as text.
    ConfigValidator validator = [&core](std::string bytes) -> ui::Task<std::string> {
      ui::Result<std::string> checked = co_await core.validateConfigBytes(std::move(bytes));
      co_return checked ? *checked : checked.error().Message();
    };
    // Copied, so that replacing the links during a download cannot destroy the function that is
    // running.
    auto link = InstalledSetupLinks().checkAndUpdateAndCopy;
    auto updated = co_await globalState().safeRun<std::optional<Profile>>(
        [link, profile = *profile, validator]() { return link(profile, validator); });
    // Three layers are unwrapped: the run had no error, it gave a value, and the link returned a
    // profile. If one is missing the apply goes on with the stored profile, so a failed download
    // does not end it.
    if (updated && *updated && **updated) {
      profile = ***updated;
      ref().notifier(profilesProvider).put(*profile);
    }
  }
  const std::optional<int64_t> profileId =
      profile ? std::optional<int64_t>(profile->id) : ref().read(currentProfileIdProvider);
  ui::commonPrint().log("setup ===> " + (profile ? profile->realLabel() : std::to_string(profileId.value_or(0))));

  PatchVortaConfig patch = ref().read(patchVortaConfigProvider);
  // False means the privileges were just granted and need a new core process; nothing has been
  // built or written at this point.
  if (!co_await requestAdmin(patch.tun.enable)) co_return SetupTaskResult::handoffToCoreRestart;
  // Changes only the local copy: the user's TUN setting stays on in the store even when this build
  // goes without it.
  patch.tun.enable = _getEffectiveTunEnable(patch.tun.enable);

  SafeRunOptions buildOptions;
  buildOptions.title = "build profile";
  auto built = co_await globalState().safeRun<RealProfile>(
      [this, profileId, patch]() -> ui::Task<ui::Result<RealProfile>> {
        ui::Result<SetupState> state = co_await SetupStateOf(profileId);
        if (!state) co_return ui::Fail(state.error());
        // Recorded at build time as the baseline for needSetup; syncCoreTestUrl also does nothing
        // until it is set.
        setup_state_ = *state;
        co_return co_await getProfile(patch, *state);
      },
      std::move(buildOptions));
  if (!built) co_return ui::Fail(built.error());
  const std::optional<RealProfile>& record = *built;
  // Different inputs can still give the same configuration; an equal MD5 then spares the file
  // write and the reload.
  if (record && !force && globalState().lastConfigMd5 == record->md5) co_return SetupTaskResult::completed;
  // Returning before the write keeps the previous configuration file instead of replacing it with
  // an empty one.
  if (!record || IsBlank(record->yaml)) {
    ui::commonPrint().log("setup skip config persist: profile unavailable or empty yaml", ui::PrintLevel::debug);
    co_return SetupTaskResult::failed;
  }

  ui::Result<std::string> configPath = Paths().configFilePath();
  if (!configPath) co_return ui::Fail(configPath.error());
  if (auto written = co_await writeEncryptedConfigFile(*configPath, record->yaml); !written)
    co_return ui::Fail(written.error());
  if (profileId) {
    if (auto dirs = Paths().ensureProviderDirs(*profileId); !dirs) co_return ui::Fail(dirs.error());
  }
  if (!setup_state_) co_return ui::Fail(ui::Error::State("setup state is missing"));

  ui::Result<std::string> reply = co_await core.setupConfig(_setupParams());
  // Initialises and retries once. The parameters are rebuilt because selections may have changed
  // during the awaits; a second "not initialized" is reported as an error below.
  if (reply && *reply == "not initialized") {
    if (auto init = co_await ref().notifier(coreActionProvider).initCore(); !init) co_return ui::Fail(init.error());
    reply = co_await core.setupConfig(_setupParams());
  }
  if (!reply) co_return ui::Fail(reply.error());
  // An empty reply means success; any other text is the core's complaint.
  if (!reply->empty()) {
    if (!ref().read(initProvider) && IsConfigFileNotReadyReply(*reply)) {
      ui::commonPrint().log("配置文件尚未就绪（init 前静默）: " + *reply, ui::PrintLevel::warning);
      // lastConfigMd5 is left alone here, so a later apply of the same configuration is not
      // mistaken for one already loaded.
      co_return SetupTaskResult::completed;
    }
    co_return ui::Fail(ui::Error::State(*reply));
  }
  // Stored only once the core has accepted the file; set earlier, a rejected configuration would
  // be skipped as unchanged next time.
  globalState().lastConfigMd5 = record->md5;
  ref().notifier(checkIpNumProvider).add();
  co_await onApplied();
  co_return SetupTaskResult::completed;
}

// Layers the configuration in a fixed order: the core's raw version, the user's script, the
// landing proxy, then the patch and overrides in makeRealProfileTask. Without a profile id it
// returns a default RealProfile and no error.
ui::Task<ui::Result<RealProfile>> SetupAction::getProfile(PatchVortaConfig patch, SetupState state) {
  if (!state.profileId) co_return RealProfile{};
  const int64_t id = *state.profileId;
  const auto& package = globalState().packageInfo();
  std::optional<std::string> remoteUa;
  if (const std::optional<RemoteConfig>& remote = ref().read(remoteConfigProvider)) remoteUa = remote->subscribeUa;
  // The core downloads providers with it; the request layer's tag is not part of it.
  const std::string defaultUa = resolveSubscriptionUserAgent(package ? package->version : "", remoteUa, "");
  // Settings are copied before the first await, so a change made during the build cannot mix old
  // and new values.
  const NetworkProps network = ref().read(networkSettingProvider);
  const bool overrideDns = ref().read(overrideDnsProvider);

  ui::Result<Json> raw = co_await ref().read(coreHandlerProvider)->getConfig(id);
  if (!raw) co_return ui::Fail(raw.error());

  std::optional<std::string> script;
  if (state.overwriteType == OverwriteType::script && state.script) {
    ui::Result<std::string> home = Paths().homeDirPath();
    if (!home) co_return ui::Fail(home.error());
    ui::Result<std::optional<std::string>> text = state.script->content(*home);
    if (!text) co_return ui::Fail(text.error());
    script = std::move(*text);
  }
  PatchVortaConfig realPatch = patch;
  realPatch.tun = patch.tun.getRealTun(network.routeMode);
  Json config = std::move(*raw);
  if (script && !script->empty()) {
    // Evaluated before the landing proxy is injected, so proxies the script adds get their landing
    // counterpart too. The configuration is moved in, hence a script error ends the build.
    ui::Result<Json> evaluated = co_await handleEvaluate(*script, std::move(config));
    if (!evaluated) co_return ui::Fail(evaluated.error());
    config = std::move(*evaluated);
  }
  // Kept encrypted (its entries carry passwords).
  SecurePreferences& landingPrefs =
      InstalledSetupLinks().landingProxyPrefs ? *InstalledSetupLinks().landingProxyPrefs : securePreferences();
  if (std::optional<std::string> landing = co_await landingPrefs.getString(kLandingProxyKey)) {
    // Passed as a copy: when injection fails, config is still intact and the build continues
    // without the landing proxy.
    ui::Result<Json> injected = injectLandingProxy(config, *landing);
    if (injected) {
      config = std::move(*injected);
    } else {
      ui::commonPrint().log(
          "landing proxy inject error: " + ui::compactError(injected.error()) + "\n" + injected.error().StackTrace(),
          ui::PrintLevel::warning);
    }
  }
  ui::Result<std::string> profilesDir = Paths().profilesPath();
  if (!profilesDir) co_return ui::Fail(profilesDir.error());
  MakeRealProfileState input;
  input.profilesPath = *profilesDir;
  input.profileId = id;
  input.rawConfig = std::move(config);
  input.realPatchConfig = std::move(realPatch);
  input.overrideDns = overrideDns;
  input.appendSystemDns = network.appendSystemDns;
  // Custom profiles supply groups and rules, standard ones only extra rules; a script profile
  // passes neither, since its script has already changed config above.
  if (state.overwriteType == OverwriteType::custom) {
    input.proxyGroups = state.proxyGroups;
    input.rules = state.rules;
  }
  if (state.overwriteType == OverwriteType::standard) input.addedRules = state.addedRules;
  input.defaultUA = defaultUa;
  input.authentication = network.authentication.credentials();
  input.matchTarget = state.matchTarget;
  co_return co_await makeRealProfileTask(std::move(input));
}

// ---- privileges, recovery, test URL ----

ui::Task<bool> SetupAction::requestAdmin(bool enable) {
  // Returns whether the apply may go on, not whether TUN was granted; _getEffectiveTunEnable reads
  // that from the provider afterwards.
  auto& auth = ref().notifier(authorizedTunEnableProvider);
  if (!enable || auth.value() != TunAuthorizationState::none) co_return true;
  // Set before asking, so a second call while the question is open, or after a refusal, finds a
  // state other than none and does not ask again.
  auth.setValue(TunAuthorizationState::unauthorized);
  AuthorizeCode code = AuthorizeCode::error;
  const std::weak_ptr alive(self_);
  if (InstalledSetupLinks().authorizeCore) code = co_await InstalledSetupLinks().authorizeCore();
  if (alive.expired() || !mounted()) co_return true;
  switch (code) {
    // No new grant was needed, so the running core can be used as it is; success below requires a
    // restart instead.
    case AuthorizeCode::none:
      auth.setValue(TunAuthorizationState::authorized);
      co_return true;
    case AuthorizeCode::success:
      auth.setValue(TunAuthorizationState::authorized);
      co_return false;
    case AuthorizeCode::error:
      break;
  }
  co_return true;  // refused: the apply goes on with TUN off
}

bool SetupAction::_getEffectiveTunEnable(bool enable) {
  return enable && ref().read(authorizedTunEnableProvider) == TunAuthorizationState::authorized;
}

ui::Task<ui::Result<bool>> SetupAction::_restartCoreAfterAuthorization() {
  const std::weak_ptr alive(self_);
  ui::Result<bool> restarted = co_await ref().notifier(coreActionProvider).restartCore();
  // Back to none, so the next apply with TUN on asks again. Expiry is tested first because
  // mounted() itself needs a living action.
  if (!restarted && !alive.expired() && mounted())
    ref().notifier(authorizedTunEnableProvider).setValue(TunAuthorizationState::none);
  co_return restarted;
}

// Switches the selection to the first stored profile: with id 7 missing and profiles 3 and 5
// stored, 3 becomes current. It does not check that the current profile is really absent;
// _setupConfig calls it only after that lookup came back empty.
std::optional<Profile> SetupAction::recoverMissingProfile() {
  const std::optional<int64_t> id = ref().read(currentProfileIdProvider);
  const std::vector<Profile>& stored = ref().read(profilesProvider);
  if (!id || stored.empty()) return std::nullopt;
  // Copied before the selection changes, because stored refers to data held by the store.
  Profile first = stored.front();
  ui::commonPrint().log("profile " + std::to_string(*id) + " is missing, falling back to " + std::to_string(first.id),
                        ui::PrintLevel::warning);
  ref().notifier(currentProfileIdProvider).setValue(first.id);
  return first;
}

// Sends only the parameters, without a build or a file write, so it needs an initialised
// application and an earlier build. Failures are logged and not reported to the caller.
ui::Task<void> SetupAction::syncCoreTestUrl() {
  if (!ref().read(initProvider) || !setup_state_) co_return;
  const std::weak_ptr alive(self_);
  if (auto ready = co_await _ensureCoreInitialized(); !ready) {
    ui::commonPrint().log("syncCoreTestUrl: " + ui::compactError(ready.error()), coreFailureLogLevel(ready.error()));
    co_return;
  }
  if (alive.expired()) co_return;
  ui::Result<std::string> reply = co_await ref().read(coreHandlerProvider)->setupConfig(_setupParams());
  if (!reply) {
    ui::commonPrint().log("syncCoreTestUrl: " + ui::compactError(reply.error()), coreFailureLogLevel(reply.error()));
  } else if (!reply->empty()) {
    ui::commonPrint().log("syncCoreTestUrl: " + *reply, ui::PrintLevel::warning);
  }
}

}  // namespace zelk::app
