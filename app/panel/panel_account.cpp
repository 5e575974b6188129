/*
 * Ties one account's session, subscription, stored data and currency symbol together and runs them
 * from start to sign-in. resolveStart restores the saved state in a fixed order and answers
 * whether someone is signed in; the slower network work then runs on scope_ without holding that
 * answer back. signIn and the refreshes update data_, which also tells its listeners about a start
 * or a login. Because a user can sign out during a wait, the background paths ask signedIn() again
 * after their longer waits.
 */
#include "app/panel/panel_account.h"

#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/withdraw_config.h"
#include "app/state/global_state.h"

namespace zelk::app {

// The callbacks capture this, so the object must stay at one address for as long as they can be
// called.
PanelAccount::PanelAccount(ApiService& api, ConfigService& config, SecurePreferences& secure, Preferences& prefs)
    : api_(api),
      config_(config),
      secure_(secure),
      data_(secure),
      davive_(api),
      currency_(prefs, CurrencySymbolState::Links{
                           .signedIn = [this] { return signedIn(); },
                           .fetchWithdrawConfig = [this] { return fetchWithdrawConfig(api_, davive_); }}) {
  api_.hooks().clearDaviveCaches = [this] { davive_.clearCaches(); };
  PanelSessionLinks links;
  links.clearAccountState = [this]() -> ui::Task<ui::Result<void>> {
    co_await data_.clear();
    co_await currency_.clear();
    co_return ui::Result<void>{};
  };
  // These callbacks look into links_ when called, not now, so setLinks may follow later. Until
  // then a profile deletion reports false, showLogin does nothing and the app counts as in the
  // foreground.
  links.deleteSubscriptionProfile = [this]() -> ui::Task<ui::Result<bool>> {
    if (!links_.deleteSubscriptionProfile) co_return false;
    co_return co_await links_.deleteSubscriptionProfile();
  };
  links.showLogin = [this] {
    if (links_.showLogin) links_.showLogin();
  };
  links.foreground = [this] { return !links_.foreground || links_.foreground(); };
  links.loadDaviveSiteData = [this]() -> ui::Task<std::optional<ui::Json>> {
    auto site = co_await davive_.loadSiteConfigForWithdraw();
    co_return site ? std::optional<ui::Json>(std::move(*site)) : std::nullopt;
  };
  // The order of these three matters: subscribe_ is given the session, and sync_ is given both.
  session_ = std::make_unique<PanelSession>(api_, secure_, prefs, std::move(links));
  subscribe_ = std::make_unique<ApiSubscribe>(api_, *session_, davive_);
  sync_ = std::make_unique<SubscriptionProfileSync>(api_, *session_, *subscribe_, davive_, SubscriptionSyncLinks{});
}

// The hook captured this, and api_ belongs to someone else; left in place, it could call into a
// destroyed object.
PanelAccount::~PanelAccount() { api_.hooks().clearDaviveCaches = nullptr; }

void PanelAccount::setLinks(PanelAccountLinks links) {
  links_ = std::move(links);
  // The sync takes its links when it is built and so has to be built again; the session's
  // callbacks find the new links_ by themselves.
  sync_ = std::make_unique<SubscriptionProfileSync>(api_, *session_, *subscribe_, davive_, links_.sync);
}

// Wall-clock time, because it is used with a cache that may stem from an earlier run, where a
// steady clock's value would mean nothing.
int64_t PanelAccount::nowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ui::Task<bool> PanelAccount::resolveStart() {
  bool signedIn = false;
  try {
    // The migration comes before the saved address and token are loaded, and both of those come
    // before signedIn() is asked.
    co_await secure_.migrateLegacyPlaintext();
    globalState().uaTag = "";
    (void)co_await config_.loadCachedRemoteConfig();
    co_await api_.loadSavedApiBaseUrl();
    co_await session_->loadSavedToken();
    signedIn = this->signedIn();
    if (signedIn) {
      co_await data_.restoreUserInfoFromCache();
      co_await data_.restoreSubscribeInfoFromCache(nowMillis());
    }
    co_await currency_.restoreFromCache();
  } catch (...) {
    ui::commonPrint().log("start gate: " + ui::Error::FromCurrentException().Text(), ui::PrintLevel::warning);
    // A throw after the token was loaded, for example while a cache is restored, also makes the
    // start answer signed out. The warm-up below is started either way.
    signedIn = false;
  }
  scope_.Spawn(warmUpSessionInBackground());
  co_return signedIn;
}

ui::Future<bool> PanelAccount::resolveStartOnce() {
  // The first caller starts the work and later callers share its future, so the restore runs once
  // per account object.
  if (!resolution_) resolution_ = scope_.Start(resolveStart());
  return *resolution_;
}

ui::Task<void> PanelAccount::warmUpSessionInBackground() {
  if (!signedIn()) {
    (void)co_await config_.checkAvailability(/*forceRefresh=*/true);
    co_return;
  }
  data_.notify(PanelRefreshKind::startup);
  scope_.Spawn(config_.ensureOssConfigLoaded());
  auto available = scope_.Start(config_.checkAvailability());
  // With a saved address the token refresh runs beside the availability check. Without one this
  // stays empty, and the refresh waits until the check has succeeded.
  std::optional<ui::Future<bool>> relogin;
  if (!ui::Trim(api_.apiBaseUrl().value_or("")).empty())
    relogin = scope_.Start(session_->refreshTokenOnAppStartup(true));
  bool ready = co_await available;
  // One more attempt after 800 ms; a second failure is final for this warm-up.
  if (!ready) {
    co_await ui::Delay(std::chrono::milliseconds(800));
    if (!signedIn()) co_return;
    ready = co_await config_.checkAvailability();
  }
  if (!signedIn()) co_return;
  if (relogin) {
    (void)co_await *relogin;
  } else if (ready) {
    (void)co_await session_->refreshTokenOnAppStartup(true);
  }
}

ui::Task<ui::Result<void>> PanelAccount::signIn(LoginInput input) {
  // A saved address goes straight to the login; only without one must the availability check
  // succeed first.
  if (ui::Trim(api_.apiBaseUrl().value_or("")).empty() && !co_await config_.checkAvailability()) {
    co_return ui::Fail(ui::Error::State(AppLocalizations::of().cannotConnectApiHost()));
  }
  // Copied before input is moved into the login, since both are stored afterwards, and only if the
  // login succeeded.
  const std::string email = input.email, password = input.password;
  auto signedIn = co_await session_->login(std::move(input));
  if (!signedIn) co_return ui::Fail(std::move(signedIn.error()));
  (void)co_await secure_.setString("email", email);
  (void)co_await secure_.setString("password", password);
  co_await session_->clearSubscriptionProfile();
  // The account is passed as a parameter, not captured: a coroutine keeps its parameters, but the
  // lambda object and its captures are gone once this statement ends. Sign-in does not wait for
  // this task.
  scope_.Spawn([](PanelAccount* self) -> ui::Task<void> {
    auto fetched = co_await ui::WithTimeout(self->scope_.Start(self->refreshUserInfo()), std::chrono::seconds(12));
    // An empty outer value is the 12-second time-out, an empty inner one a failed fetch. Both are
    // only logged, and the currency refresh still follows.
    if (!fetched || !*fetched) {
      ui::commonPrint().log(
          "panel login prefetch failed: " + (fetched ? (*fetched).error().Text() : std::string("time-out")),
          ui::PrintLevel::warning);
    }
    co_await self->currency_.refresh(/*force=*/true);
  }(this));
  data_.notify(PanelRefreshKind::login);
  co_return ui::Result<void>{};
}

ui::Task<std::pair<std::string, std::string>> PanelAccount::rememberedCredentials() {
  auto email = co_await secure_.getString("email");
  auto password = co_await secure_.getString("password");
  // A value that was never stored comes back as an empty text.
  co_return std::pair{email.value_or(""), password.value_or("")};
}

ui::Task<void> PanelAccount::rememberCredentials(std::string email, std::string password) {
  (void)co_await secure_.setString("email", std::move(email));
  (void)co_await secure_.setString("password", std::move(password));
}

ui::Task<ui::Result<void>> PanelAccount::refreshUserInfo() {
  auto user = co_await subscribe_->fetchUserInfo();
  if (!user) {
    // Only an invalid session leads to the login page; the caller receives the error in either
    // case.
    if (isSessionInvalidApiError(user.error())) co_await session_->navigateToLoginAfterSessionExpired();
    co_return ui::Fail(std::move(user.error()));
  }
  data_.updateUserInfo(std::move(user->data));
  co_return ui::Result<void>{};
}

ui::Task<void> PanelAccount::refreshPanelDataSilently(bool includeCurrency) {
  // The token comes back with the start gate's resolution.
  (void)co_await resolveStartOnce();
  if (!signedIn()) co_return;
  co_await session_->awaitStartupSessionReady(std::chrono::seconds(10));
  // Asked again because the wait above can last up to 10 seconds.
  if (!signedIn()) co_return;
  std::optional<ui::Future<ui::Unit>> currency;
  if (includeCurrency) {
    // Runs beside the user-info request and is awaited at the end, so the whole refresh takes
    // about as long as the slower of the two.
    currency = scope_.Start([](CurrencySymbolState& state) -> ui::Task<ui::Unit> {
      co_await state.refresh();
      co_return ui::Unit{};
    }(currency_));
  }
  (void)co_await refreshUserInfo();
  if (currency) (void)co_await *currency;
}

}  // namespace zelk::app
