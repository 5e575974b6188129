#include "app/core/manager/core_manager.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "app/actions/profiles/geo_resource_action.h"
#include "app/actions/profiles/updating_action.h"
#include "app/actions/proxies/proxies_action.h"
#include "app/actions/setup/setup_action.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/common/schedule/throttler.h"
#include "app/common/utils/sensitive.h"
#include "app/core/controller/core_controller.h"
#include "app/core/rpc/rpc.h"
#include "app/l10n/l10n.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/core_lists.h"
#include "app/providers/setup_state.h"
#include "app/providers/shell_triggers.h"
#include "app/providers/update_params.h"
#include "app/state/global_state.h"
#include "app/status/status_manager.h"

namespace zelk::app {

namespace {

// The profile of a setup state; none while there is none.
std::optional<int64_t> ProfileIdOf(const std::optional<SetupState>& state) {
  return state ? state->profileId : std::nullopt;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Error lines that only say the profile has not been written yet: they reach the log list but
// are no news to the user. The line is read before masking too, which takes file names such
// as config.yaml for host names.
bool IsQuietError(const std::string& text) {
  const std::string t = Lower(text);
  if (Has(t, "configuration file") && Has(t, "is empty")) return true;
  return Has(t, "stat ") && Has(t, "no such file") && (Has(t, "config.yaml") || Has(t, ".config/pardus"));
}

}  // namespace

std::optional<GeoResource> geoResourceOfType(const std::string& type) {
  const std::string t = Lower(type);
  if (t == "mmdb") return GeoResource::MMDB;
  if (t == "asn") return GeoResource::ASN;
  if (t == "geo-ip" || t == "geoip") return GeoResource::GEOIP;
  if (t == "geo-site" || t == "geosite") return GeoResource::GEOSITE;
  return std::nullopt;
}

CoreManager::CoreManager(ui::store::Container& container, CoreEventManager& events, CoreManagerLinks links)
    : container_(container), events_(events), links_(std::move(links)) {
  events_.addListener(this);
  // Read once, so that stale update marks are swept from the start.
  if (links_.startUpdatingAction) {
    links_.startUpdatingAction(container_);
  } else {
    (void)container_.notifier(updatingActionProvider);
  }
  // Another current profile is set up once: its setup state turns up after the id (none while
  // it loads), and the full setup asked for by the id already waits for that state.
  subscriptions_.push_back(container_.listen(currentSetupStateProvider, [this](const auto* prev, const auto& next) {
    const std::optional<int64_t> id = ProfileIdOf(next);
    if (!prev || ProfileIdOf(*prev) == id || !id || id == full_setup_profile_) return;
    full_setup_profile_ = id;
    DeferFullSetup();
  }));
  subscriptions_.push_back(container_.listen(currentProfileIdProvider, [this](const auto* prev, const auto& next) {
    if (!prev || *prev == next) return;
    full_setup_profile_ = next;
    DeferFullSetup();
  }));
  subscriptions_.push_back(container_.listen(updateParamsProvider, [this](const auto* prev, const auto& next) {
    if (prev && *prev != next) container_.notifier(setupActionProvider).updateConfigDebounce();
  }));
  subscriptions_.push_back(container_.listen(
      appSettingProvider,
      [this](const AppSettingProps*, const AppSettingProps& next) {
        if (open_logs_ == next.openLogs) return;
        open_logs_ = next.openLogs;
        if (!log_calls_running_) scope_.Spawn(FollowLogSetting());
      },
      /*fire_immediately=*/true));
  // A core connected anew (restarted, or started after a crash) may be a new process, whose log
  // stream is off whatever the last one was told: it is told the setting again. The notice of a
  // crash before it is news no more.
  subscriptions_.push_back(
      container_.listen(coreStatusProvider, [this](const CoreStatus* prev, const CoreStatus& next) {
        if (next != CoreStatus::connected || (prev && *prev == CoreStatus::connected)) return;
        if (crash_notice_) DismissNotice(*std::exchange(crash_notice_, std::nullopt), MessageLevel::error);
        ++core_connections_;
        log_stream_.reset();
        if (!log_calls_running_) scope_.Spawn(FollowLogSetting());
      }));
}

CoreManager::~CoreManager() { dispose(); }

void CoreManager::dispose() {
  if (!mounted_) return;
  mounted_ = false;
  subscriptions_.clear();
  flush_timer_.Cancel();
  flush_pending_ = false;
  request_buffer_.clear();
  events_.removeListener(this);
}

CoreController& CoreManager::core() { return *container_.read(coreHandlerProvider); }

CoreManager::NoticeRoute CoreManager::ShowNotice(const std::string& text, MessageLevel level) {
  if (links_.showNotice) {
    links_.showNotice(text, level);
    return NoticeRoute::link;
  }
  if (showNotifier(text, level)) return NoticeRoute::statusManager;
  globalState().showNotifier(text);
  return NoticeRoute::global;
}

void CoreManager::DismissNotice(const ShownNotice& notice, MessageLevel level) {
  if (links_.dismissNotice) {
    links_.dismissNotice(notice.text, level);
  } else if (notice.route == NoticeRoute::global) {
    globalState().dismissNotifier(notice.text);
  } else {
    dismissNotifier(notice.text, level);
  }
}

void CoreManager::DeferFullSetup() {
  if (full_setup_deferred_) return;
  full_setup_deferred_ = true;
  scope_.Spawn(FullSetupAfterFrame());
}

ui::Task<void> CoreManager::FollowLogSetting() {
  // The core runs each call on a strand of its own, so a stopLog and a startLog sent together
  // may run in either order and leave the stream off under a setting that is on: one call at
  // a time, each after the answer to the one before, until the last one sent is the setting.
  log_calls_running_ = true;
  while (mounted_ && open_logs_ && log_stream_ != open_logs_) {
    const bool on = *open_logs_;
    const uint64_t connection = core_connections_;
    auto done = co_await (on ? core().startLog() : core().stopLog());
    // The core connected anew while the call was out: the answer may be the old process's.
    if (connection != core_connections_) continue;
    if (!done) {
      // The stream's state is unknown: the next change of the setting sends its call anew.
      log_stream_.reset();
      ui::commonPrint().log(std::string(on ? "startLog" : "stopLog") + ": " + done.error().Text(),
                            coreFailureLogLevel(done.error()));
      if (open_logs_ == on) break;
      continue;
    }
    log_stream_ = on;
  }
  log_calls_running_ = false;
}

ui::Task<void> CoreManager::FullSetupAfterFrame() {
  co_await ui::Delay(std::chrono::milliseconds(0));  // the change may come in the middle of a build
  full_setup_deferred_ = false;
  if (!mounted_) co_return;
  co_await container_.notifier(setupActionProvider).fullSetup();
}

// ---- Events -------------------------------------------------------------------------------

void CoreManager::onLog(const Log& log) {
  container_.notifier(logsProvider).addLog(log);  // masks the payload as it stores it
  if (log.logLevel != LogLevel::error) return;
  std::string masked = ui::filterSensitiveDomains(log.payload);
  if (IsQuietError(masked) || IsQuietError(log.payload)) return;
  // Leading edge only: lines inside the window show nothing, later or deferred.
  ui::throttler().call(
      ui::FunctionTag::coreErrorNotifier, [this, masked] { ShowNotice(masked, MessageLevel::error); },
      kErrorNoticeWindow, /*fire=*/true);
}

void CoreManager::onDelay(const Delay& delay) {
  container_.notifier(proxiesActionProvider).setDelay(delay);
  ui::debouncer().call(
      ui::FunctionTag::updateDelay,
      [self = std::weak_ptr(self_)] {
        if (auto m = self.lock()) (*m)->container_.notifier(proxiesActionProvider).updateGroupsDebounce();
      },
      kGroupRefreshQuiet);
}

void CoreManager::onRequest(const TrackerInfo& request) {
  request_buffer_.push_back(request);
  ScheduleRequestFlush();
}

void CoreManager::ScheduleRequestFlush() {
  if (request_buffer_.size() < kFlushCount) {
    if (flush_pending_) return;  // the running wait is not restarted by new records
    flush_pending_ = true;
    flush_timer_ = ui::Timer(kFlushDelay, [this] {
      flush_pending_ = false;
      FlushRequests();
    });
    return;
  }
  flush_timer_.Cancel();
  flush_pending_ = false;
  FlushRequests();
}

void CoreManager::FlushRequests() {
  if (request_buffer_.empty() || !mounted_) return;
  std::vector<TrackerInfo> batch;
  batch.swap(request_buffer_);
  container_.notifier(requestsProvider).addRequests(std::move(batch));
}

void CoreManager::onLoaded(const std::string& providerName) { scope_.Spawn(Loaded(providerName)); }

ui::Task<void> CoreManager::Loaded(std::string providerName) {
  auto provider = co_await core().getExternalProvider(providerName);
  if (!mounted_) co_return;
  container_.notifier(providersProvider).setProvider(provider ? std::move(*provider) : std::nullopt);
  ui::debouncer().call(
      ui::FunctionTag::loadedProvider,
      [self = std::weak_ptr(self_)] {
        auto m = self.lock();
        if (m && (*m)->mounted_) (*m)->container_.notifier(proxiesActionProvider).updateGroupsDebounce();
      },
      kGroupRefreshQuiet);
}

void CoreManager::onCrash(const std::string& message) { scope_.Spawn(Crashed(message)); }

ui::Task<void> CoreManager::Crashed(std::string message) {
  if (container_.read(coreStatusProvider) != CoreStatus::connected) co_return;
  container_.notifier(coreStatusProvider).setValue(CoreStatus::disconnected);
  container_.notifier(setupActionProvider).markCrashed();
  const bool resumed = links_.isResumed ? links_.isResumed() : container_.read(desktopWindowFocusedProvider);
  if (mounted_ && resumed) crash_notice_ = ShownNotice{message, ShowNotice(message, MessageLevel::error)};
  CoreController& controller = core();
  // Both steps run whatever the other gave; their failures change nothing here.
  try {
    (void)co_await controller.stopListener();
  } catch (...) {
  }
  try {
    (void)co_await controller.stop();
  } catch (...) {
  }
}

void CoreManager::onGeoUpdate(const std::string& type, bool updating, bool skipped,
                              const std::optional<std::string>& error) {
  auto resource = geoResourceOfType(type);
  if (!resource) throw std::invalid_argument("Invalid geo resource");
  if (updating) globalState().showNotifier(AppLocalizations::of().geoUpdating(Name(*resource)));
  if (links_.handleGeoUpdate) {
    links_.handleGeoUpdate(*resource, updating, skipped, error);
  } else {
    container_.notifier(geoResourceActionProvider).handleCoreUpdate(*resource, updating, skipped, error);
  }
}

}  // namespace zelk::app
