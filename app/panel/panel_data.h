// The signed-in account as the screens see it: the user and subscription records (kept
// encrypted in the secure preferences, so they come back at the next start before the panel
// answers), and the refresh signal that tells the home page's loader to fetch the
// subscription again (each publication a new tick, even for the same kind). Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/panel/panel_records.h"
#include "app/prefs/secure_preferences.h"

namespace zelk::app {

enum class PanelRefreshKind { login, payment, startup, networkRestored };

struct PanelRefreshSignal {
  PanelRefreshKind kind = PanelRefreshKind::login;
  int64_t tick = 0;
  bool operator==(const PanelRefreshSignal&) const = default;
};

// Valid while the subscription has a plan that has not expired; otherwise the reason.
struct PanelSubscriptionStatus {
  bool valid = false;
  std::optional<std::string> message;
  bool operator==(const PanelSubscriptionStatus&) const = default;
};
PanelSubscriptionStatus subscriptionStatusFromInfo(const SubscribeInfo& info, int64_t nowMillis);

class PanelData {
 public:
  static constexpr const char* kUserKey = "cached_user_info";
  static constexpr const char* kSubscribeKey = "cached_subscribe_info";

  explicit PanelData(SecurePreferences& secure) : secure_(secure) {}

  const std::optional<UserInfo>& userInfo() const { return user_; }
  const std::optional<SubscribeInfo>& subscribeInfo() const { return subscribe_; }
  const PanelRefreshSignal& signal() const { return signal_; }
  const std::optional<PanelSubscriptionStatus>& status() const { return status_; }

  // Publishes the record at once; the encrypted copy is written behind it.
  void updateUserInfo(UserInfo info);
  void updateSubscribeInfo(SubscribeInfo info, int64_t nowMillis);
  // The cached copies, when this run has none yet; a damaged copy is dropped.
  ui::Task<void> restoreUserInfoFromCache();
  ui::Task<void> restoreSubscribeInfoFromCache(int64_t nowMillis);
  // Forgets the account (records, status and their cached copies); the signal keeps its tick.
  ui::Task<void> clear();

  void notify(PanelRefreshKind kind);

  // Called after every change of the records or the status; the id unlistens.
  uint64_t listen(std::function<void()> fn);
  uint64_t listenSignal(std::function<void(const PanelRefreshSignal&)> fn);
  void unlisten(uint64_t id);

 private:
  void Changed();

  SecurePreferences& secure_;
  std::optional<UserInfo> user_;
  std::optional<SubscribeInfo> subscribe_;
  std::optional<PanelSubscriptionStatus> status_;
  PanelRefreshSignal signal_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> listeners_;
  std::map<uint64_t, std::function<void(const PanelRefreshSignal&)>> signal_listeners_;
  ui::TaskScope scope_;
};

}  // namespace zelk::app
