// The panel session: signing in to either panel kind, the token in memory and encrypted in the
// preferences ("auth_token"), the silent re-login with the remembered credentials at start-up
// and when the network returns, and the end of a session the panel no longer accepts (local
// account state and the subscription profile cleared, back to the sign-in page). The token is
// a secret: it is never logged. Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"
#include "app/prefs/preferences.h"

namespace zelk::app {

// Whether the failure means that the panel no longer knows the session.
bool isSessionInvalidApiError(const ui::Error& error);

struct LoginInput {
  std::string email;
  std::string password;
  std::string captcha;    // the picture captcha's answer
  std::string captchaId;  // the picture captcha's id
  std::string cfToken;    // the Turnstile token
};

struct PanelSessionLinks {
  // Forgets the account state the screens hold (currency, user and subscription records,
  // notices, refresh throttle) and re-arms the dashboard's pop-ups.
  std::function<ui::Task<ui::Result<void>>()> clearAccountState;
  // Deletes the subscription profile when there is one (true when one was deleted).
  std::function<ui::Task<ui::Result<bool>>()> deleteSubscriptionProfile;
  // Shows "/login" alone on the navigation stack.
  std::function<void()> showLogin;
  // Whether the window is in the foreground (unknown counts as yes).
  std::function<bool()> foreground;
  // The ppanel site configuration, for the session's preparation (none on any failure).
  std::function<ui::Task<std::optional<ui::Json>>()> loadDaviveSiteData;
  std::function<ui::TimePoint()> now;
  std::function<int64_t()> nowMillis;
  ui::Duration startupWait = std::chrono::seconds(8);
  ui::Duration availabilityLimit = std::chrono::seconds(20);
};

class PanelSession {
 public:
  static constexpr ui::Duration kExplicitLoginWindow = std::chrono::seconds(90);
  static constexpr int64_t kSilentRefreshSpacingMs = 1800 * 1000;

  PanelSession(ApiService& api, SecurePreferences& secure, Preferences& prefs, PanelSessionLinks links);

  // The reply's "data" object; fails with the text the sign-in page shows.
  ui::Task<ui::Result<ui::Json>> login(LoginInput input);
  ui::Task<void> saveToken(std::string token);
  ui::Task<void> loadSavedToken();
  ui::Task<void> clearSavedToken();
  // Signs in again with the remembered credentials; never fails (false when it did not).
  ui::Task<bool> refreshTokenOnAppStartup(bool force);
  ui::Task<void> awaitStartupSessionReady(ui::Duration timeout = std::chrono::seconds(12));
  // Host, start-up session and (ppanel) site data ready for the subscription requests.
  ui::Task<void> prepareSubscribeSession();

  ui::Task<void> navigateToLoginAfterSessionExpired();
  ui::Task<void> clearLocalPanelSession();
  ui::Task<void> clearSubscriptionProfile();

  bool returningToLogin() const { return returning_; }

 private:
  ui::Task<ui::Result<ui::Json>> LoginRequest(LoginInput input);
  ui::Task<bool> RefreshImpl(bool force);
  ui::TimePoint Now() const { return links_.now ? links_.now() : ui::Clock::now(); }

  ApiService& api_;
  SecurePreferences& secure_;
  Preferences& prefs_;
  PanelSessionLinks links_;
  std::optional<ui::Future<bool>> startup_refresh_;
  std::optional<ui::TimePoint> explicit_login_until_;
  bool returning_ = false;
  bool silent_login_ = false;
  ui::TaskScope scope_;
};

}  // namespace zelk::app
