// What the remote configuration service and the update check need of the account panel
// client: its API base URL (normalised for a ppanel site, remembered in the secure
// preference "api_base_url"), a ppanel site configuration as the v2board common
// configuration, and the update information.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/http/http_client.h"
#include "app/panel/davive_adapters.h"
#include "app/prefs/secure_preferences.h"
#include "app/remoteconfig/config_service.h"

namespace zelk::app {

class PanelApi : public PanelClient {
 public:
  struct Options {
    // The current remote configuration (the service's), read at each call.
    std::function<const std::optional<RemoteConfig>&()> remoteConfig;
    // The built-in update location of the deployment (empty: none).
    std::string updateUrl;
  };
  PanelApi(SecurePreferences& secure, Options options);

  std::optional<std::string> apiBaseUrl() const override { return base_url_; }
  // Never fails; a non-empty URL is also stored for the next start.
  void updateBaseUrl(std::optional<std::string> url) override;
  ui::Json siteConfigDataToLegacyCommConfig(const ui::Json& data) const override {
    return davive::siteConfigDataToLegacyCommConfig(data);
  }

  // Where the update information is read when the remote configuration names none.
  const std::string& builtInUpdateLocation() const { return options_.updateUrl; }
  const std::optional<RemoteConfig>* remoteConfig() const {
    return options_.remoteConfig ? &options_.remoteConfig() : nullptr;
  }

 protected:
  // A remembered base URL made current again: not stored a second time.
  void setBaseUrlQuietly(std::string url) { base_url_ = std::move(url); }

 private:
  SecurePreferences& secure_;
  Options options_;
  std::optional<std::string> base_url_;
};

}  // namespace zelk::app
