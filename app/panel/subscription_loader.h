// The home page's subscription loader: on each new tick of the refresh signal (start-up,
// sign-in, payment, the network back) it fetches the subscription, records it with its
// status, and has the sync download, check, store and apply the subscription profile. While
// nothing could be shown yet (no stored subscription link and no proxy groups) it raises the
// loading overlay, which a 90 s safety timer takes down in any case. Loads do not overlap: a
// forced request during a load runs once after it. Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/panel/panel_account.h"

namespace zelk::app {

struct SubscriptionLoaderLinks {
  std::function<void(bool)> setLoading;
  // Whether a stored profile has a subscription link; whether the core shows no proxy groups.
  std::function<bool()> hasProfileWithUrl;
  std::function<bool()> groupsEmpty;
  // A failure to show (none clears it).
  std::function<void(std::optional<std::string>)> showFailure;
  // After each load that went through while signed in.
  std::function<void()> loaded;
  ui::Duration safetyLimit = std::chrono::seconds(90);
  ui::Duration runLimit = std::chrono::seconds(90);
};

class SubscriptionLoader {
 public:
  SubscriptionLoader(PanelAccount& account, SubscriptionLoaderLinks links);
  ~SubscriptionLoader();
  SubscriptionLoader(const SubscriptionLoader&) = delete;
  SubscriptionLoader& operator=(const SubscriptionLoader&) = delete;

  void handlePanelRefresh(const PanelRefreshSignal& signal);
  ui::Task<void> checkAndLoad(bool force);
  // An unforced load in the background.
  void start();
  bool checking() const { return checking_; }
  bool loaded() const { return loaded_; }

 private:
  ui::Task<ui::Result<void>> Run(bool force);
  void SetLoading(bool on);
  void Fail(std::string message);

  PanelAccount& account_;
  SubscriptionLoaderLinks links_;
  uint64_t signal_listener_ = 0;
  bool checking_ = false;
  bool loaded_ = false;
  bool pending_forced_ = false;
  uint64_t safety_generation_ = 0;
  ui::TaskScope scope_;  // last
};

}  // namespace zelk::app
