// Subscription usage figures from a server's "subscription-userinfo" header.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::adapter::provider {

struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// "upload=1; download=2; total=10; expire=": pairs separated by ";", case and blanks
// ignored; an unreadable value is logged and skipped. Never fails.
SubscriptionInfo NewSubscriptionInfo(std::string_view text);

void to_json(nlohmann::ordered_json& j, const SubscriptionInfo& s);

}  // namespace zelk::adapter::provider
