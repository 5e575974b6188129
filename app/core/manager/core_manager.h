// CoreManager: the one listener of the core's pushed events. It turns log lines, delay results,
// connection records, provider loads, geo updates and crashes into store updates, notices and
// core calls, and ties four pieces of state to the core: log streaming follows the openLogs
// setting (told again to a core connected anew, which also takes back the notice of the crash
// before it), changed kernel settings schedule updateConfig,
// and a switch of the current profile (or of the profile its setup state names) runs a full
// setup. It lives as long as the root screen: created with it (registered from then on),
// disposed with it. Main loop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/core/events/events.h"
#include "app/enum/enum.h"
#include "app/models/common.h"
#include "app/store/store.h"

namespace zelk::app {

class CoreController;

// What the manager takes from parts of the UI that the application wires in. Unset members
// fall back as documented.
struct CoreManagerLinks {
  // An in-app notice of the level. Unset: the nearest mounted status manager, else the global
  // state's notifier.
  std::function<void(const std::string&, MessageLevel)> showNotice;
  // Takes a notice of the text and level back. Unset: from where it went, the nearest mounted
  // status manager or the global state's notifier.
  std::function<void(const std::string&, MessageLevel)> dismissNotice;
  // Whether the application's life-cycle state is resumed (its window in front). Unset: the
  // window's focus as the store holds it.
  std::function<bool()> isResumed;
  // Hands a geo update on. Unset: the geo-resource action.
  std::function<void(GeoResource, bool updating, bool skipped, const std::optional<std::string>& error)>
      handleGeoUpdate;
  // Creates the updating action, which sweeps stale update marks. Unset: the store's one.
  std::function<void(ui::store::Container&)> startUpdatingAction;
};

class CoreManager : public CoreEventListener {
 public:
  static constexpr size_t kFlushCount = 100;
  static constexpr std::chrono::milliseconds kFlushDelay{300};
  static constexpr std::chrono::seconds kErrorNoticeWindow{3};
  static constexpr std::chrono::seconds kGroupRefreshQuiet{5};

  CoreManager(ui::store::Container& container, CoreEventManager& events, CoreManagerLinks links = {});
  ~CoreManager() override;
  CoreManager(const CoreManager&) = delete;
  CoreManager& operator=(const CoreManager&) = delete;

  // Ends the subscriptions, drops records not yet flushed and leaves the event hub; idempotent.
  void dispose();
  bool mounted() const { return mounted_; }

  void onLog(const Log& log) override;
  void onDelay(const Delay& delay) override;
  void onRequest(const TrackerInfo& request) override;
  void onLoaded(const std::string& providerName) override;
  void onCrash(const std::string& message) override;
  // Fails with "Invalid geo resource" for a type outside mmdb, asn, geoip/geo-ip, geosite/geo-site.
  void onGeoUpdate(const std::string& type, bool updating, bool skipped,
                   const std::optional<std::string>& error) override;

  size_t bufferedRequests() const { return request_buffer_.size(); }

 private:
  CoreController& core();
  // Where a notice went: the link, the nearest mounted status manager or the global notifier.
  enum class NoticeRoute { link, statusManager, global };
  struct ShownNotice {
    std::string text;
    NoticeRoute route;
  };
  NoticeRoute ShowNotice(const std::string& text, MessageLevel level);
  void DismissNotice(const ShownNotice& notice, MessageLevel level);
  void DeferFullSetup();
  void ScheduleRequestFlush();
  void FlushRequests();
  ui::Task<void> Loaded(std::string providerName);
  ui::Task<void> Crashed(std::string message);
  ui::Task<void> FullSetupAfterFrame();
  ui::Task<void> FollowLogSetting();

  ui::store::Container& container_;
  CoreEventManager& events_;
  CoreManagerLinks links_;
  bool mounted_ = true;
  std::vector<TrackerInfo> request_buffer_;
  ui::Timer flush_timer_;
  bool flush_pending_ = false;
  // A full setup waits for the next frame; requests made meanwhile are served by it.
  bool full_setup_deferred_ = false;
  std::optional<int64_t> full_setup_profile_;  // the profile the last full setup was asked for
  std::optional<bool> open_logs_;              // the setting's last value
  // What the core last answered for, none before the first answer, after a failed call or once
  // the core has connected anew.
  std::optional<bool> log_stream_;
  uint64_t core_connections_ = 0;  // how often the core status has turned connected
  // The notice of the last crash, taken back once a core is connected again: it would go on
  // saying the core is gone beside a status that says it is back.
  std::optional<ShownNotice> crash_notice_;
  bool log_calls_running_ = false;
  std::vector<ui::store::Subscription> subscriptions_;
  // The global debouncer and throttler outlive the manager: their calls hold this weakly.
  std::shared_ptr<CoreManager*> self_ = std::make_shared<CoreManager*>(this);
  ui::TaskScope scope_;  // last: waiting handlers end with the manager
};

// The geo resource a pushed type names, case ignored; none for any other text.
std::optional<GeoResource> geoResourceOfType(const std::string& type);

}  // namespace zelk::app
