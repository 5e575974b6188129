/*
 * Reads the login captcha settings and captcha challenges out of the panel's JSON. The parsers
 * accept several shapes of reply and give empty or default values for what they can't read,
 * without reporting an error. The two coroutines at the end do the requests, pass the replies to
 * those parsers and decide what counts as a failure.
 */
#include "app/panel/account_entry.h"

#include "app/common/crypto/crypto.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app {
namespace {

using ui::Json;

// The order of the keys is their priority, and a null counts as absent: {"id": null, "key": 7}
// yields the 7. The pointer refers into the object, which must outlive it.
const Json* FirstPresent(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = object.find(k);
    if (it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// Accepts true or the integer 1; the string "1", 1.0 and 2 all read as off.
bool IsOne(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_number_integer() && it->get<int64_t>() == 1;
}

// The failure text of an envelope or a body: "msg", else "message".
std::string FailureText(const Json& body) {
  if (!body.is_object()) return "";
  for (const char* k : {"msg", "message"}) {
    auto it = body.find(k);
    // A value that isn't a string is dumped as JSON, so the number 5 reads "5".
    if (it != body.end() && !it->is_null()) return ui::Trim(it->is_string() ? it->get<std::string>() : it->dump());
  }
  return "";
}

}  // namespace

LoginCaptchaOptions loginCaptchaOptionsOf(const Json& comm) {
  LoginCaptchaOptions o;
  if (!comm.is_object()) return o;
  o.imageCaptcha = IsOne(comm, "enable_login_local_captcha");
  o.turnstile = IsOne(comm, "enable_login_turnstile");
  if (auto it = comm.find("turnstile_site_key"); it != comm.end() && it->is_string())
    o.turnstileSiteKey = ui::Trim(it->get<std::string>());
  return o;
}

// Returns the raw decoded bytes in a string, not text. Null, blank and undecodable input all give
// an empty string, which callers take as "no image".
std::string decodeCaptchaImage(const Json& value) {
  if (value.is_null()) return "";
  std::string text = ui::Trim(value.is_string() ? value.get<std::string>() : value.dump());
  if (text.empty()) return "";
  // In a data URI only the part after the first comma is the payload: "data:image/png;base64,AAAA"
  // leaves "AAAA". Without a comma there is nothing to decode.
  if (text.starts_with("data:")) {
    size_t comma = text.find(',');
    if (comma == std::string::npos) return "";
    text = ui::Trim(text.substr(comma + 1));
  }
  auto bytes = ui::Base64Decode(text);
  return bytes ? std::move(*bytes) : std::string();
}

CaptchaChallenge parseCaptchaGenerateData(const Json& data) {
  CaptchaChallenge c;
  // A numeric id is kept as its JSON text, so 42 becomes "42".
  if (const Json* id = FirstPresent(data, {"id", "captcha_id", "key"}))
    c.id = id->is_string() ? id->get<std::string>() : id->dump();
  if (const Json* image =
          FirstPresent(data, {"image", "img", "b64", "base64", "image_base64", "captcha_image", "data"})) {
    // An object can't be decoded directly; leaving the image empty lets the nested lookup below
    // try it.
    c.image = image->is_object() ? "" : decodeCaptchaImage(*image);
  }
  // Handles replies such as {"image": {"b64": "..."}}. For data that is not an object, end()
  // stands in for the lookup, so the check below fails cleanly.
  if (c.image.empty()) {
    auto it = data.is_object() ? data.find("image") : data.end();
    if (it != data.end() && it->is_object()) {
      if (const Json* inner = FirstPresent(*it, {"data", "b64", "base64"})) c.image = decodeCaptchaImage(*inner);
    }
  }
  return c;
}

ui::Task<ui::Result<LoginCaptchaOptions>> fetchLoginCaptchaOptions(ApiService& api, DaviveHttp& davive) {
  // Other panel kinds get default options without a request.
  if (!api.isDavive()) co_return LoginCaptchaOptions{};
  auto site = co_await davive.loadSiteConfigForWithdraw();
  // A failed load is returned as an error, so the caller can tell it from a site with captchas
  // turned off.
  if (!site) co_return ui::Fail(std::move(site.error()));
  co_return loginCaptchaOptionsOf(davive::siteConfigDataToLegacyCommConfig(*site));
}

ui::Task<ui::Result<CaptchaChallenge>> fetchDaviveCaptchaGenerate(ApiService& api) {
  const auto& l = AppLocalizations::of();
  PanelRequest request = DaviveHttp::jsonRequest("POST", "auth/captcha/generate", /*mutating=*/true);
  request.body = Json::object();
  request.interactive = true;
  auto reply = co_await api.send(std::move(request));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (reply->statusCode == 200) {
    if (!body.is_object()) co_return ui::Fail(ui::Error::State(l.captchaLoadFailed()));
    // Status 200 alone is not success: the envelope may still report a failure, whose own text is
    // preferred over the generic one.
    if (!isOkEnvelope(body)) {
      std::string text = FailureText(body);
      co_return ui::Fail(ui::Error::State(text.empty() ? l.captchaLoadFailed() : text));
    }
    auto data = body.find("data");
    if (data == body.end() || !data->is_object()) co_return ui::Fail(ui::Error::State(l.captchaLoadFailed()));
    CaptchaChallenge c = parseCaptchaGenerateData(*data);
    // A challenge without an id is refused, but an empty image passes, so the caller has to check
    // for it.
    if (c.id.empty()) co_return ui::Fail(ui::Error::State(l.captchaLoadFailed()));
    co_return c;
  }
  // For other statuses the panel's text comes first, and the status code is shown only when there
  // is none.
  std::string text = FailureText(body);
  co_return ui::Fail(ui::Error::State(text.empty() ? l.captchaLoadFailedWithStatus(reply->statusCode) : text));
}

}  // namespace zelk::app
