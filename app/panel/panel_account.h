// The account panel's session for the rest of the process, around the one panel client: the
// ppanel twin, the session (sign-in, token, silent re-login), the subscription and user
// requests, the subscription profile sync and the account data the screens show. It runs the
// start-up resolution of the start gate, the session's background warm-up, the sign-in and
// its completion. What it needs of the window and the store comes through links, installed
// once the store exists. Main loop only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/common/async/async.h"
#include "app/panel/api_subscribe.h"
#include "app/panel/currency_symbol.h"
#include "app/panel/davive_http.h"
#include "app/panel/panel_data.h"
#include "app/panel/session_auth.h"
#include "app/panel/subscription_profile_sync.h"

namespace zelk::app {

struct PanelAccountLinks {
  // Deletes the subscription profile when there is one (true when one was deleted).
  std::function<ui::Task<ui::Result<bool>>()> deleteSubscriptionProfile;
  // Shows the sign-in page alone.
  std::function<void()> showLogin;
  std::function<bool()> foreground;
  SubscriptionSyncLinks sync;
};

class PanelAccount {
 public:
  PanelAccount(ApiService& api, ConfigService& config, SecurePreferences& secure, Preferences& prefs);
  ~PanelAccount();
  PanelAccount(const PanelAccount&) = delete;
  PanelAccount& operator=(const PanelAccount&) = delete;

  void setLinks(PanelAccountLinks links);

  ApiService& api() { return api_; }
  ConfigService& config() { return config_; }
  PanelSession& session() { return *session_; }
  PanelData& data() { return data_; }
  ApiSubscribe& subscribe() { return *subscribe_; }
  SubscriptionProfileSync& sync() { return *sync_; }
  bool signedIn() const { return api_.token() && !api_.token()->empty(); }
  int64_t nowMillis() const;

  // The start gate's resolution: the cached remote configuration, the API address, the token
  // and (when signed in) the cached account data; true when a token is stored. Starts the
  // warm-up without waiting for it.
  ui::Task<bool> resolveStart();
  // The resolution, started once for the process; later callers share its answer.
  ui::Future<bool> resolveStartOnce();
  // Without a token: the panel host probed afresh for the sign-in page. With one: the startup
  // signal, then a re-sign-in with the stored credentials that the first refreshes wait for.
  ui::Task<void> warmUpSessionInBackground();

  // The sign-in page's sign-in: the credentials as typed are stored encrypted for the silent
  // re-login; then the previous account's subscription profile goes, the user info is fetched
  // behind it and the login signal published. Fails with the text the page shows.
  ui::Task<ui::Result<void>> signIn(LoginInput input);
  // The e-mail and password of the last sign-in, as typed (empty when none).
  ui::Task<std::pair<std::string, std::string>> rememberedCredentials();
  // Stores them encrypted (a new account's, before its first sign-in).
  ui::Task<void> rememberCredentials(std::string email, std::string password);
  DaviveHttp& davive() { return davive_; }
  // The user info into the account data; a lost session returns to sign-in.
  ui::Task<ui::Result<void>> refreshUserInfo();
  CurrencySymbolState& currency() { return currency_; }
  // After the startup session (up to 10 s): the user info and, with `includeCurrency`, the
  // currency symbol beside it. Failures other than a lost session are dropped.
  ui::Task<void> refreshPanelDataSilently(bool includeCurrency = false);

 private:
  ApiService& api_;
  ConfigService& config_;
  SecurePreferences& secure_;
  PanelData data_;
  DaviveHttp davive_;
  CurrencySymbolState currency_;
  PanelAccountLinks links_;
  std::unique_ptr<PanelSession> session_;
  std::unique_ptr<ApiSubscribe> subscribe_;
  std::unique_ptr<SubscriptionProfileSync> sync_;
  std::optional<ui::Future<bool>> resolution_;
  ui::TaskScope scope_;  // last: background work ends first
};

}  // namespace zelk::app
