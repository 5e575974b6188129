// The account-entry requests the sign-in page needs: which human check the panel asks for at
// sign-in (only a ppanel panel asks: a picture captcha or a Turnstile check), and a new
// picture captcha. Failures are the texts the page shows.
#pragma once

#include <string>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"
#include "app/panel/davive_http.h"

namespace zelk::app {

struct LoginCaptchaOptions {
  bool imageCaptcha = false;  // wins when both are asked for
  bool turnstile = false;
  std::string turnstileSiteKey;
  bool operator==(const LoginCaptchaOptions&) const = default;
};

struct CaptchaChallenge {
  std::string id;
  std::string image;  // the picture's bytes (PNG, JPEG...)
};

// The sign-in options of a ppanel site configuration (its comm-config form): 1 means asked.
LoginCaptchaOptions loginCaptchaOptionsOf(const ui::Json& commConfig);
// The id and picture of a captcha reply's "data"; an empty id when it carries none.
CaptchaChallenge parseCaptchaGenerateData(const ui::Json& data);
// Bytes from a "data:...;base64," link or plain Base64; empty when it is neither.
std::string decodeCaptchaImage(const ui::Json& value);

ui::Task<ui::Result<LoginCaptchaOptions>> fetchLoginCaptchaOptions(ApiService& api, DaviveHttp& davive);
ui::Task<ui::Result<CaptchaChallenge>> fetchDaviveCaptchaGenerate(ApiService& api);

}  // namespace zelk::app
