// The parameter and reply records of the core's methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/common.h"
#include "app/models/patch_config.h"

namespace zelk::app {

struct InitParams {
  std::string homeDir;
  int64_t version = 0;
  bool operator==(const InitParams&) const = default;
  Json toJson() const;
};

struct SetupParams {
  StringMap selectedMap;
  std::string testUrl;
  bool operator==(const SetupParams&) const = default;
  Json toJson() const;
};

struct ChangeProxyParams {
  std::string groupName;
  std::string proxyName;
  bool operator==(const ChangeProxyParams&) const = default;
  Json toJson() const;
};

struct UpdateParams {
  Tun tun;
  int64_t mixedPort = 0;
  bool allowLan = false;
  FindProcessMode findProcessMode = FindProcessMode::always;
  Mode mode = Mode::rule;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = false;
  bool tcpConcurrent = false;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  std::string secret;  // the control server's, sent with its address
  bool unifiedDelay = false;
  std::vector<std::string> authentication;
  bool geoAutoUpdate = false;
  int64_t geoUpdateInterval = 24;
  bool operator==(const UpdateParams&) const = default;
  Json toJson() const;
  UpdateParams copyWithTun(Tun t) const {
    UpdateParams p = *this;
    p.tun = std::move(t);
    return p;
  }
};

struct Delay {
  std::string name;
  std::string url;
  std::optional<int64_t> value;
  bool operator==(const Delay&) const = default;
  static ui::Result<Delay> fromJson(const Json& j);
  Json toJson() const;
};

// The quota record of a subscription.
struct SubscriptionInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;
  bool operator==(const SubscriptionInfo&) const = default;
  Json toJson() const;
  // Keys "upload", "download", "total", "expire"; a missing one reads as 0.
  static ui::Result<SubscriptionInfo> fromJson(const Json& j);
  // The "subscription-userinfo" header: "upload=1; download=2; total=3; expire=4"; what is
  // absent or does not parse counts 0.
  static SubscriptionInfo formHString(const std::optional<std::string>& value);
};

// The core's capitalised form {"Upload", "Download", "Total", "Expire"}; none for none.
ui::Result<std::optional<SubscriptionInfo>> subscriptionInfoFormCore(const Json* j);

struct ExternalProvider {
  std::string name;
  std::string type;
  std::optional<std::string> path;
  int64_t count = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  std::string vehicleType;
  int64_t updateAt = 0;  // milliseconds since the epoch
  bool operator==(const ExternalProvider&) const = default;
  static ui::Result<ExternalProvider> fromJson(const Json& j);
  Json toJson() const;
};

struct ProxiesData {
  std::vector<std::pair<std::string, Json>> proxies;
  std::vector<std::string> all;
  bool operator==(const ProxiesData&) const = default;
  static ui::Result<ProxiesData> fromJson(const Json& j);
  Json toJson() const;
};

}  // namespace zelk::app
