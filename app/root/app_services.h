// The UI's network services for the rest of the process: the HTTP requests, the account
// panel's client, session and action, the embedded fallback proxy, the remote configuration service and
// the profile documents (downloads checked by the core, stored encrypted). They are made
// before the state store; once it exists, requests follow the local proxy and the kernel
// settings' User-Agent. Main loop only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/deployment/deployment.h"
#include "app/http/proxy_rule.h"
#include "app/http/request.h"
#include "app/panel/api_service.h"
#include "app/panel/app_update_lookup.h"
#include "app/panel/embedded_proxy_service.h"
#include "app/panel/panel_account.h"
#include "app/panel/panel_action.h"
#include "app/profile/profile_files.h"
#include "app/remoteconfig/config_service.h"
#include "app/store/store.h"

namespace zelk::app {

// What the proxy rule of the UI's requests reads of the store: the proxy running (and not
// suspended on this network), its mixed port and credentials, the certificate setting.
ProxyRuleState ReadProxyRuleState(ui::store::Container& container);

class AppServices {
 public:
  struct Options {
    DeploymentSettings deployment;
    std::string homeDir;                      // the core's data directory
    std::string profilesDir;                  // where the profile documents live
    std::function<std::string()> appVersion;  // read at each use: known once the bootstrap ran
  };

  AppServices(CoreController& core, Preferences& prefs, SecurePreferences& secure, Options options);
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  // From now on requests read the store: the local proxy's state and the kernel settings.
  void AttachStore(ui::store::Container& container);

  Request& request() { return request_; }
  ConfigService& configService() { return *service_; }
  ApiService& panel() { return panel_; }
  PanelAccount& panelAccount() { return *account_; }
  PanelAction& panelAction() { return *panel_action_; }
  AppUpdateLookup& updateLookup() { return update_lookup_; }
  ProfileFiles& profileFiles() { return *files_; }
  // The remote configuration's subscription User-Agent, when one is loaded.
  std::optional<std::string> remoteSubscriptionUa() const;

  // Installs the links of the panel action that reach the window and the download flow.
  void SetPanelWindowLinks(std::function<void()> showWindow, decltype(PanelActionLinks::discoverDialog) discoverDialog,
                           decltype(PanelActionLinks::runDownloadFlow) runDownloadFlow);

 private:
  std::string AppVersion() const;

  Options options_;
  SecurePreferences& secure_;
  ui::store::Container* container_ = nullptr;
  Request request_;
  ApiService panel_;
  AppUpdateLookup update_lookup_;
  EmbeddedProxyService embedded_;
  std::unique_ptr<ConfigService> service_;
  std::unique_ptr<ProfileFiles> files_;
  std::unique_ptr<PanelAccount> account_;
  std::unique_ptr<PanelAction> panel_action_;
};

}  // namespace zelk::app
