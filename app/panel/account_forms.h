// The visitor's requests of the account panel before any sign-in, for both panel kinds: the
// registration settings (cached by the configuration service per panel kind), an e-mail
// verification code, a new account and a new password. Each failure is the text the page shows:
// the panel's own message when it gave one, else this request's fallback.
#pragma once

#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"
#include "app/remoteconfig/config_service.h"

namespace zelk::app {

// A flag of the settings: a boolean as it is, a number when not zero, a text among "1", "true",
// "yes", "on", "enable", "enabled" (trimmed, any case).
bool panelFlagEnabled(const ui::Json* value);
inline bool panelFlagEnabled(const ui::Json& settings, const char* key) {
  auto it = settings.is_object() ? settings.find(key) : settings.end();
  return it != settings.end() && panelFlagEnabled(&*it);
}
// Whether the settings' key holds the integer 1 (the form the pages compare with).
bool panelSettingIsOne(const ui::Json& settings, const char* key);

// The settings as the pages read them: the whitelist's domains as texts with one leading "@"
// (empty ones dropped), "is_captcha" and "is_recaptcha" as 1 or 0. Running it twice changes
// nothing.
ui::Json& processCommConfig(ui::Json& settings);

// The allowed e-mail domains of the settings ("@" first), empty when any address goes.
std::vector<std::string> emailWhitelistOf(const ui::Json& settings);

struct RegisterInput {
  std::string email, password, inviteCode;
  std::optional<std::string> emailCode, captcha, captchaId, token, v2boardCheck;
};

struct ResetPasswordInput {
  std::string email, emailCode, password;
  std::optional<std::string> captcha, captchaId, token;
};

ui::Task<ui::Result<ui::Json>> fetchEmailWhitelistConfig(ApiService& api, ConfigService& config);
ui::Task<ui::Result<void>> sendEmailVerify(ApiService& api, std::string email, bool forPasswordReset);
// The panel's reply to a registration accepted.
ui::Task<ui::Result<ui::Json>> registerAccount(ApiService& api, RegisterInput input);
ui::Task<ui::Result<void>> resetPassword(ApiService& api, ResetPasswordInput input);

}  // namespace zelk::app
