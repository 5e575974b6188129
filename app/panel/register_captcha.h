// Which human check a panel's registration asks for, read from its registration settings. This
// desktop build can show only the panel's own picture captcha: the others need a web view.
#pragma once

#include <string>

#include "app/common/error/error.h"

namespace zelk::app {

enum class RegisterCaptchaProvider { none, localImage, turnstile, recaptchaV2, recaptchaV3 };

struct RegisterCaptchaConfig {
  RegisterCaptchaProvider provider = RegisterCaptchaProvider::none;
  std::string siteKey;
  double scoreThreshold = 0.5;
  bool operator==(const RegisterCaptchaConfig&) const = default;
  // A check that hands back a token (it has a key to run with).
  bool needsToken() const {
    return !siteKey.empty() &&
           (provider == RegisterCaptchaProvider::turnstile || provider == RegisterCaptchaProvider::recaptchaV2 ||
            provider == RegisterCaptchaProvider::recaptchaV3);
  }
};

RegisterCaptchaConfig resolveRegisterCaptcha(const ui::Json& settings);

}  // namespace zelk::app
