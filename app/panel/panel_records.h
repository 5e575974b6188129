// The signed-in user's subscription and account as both panel kinds report them (ppanel
// replies are reshaped into the v2board keys first). Panel JSON is loose, so the readers
// coerce instead of failing; the only strict field is a "subscribe_url" that is not a text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/common/error/error.h"

namespace zelk::app {

// Integers, truncated numbers, decimal or "0x" hexadecimal texts; none otherwise.
std::optional<int64_t> panelJsonInt(const ui::Json& value);

struct SubscriptionPlan {
  int64_t id = 0;  // 0: no plan
  std::string name;
  std::optional<int64_t> monthPrice;

  static SubscriptionPlan fromJson(const ui::Json& object);
  // id 0 and the "Unknown plan" text of the current language.
  static SubscriptionPlan empty();
  ui::Json toJson() const;
  bool operator==(const SubscriptionPlan&) const = default;
};

struct SubscribeInfo {
  std::optional<int64_t> expiredAt;  // Unix seconds or milliseconds; none: never expires
  int64_t u = 0;
  int64_t d = 0;
  int64_t transferEnable = 0;  // bytes per period; 0 or less: no quota
  SubscriptionPlan plan;
  std::optional<std::string> subscribeUrl;
  std::optional<int64_t> resetDay;
  std::optional<int64_t> deviceLimit;
  std::optional<int64_t> aliveIp;
  bool allowNewPeriod = false;

  // Fails only on a "subscribe_url" that is neither a text nor null.
  static ui::Result<SubscribeInfo> fromJson(const ui::Json& object);
  static SubscribeInfo empty();
  // The cached form, read back by fromJson into an equal record.
  ui::Json toJson() const;

  int64_t remainingTraffic() const { return transferEnable - u - d; }
  bool isTrafficExhausted() const { return transferEnable >= 1 && u + d >= transferEnable; }
  bool isLowOrExhaustedTraffic() const;
  bool isExpired(int64_t nowMillis) const;
  // (u + d) / quota in percent, not clamped; 0 without a quota.
  double usagePercentage() const {
    return transferEnable == 0 ? 0.0 : static_cast<double>(u + d) / static_cast<double>(transferEnable) * 100.0;
  }
  bool operator==(const SubscribeInfo&) const = default;
};

struct SubscribeResponse {
  SubscribeInfo data;
  static ui::Result<SubscribeResponse> fromJson(const ui::Json& object);
  bool operator==(const SubscribeResponse&) const = default;
};

struct UserInfo {
  std::string email;
  std::string uuid;
  int64_t balance = 0;            // hundredths of the panel's currency
  int64_t commissionBalance = 0;  // the same

  static UserInfo fromJson(const ui::Json& object);
  ui::Json toJson() const;
  // "UserInfo(email: ..., uuid: ..., balance: ..., commissionBalance: ...)"
  std::string toString() const {
    return "UserInfo(email: " + email + ", uuid: " + uuid + ", balance: " + std::to_string(balance) +
           ", commissionBalance: " + std::to_string(commissionBalance) + ")";
  }
  bool operator==(const UserInfo&) const = default;
};

struct UserInfoResponse {
  UserInfo data;
  static UserInfoResponse fromJson(const ui::Json& object);
  bool operator==(const UserInfoResponse&) const = default;
};

// The user's e-mail in a panel user object, also among its sign-in methods.
std::string resolveUserEmailFromPanelJson(const ui::Json& object);

}  // namespace zelk::app
