/*
 * Signs in to either panel kind and keeps the token both in the API client and in the encrypted
 * preferences. A sign-in passes through local checks, one request, the judging of the reply, the
 * saving of the token and the preparation for the subscription requests. The silent re-login takes
 * the same path with the stored credentials, and callers that arrive while it runs share its
 * result. Plain flags guard against re-entry, which works because the coroutines share one loop
 * and give way to each other only at a co_await.
 */
#include "app/panel/session_auth.h"

#include <optional>
#include <string_view>

#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using Kind = PanelTransportError::Kind;

constexpr const char* kTokenKey = "auth_token";
constexpr const char* kLastRefreshKey = "last_token_refresh_at";

// "auth_data", else "token", else "access_token", as text.
std::string TokenOf(const Json& data) {
  // Null and empty values move on to the next key, so {"auth_data":"","token":"t"} gives "t".
  for (const char* key : {"auth_data", "token", "access_token"}) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) continue;
    std::string t = it->is_string() ? it->get<std::string>() : it->dump();
    if (!t.empty()) return t;
  }
  return "";
}

// The reply of either panel kind's sign-in: the "data" object that carries the token.
ui::Result<Json> JudgeLoginReply(const PanelResponse& reply) {
  const auto& l10n = AppLocalizations::of();
  if (ui::Trim(reply.body).empty()) return ui::Fail(ui::Error::State(l10n.loginFailedEmptyData()));
  if (!reply.data.is_object()) {
    return ui::Fail(ui::Error::State(l10n.loginFailedFormatError() + "（" + std::to_string(reply.statusCode) + "）"));
  }
  auto data = reply.data.find("data");
  // A token decides before any message does; the panel's message is read only when "data" carries
  // no token.
  if (data != reply.data.end() && data->is_object() && !TokenOf(*data).empty()) return *data;
  if (auto message = apiErrorFromBody(reply.data)) return ui::Fail(ui::Error::State(*message));
  return ui::Fail(ui::Error::State(l10n.loginFailedRetry()));
}

// State errors already hold the text for the page and pass unchanged. Timeouts and connection
// errors get texts of their own, and the rest goes to handleError.
ui::Error LoginFailure(const ui::Error& error) {
  const auto& l10n = AppLocalizations::of();
  if (error.Kind() == ui::ErrorKind::kState) return error;
  if (const auto* t = error.As<PanelTransportError>()) {
    switch (t->kind()) {
      case Kind::connectionTimeout:
      case Kind::sendTimeout:
      case Kind::receiveTimeout:
        return ui::Error::State(l10n.networkConnectionTimeout());
      case Kind::connectionError:
        return ui::Error::State(l10n.cannotConnectToServer());
      default:
        break;
    }
  }
  return handleError(error, l10n.loginFailed());
}

void Warn(const std::string& what, const ui::Error& error) {
  ui::commonPrint().log(what + error.Text() + "\n" + error.StackTrace(), ui::PrintLevel::warning);
}

// The word at `at`, in any case of its ASCII letters.
bool WordAt(std::string_view text, size_t at, std::string_view lowerWord) {
  // The subtraction cannot wrap as long as `at` is not past the end, which the loop bound and
  // PastSpace both ensure.
  if (text.size() - at < lowerWord.size()) return false;
  for (size_t i = 0; i < lowerWord.size(); ++i) {
    const char c = text[at + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerWord[i]) return false;
  }
  return true;
}

// After white space at `at` (one character or more), the index past it; none without any.
std::optional<size_t> PastSpace(std::string_view text, size_t at) {
  size_t i = at;
  while (i < text.size() && ui::IsAsciiSpace(text[i])) ++i;
  if (i == at) return std::nullopt;
  return i;
}

// "token expired" or "token is expired", in any case and with any white space between.
bool MentionsExpiredToken(std::string_view text) {
  // Written as a loop so that stack use does not grow with the text. Adding 5, the length of
  // "token", on the left keeps a text shorter than that from wrapping the bound.
  for (size_t at = 0; at + 5 <= text.size(); ++at) {
    if (!WordAt(text, at, "token")) continue;
    auto next = PastSpace(text, at + 5);
    if (!next) continue;
    if (WordAt(text, *next, "expired")) return true;
    // Just one "is" may stand between the words. A mismatch gives up this start only: in "token
    // token expired" the second "token" still matches.
    if (!WordAt(text, *next, "is")) continue;
    next = PastSpace(text, *next + 2);
    if (next && WordAt(text, *next, "expired")) return true;
  }
  return false;
}

}  // namespace

// Judges by the text alone, so an error already turned into a message can be passed too. The marks
// are matched anywhere and in exact case, and a 403 counts as a lost session just like a 401.
bool isSessionInvalidApiError(const ui::Error& error) {
  const std::string text = error.Text();
  static constexpr const char* kMarks[] = {"未登录",       "登陆已过期",  "登录已过期",     "Unauthenticated",
                                           "Unauthorized", "status: 401", "HTTP 401",       "statusCode: 401",
                                           "status: 403",  "HTTP 403",    "statusCode: 403"};
  for (const char* mark : kMarks) {
    if (text.find(mark) != std::string::npos) return true;
  }
  const auto& l10n = AppLocalizations::of();
  for (const std::string& own : {l10n.loginStatusExpired(), l10n.notLoggedInCannotGetUserInfo(),
                                 l10n.notLoggedInCannotGetSubscribe(), l10n.notLoggedInCannotGetAuth()}) {
    // An empty text is found in every string, so without this test an empty translation would make
    // every error look like a lost session.
    if (!own.empty() && text.find(own) != std::string::npos) return true;
  }
  return MentionsExpiredToken(text);
}

PanelSession::PanelSession(ApiService& api, SecurePreferences& secure, Preferences& prefs, PanelSessionLinks links)
    : api_(api), secure_(secure), prefs_(prefs), links_(std::move(links)) {}

ui::Task<ui::Result<Json>> PanelSession::login(LoginInput input) {
  const auto& l10n = AppLocalizations::of();
  input.email = ui::Trim(input.email);
  input.password = ui::Trim(input.password);
  if (input.email.empty()) co_return ui::Fail(ui::Error::State(l10n.pleaseInputEmail()));
  if (input.password.empty()) co_return ui::Fail(ui::Error::State(l10n.pleaseInputPassword()));
  // Counts bytes after trimming, not characters: two Chinese characters in UTF-8 are six bytes and
  // pass.
  if (input.password.size() < 6) co_return ui::Fail(ui::Error::State(l10n.passwordTooShort()));
  if (auto* config = api_.hooks().config) co_await config->ensureOssConfigLoaded();
  auto data = co_await LoginRequest(std::move(input));
  if (!data) co_return ui::Fail(LoginFailure(data.error()));
  // Reached only with a non-empty token, so a failed sign-in leaves the earlier token in place.
  co_await saveToken(TokenOf(*data));
  // For the next 90 seconds an unforced refresh answers true without a request. The silent
  // re-login sets this too, as it comes through here.
  explicit_login_until_ = Now() + kExplicitLoginWindow;
  co_await prepareSubscribeSession();
  co_return std::move(*data);
}

ui::Task<ui::Result<Json>> PanelSession::LoginRequest(LoginInput input) {
  PanelRequest request;
  request.method = "POST";
  // Takes every status, so that the body of a refusal reaches JudgeLoginReply and the panel's own
  // message can be shown.
  request.acceptStatus = [](int64_t) { return true; };
  request.extras["allowRetry"] = true;
  request.interactive = true;
  if (api_.isDavive()) {
    Json body{{"identifier", input.email}, {"email", input.email}, {"password", input.password}};
    if (!input.cfToken.empty()) body["cf_token"] = input.cfToken;
    if (!input.captchaId.empty()) {
      body["captcha_id"] = input.captchaId;
      // Here the answer goes out only beside an id, and under two keys; the form branch sends each
      // non-empty field by itself.
      if (!input.captcha.empty()) {
        body["captcha"] = input.captcha;
        body["captcha_code"] = input.captcha;
      }
    }
    request.path = "auth/login";
    request.body = std::move(body);
  } else {
    std::vector<std::pair<std::string, std::string>> form{{"email", input.email}, {"password", input.password}};
    if (!input.cfToken.empty()) form.emplace_back("cf_token", input.cfToken);
    if (!input.captchaId.empty()) form.emplace_back("captcha_id", input.captchaId);
    if (!input.captcha.empty()) form.emplace_back("captcha", input.captcha);
    request.path = "/passport/auth/login";
    request.form = std::move(form);
  }
  auto reply = co_await api_.send(std::move(request));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  co_return JudgeLoginReply(*reply);
}

// The client gets its copy first, so requests can use the token while the write is still pending.
// The write's result is not looked at, so the sign-in goes on either way.
ui::Task<void> PanelSession::saveToken(std::string token) {
  api_.setToken(token);
  (void)co_await secure_.setString(kTokenKey, std::move(token));
}

ui::Task<void> PanelSession::loadSavedToken() {
  auto token = co_await secure_.getString(kTokenKey);
  // A failed read or an empty value leaves the client's token as it was.
  if (token && !token->empty()) api_.setToken(std::move(*token));
}

// The caches and the token in memory go before the storage is awaited, so other work on the loop
// no longer finds the old token during that wait.
ui::Task<void> PanelSession::clearSavedToken() {
  if (api_.hooks().clearDaviveCaches) api_.hooks().clearDaviveCaches();
  api_.setToken(std::nullopt);
  (void)co_await secure_.remove(kTokenKey);
}

// The first caller starts the work and later ones await the same future, so a later caller's
// `force` has no effect on the run in progress. The future is dropped once it is done, and the
// next call starts afresh.
ui::Task<bool> PanelSession::refreshTokenOnAppStartup(bool force) {
  if (startup_refresh_) co_return co_await *startup_refresh_;
  auto running = scope_.Start(RefreshImpl(force));
  startup_refresh_ = running;
  bool result = co_await running;
  startup_refresh_.reset();
  co_return result;
}

// True means that the session counts as fresh, whether through a new sign-in or because none was
// due.
ui::Task<bool> PanelSession::RefreshImpl(bool force) {
  if (!force && explicit_login_until_ && Now() < *explicit_login_until_) co_return true;
  // Without a token there is no session to renew; stored credentials alone do not sign anyone in.
  if (!api_.token() || api_.token()->empty()) co_return false;
  if (api_.apiBaseUrl().value_or("").empty()) co_return false;
  if (auto* config = api_.hooks().config) co_await config->ensureOssConfigLoaded();
  std::string email = ui::Trim((co_await secure_.getString("email")).value_or(""));
  std::string password = ui::Trim((co_await secure_.getString("password")).value_or(""));
  if (email.empty() || password.empty()) co_return false;
  int64_t now =
      links_.nowMillis
          ? links_.nowMillis()
          : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // With the last renewal at 1,000,000 ms, calls before 2,800,000 ms return true without a
  // request. A missing time reads as 0 and does not hold anything back.
  if (!force) {
    int64_t last = prefs_.getInt(kLastRefreshKey).value_or(0);
    if (last > 0 && now - last < kSilentRefreshSpacingMs) co_return true;
  }
  // Has to stay set for the whole login call, because prepareSubscribeSession reads it as the last
  // step of login.
  silent_login_ = true;
  auto signedIn = co_await login(LoginInput{email, password, "", "", ""});
  silent_login_ = false;
  // The time is stored only after a success, so a failed attempt does not hold back the next one.
  // It is the time taken before the request.
  if (!signedIn) co_return false;
  (void)co_await prefs_.setInt(kLastRefreshKey, now);
  co_return true;
}

// The wait ends with the refresh or with the timeout, and the result is dropped, so the caller
// goes on in either case.
ui::Task<void> PanelSession::awaitStartupSessionReady(ui::Duration timeout) {
  if (!startup_refresh_) co_return;
  (void)co_await ui::WithTimeout(*startup_refresh_, timeout);
}

ui::Task<void> PanelSession::prepareSubscribeSession() {
  ConfigService* config = api_.hooks().config;
  // A check already running is awaited first, so that the state read below includes its findings
  // and a second check is not started needlessly.
  if (config) co_await config->awaitAvailabilityCheckIfInFlight();
  // The silent re-login's own sign-in would only wait for itself here.
  if (!silent_login_) co_await awaitStartupSessionReady(links_.startupWait);
  if (config) {
    const auto& current = config->current();
    bool due = !current || ui::Trim(current->subscribeUa).empty() || api_.apiBaseUrl().value_or("").empty() ||
               !config->isHostReady();
    // Runs as a task of its own, so the limit bounds this wait and a slow host cannot hold up the
    // sign-in without end.
    if (due) (void)co_await ui::WithTimeout(scope_.Start(config->checkAvailability()), links_.availabilityLimit);
    // Fetched only while nothing is cached; after a failure the cache stays empty and the next
    // preparation tries again.
    if (api_.isDavive() && !config->cachedSiteData() && links_.loadDaviveSiteData) {
      if (auto site = co_await links_.loadDaviveSiteData()) config->cacheDaviveSiteData(std::move(*site));
    }
  }
}

// The flag is set before the first co_await, so several requests refused at once lead to one
// clearing and one sign-in page. In the background nothing is touched, the token included, and a
// later call in the foreground does the work.
ui::Task<void> PanelSession::navigateToLoginAfterSessionExpired() {
  if (returning_ || (links_.foreground && !links_.foreground())) co_return;
  returning_ = true;
  co_await clearLocalPanelSession();
  co_await clearSubscriptionProfile();
  // Shown last, when the token is gone and both cleanups have been tried.
  if (links_.showLogin) links_.showLogin();
  returning_ = false;
}

// The token goes first and regardless of the account cleanup, whose failure is only logged.
ui::Task<void> PanelSession::clearLocalPanelSession() {
  co_await clearSavedToken();
  if (!links_.clearAccountState) co_return;
  auto cleared = co_await links_.clearAccountState();
  if (!cleared) Warn("clearLocalPanelSession provider cleanup failed: ", cleared.error());
}

// A failure is logged and does not stop the return to the sign-in page; false, when there was no
// profile, stays silent.
ui::Task<void> PanelSession::clearSubscriptionProfile() {
  if (!links_.deleteSubscriptionProfile) co_return;
  auto deleted = co_await links_.deleteSubscriptionProfile();
  if (!deleted) {
    Warn("clearSubscriptionProfile failed: ", deleted.error());
  } else if (*deleted) {
    ui::commonPrint().log("已清除订阅配置文件");
  }
}

}  // namespace zelk::app
