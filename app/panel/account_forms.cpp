/*
 * Turns a visitor's input into JSON for a ppanel panel or a URL-encoded form for the other kind,
 * asking isDavive() once per call so that the request and its reply are read for the same kind.
 * Registration and reset share PpanelAccountBody for the ppanel fields and SendForm, which sends
 * the request, lets JudgeFormReply decide the outcome and passes failures through handleError. The
 * settings path first makes sure there is an API address, serves the ConfigService cache if the
 * same panel kind filled it, and otherwise fetches, normalises and stores. emailWhitelistOf and
 * panelSettingIsOne rely on that normalised form.
 */
#include "app/panel/account_forms.h"

#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_http.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app {
namespace {

using ui::Json;
using Form = std::vector<std::pair<std::string, std::string>>;

bool HasData(const Json& body) {
  // Only a missing key or a JSON null counts as no data; false, 0 and an empty object pass.
  auto it = body.find("data");
  return it != body.end() && !it->is_null();
}

// The panel's "message" as it is (`handleError` trims it and puts the fallback for a blank one);
// `absent` without one; a value that is no text follows the fallback.
ui::Error Refusal(const Json* value, const std::string& absent, const std::string& fallback) {
  if (!value || value->is_null()) return ui::Error::State(absent);
  // dump() gives the JSON text, so a message of 42 reads as the fallback followed by ": 42".
  if (!value->is_string()) return ui::Error::State(fallback + ": " + value->dump());
  return ui::Error::State(value->get<std::string>());
}

// The pointer leads into body, so it is good only while body lives unchanged. A "message" holding
// JSON null still gives a non-null pointer, which is why callers test is_null() as well.
const Json* MessageOf(const Json& body) {
  auto it = body.is_object() ? body.find("message") : body.end();
  return it == body.end() ? nullptr : &*it;
}

ui::Error EnvelopeRefusal(const Json& body, const std::string& fallback) {
  // Unlike Refusal, this also looks at "msg" and treats a blank text as absent, so the fallback is
  // chosen here, before handleError sees the text.
  auto text = apiErrorFromBody(body);
  return ui::Error::State(text ? *text : fallback);
}

// An empty text is handled like an unset one: the key is left out instead of being sent blank.
void AddIfSet(Form& form, const char* key, const std::optional<std::string>& value) {
  if (value && !value->empty()) form.emplace_back(key, *value);
}
void AddIfSet(Json& body, const char* key, const std::optional<std::string>& value) {
  if (value && !value->empty()) body[key] = *value;
}

// The ppanel fields of an account form: the address twice, the password, the token, and the
// captcha only with an id (the answer under both names).
Json PpanelAccountBody(const std::string& email, const std::string& password, const std::optional<std::string>& token,
                       const std::optional<std::string>& captcha, const std::optional<std::string>& id) {
  Json body{{"identifier", email}, {"email", email}, {"password", password}};
  AddIfSet(body, "cf_token", token);
  if (id && !id->empty()) {
    body["captcha_id"] = *id;
    AddIfSet(body, "captcha", captcha);
    AddIfSet(body, "captcha_code", captcha);
  }
  return body;
}

PanelRequest JsonRequest(std::string path, Json body) {
  PanelRequest r = DaviveHttp::jsonRequest("POST", std::move(path), /*mutating=*/true);
  r.body = std::move(body);
  return r;
}

// The reply of a registration or reset: success with a "data"; else the panel's text.
ui::Result<Json> JudgeFormReply(bool ppanel, const PanelResponse& reply, const std::string& fallback,
                                const std::string& noText) {
  // The HTTP status plays no part here. formRequest accepts every status, so a 4xx or 5xx reply
  // arrives with its body and the panel's own message can be shown. A body that was not JSON is
  // null by now and ends as the fallback.
  const Json& body = reply.data;
  if (!body.is_object()) return ui::Fail(ui::Error::State(fallback));
  if (ppanel) {
    // A ppanel reply must pass both tests; an accepted envelope without data is still a failure.
    if (isOkEnvelope(body) && HasData(body)) return body;
    return ui::Fail(EnvelopeRefusal(body, noText));
  }
  if (HasData(body)) return body;
  return ui::Fail(Refusal(MessageOf(body), noText, fallback));
}

// Sends a registration or a reset and judges the reply; a v2board reset's refusal is logged.
ui::Task<ui::Result<Json>> SendForm(ApiService& api, bool ppanel, PanelRequest request, std::string fallback,
                                    std::string noText, bool logRefusal) {
  auto reply = co_await api.send(std::move(request));
  if (!reply) co_return ui::Fail(handleError(reply.error(), fallback));
  auto judged = JudgeFormReply(ppanel, *reply, fallback, noText);
  if (judged) co_return std::move(*judged);
  // The warning is written only when the panel answered with an object, so a body that carries no
  // message adds nothing to the log.
  if (logRefusal && reply->data.is_object()) {
    ui::commonPrint().log("Failed to reset password: " + judged.error().Message(), ui::PrintLevel::warning);
  }
  // The judged text may still be blank or padded; handleError trims it and swaps a blank one for
  // the fallback.
  co_return ui::Fail(handleError(judged.error(), fallback));
}

}  // namespace

bool panelFlagEnabled(const Json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  // Kinds other than text are compared by their JSON dump, so an array or object is off. Case and
  // outer spaces are removed first: " Enabled " becomes "enabled" and matches.
  const std::string text = ui::Lower(ui::Trim(value->is_string() ? value->get<std::string>() : value->dump()));
  return text == "1" || text == "true" || text == "yes" || text == "on" || text == "enable" || text == "enabled";
}

bool panelSettingIsOne(const Json& settings, const char* key) {
  auto it = settings.is_object() ? settings.find(key) : settings.end();
  // The type test comes first, so true, "1" and 1.0 all fail. Flags sent in those forms have to be
  // turned into an integer before a page compares them.
  return it != settings.end() && it->is_number_integer() && it->get<int64_t>() == 1;
}

Json& processCommConfig(Json& settings) {
  if (!settings.is_object()) return settings;
  if (auto it = settings.find("email_whitelist_suffix"); it != settings.end() && it->is_array()) {
    Json list = Json::array();
    for (const Json& e : *it) {
      std::string text = e.is_null() ? "" : e.is_string() ? e.get<std::string>() : e.dump();
      if (text.empty()) continue;
      // The test for "@" is what makes a second run harmless: "a.com" becomes "@a.com", which is
      // then kept as it is.
      list.push_back(text.starts_with('@') ? text : "@" + text);
    }
    *it = std::move(list);
  }
  for (const char* key : {"is_recaptcha", "is_captcha"}) {
    // Keys that are absent stay absent, so a reader can still tell "not sent" from "off". Both 1
    // and 0 map to themselves on another run.
    if (auto it = settings.find(key); it != settings.end()) *it = panelFlagEnabled(&*it) ? 1 : 0;
  }
  return settings;
}

std::vector<std::string> emailWhitelistOf(const Json& settings) {
  std::vector<std::string> out;
  // No "@" is added here; the settings must already have gone through processCommConfig.
  auto it = settings.is_object() ? settings.find("email_whitelist_suffix") : settings.end();
  if (it == settings.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    std::string text = e.is_null() ? "" : e.is_string() ? e.get<std::string>() : e.dump();
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

ui::Task<ui::Result<Json>> fetchEmailWhitelistConfig(ApiService& api, ConfigService& config) {
  const auto& l = AppLocalizations::of();
  co_await config.ensureOssConfigLoaded();
  // The availability check is awaited only when no address is set, since && stops at the first
  // false operand.
  if (ui::Trim(api.apiBaseUrl().value_or("")).empty() && !co_await config.checkAvailability()) {
    co_return ui::Fail(ui::Error::State(l.cannotConnectApiHost()));
  }
  // Asked after the configuration steps above, because isDavive() answers from the current remote
  // configuration and is false without one.
  const bool ppanel = api.isDavive();
  // Settings kept from the other panel kind are ignored: a cache filled by a v2board panel is not
  // served once the panel is ppanel.
  if (config.cachedCommConfig() && config.cachedCommConfigFromPpanel() == ppanel) {
    // The caller gets a copy, so changes it makes do not reach the cached settings.
    Json copy = *config.cachedCommConfig();
    co_return processCommConfig(copy);
  }
  // The lambda is a coroutine, so its captures live in the closure and not in the coroutine frame;
  // the closure has to outlive the task it returns.
  co_return co_await api.executeRequest<ui::Result<Json>>(
      [&api, &config, ppanel](std::shared_ptr<CancelToken> cancel) -> ui::Task<ui::Result<Json>> {
        const auto& l = AppLocalizations::of();
        PanelRequest request = ppanel ? DaviveHttp::jsonRequest("GET", "common/site/config") : PanelRequest{};
        if (!ppanel) {
          request.path = "/guest/comm/config";
          request.interactive = true;
        }
        request.cancelToken = std::move(cancel);
        auto reply = co_await api.send(std::move(request));
        if (!reply) co_return ui::Fail(std::move(reply.error()));
        const Json& body = reply->data;
        const auto failed = ui::Error::State(l.fetchEmailWhitelistConfigFailed());
        if (!body.is_object()) co_return ui::Fail(failed);
        Json settings;
        if (ppanel) {
          if (reply->statusCode != 200) co_return ui::Fail(failed);
          if (!isOkEnvelope(body)) {
            auto text = apiErrorFromBody(body);
            co_return ui::Fail(text ? ui::Error::State(*text) : failed);
          }
          auto data = body.find("data");
          if (data == body.end() || !data->is_object()) co_return ui::Fail(failed);
          // After this conversion both kinds use the same keys, and the steps below need no
          // further distinction for the settings themselves.
          settings = davive::siteConfigDataToLegacyCommConfig(*data);
        } else {
          auto data = body.find("data");
          if (data == body.end() || !data->is_object()) co_return ui::Fail(failed);
          settings = *data;
        }
        // Normalised before being cached, so the cache holds the "@" domains and the integer
        // flags.
        processCommConfig(settings);
        config.cacheCommConfig(settings, ppanel);
        if (ppanel) {
          DaviveHttp davive(api);
          // This second request is optional: if it fails, the site data is not replaced and the
          // settings are returned all the same.
          if (auto site = co_await davive.loadSiteConfigForWithdraw()) config.cacheDaviveSiteData(std::move(*site));
        }
        co_return settings;
      });
}

// The address is taken by value so the coroutine owns it across its suspensions; api is a
// reference and must outlive the task.
ui::Task<ui::Result<void>> sendEmailVerify(ApiService& api, std::string email, bool forPasswordReset) {
  const auto& l = AppLocalizations::of();
  const bool ppanel = api.isDavive();
  PanelRequest request =
      ppanel ? JsonRequest("common/send_code", Json{{"email", email}, {"type", forPasswordReset ? 2 : 1}})
             : formRequest("/passport/comm/sendEmailVerify", {{"email", email}, {"recaptcha_data", ""}});
  // Set for both kinds, so that a network failure does not replay the request and mail a second
  // code.
  request.extras["noRetry"] = true;
  auto reply = co_await api.send(std::move(request));
  if (!reply) co_return ui::Fail(handleError(reply.error(), l.sendEmailCodeFailed()));
  const Json& body = reply->data;
  ui::Error failure = ui::Error::State(l.sendEmailCodeFailed());
  if (reply->statusCode != 200) {
    const Json* text = MessageOf(body);
    // "msg" is consulted only when "message" is missing or null; an empty "message" is kept and
    // later becomes the fallback.
    if ((!text || text->is_null()) && body.is_object() && body.contains("msg")) text = &body["msg"];
    failure = ui::Error::State(!text || text->is_null() ? l.serverErrorWithStatus(reply->statusCode)
                               : text->is_string()      ? text->get<std::string>()
                                                        : text->dump());
  } else if (!body.is_object()) {
    // the fallback
  } else if (ppanel) {
    if (isOkEnvelope(body) && HasData(body)) co_return ui::Result<void>{};
    failure = EnvelopeRefusal(body, l.sendEmailCodeFailed());
  } else {
    if (HasData(body)) co_return ui::Result<void>{};
    failure = Refusal(MessageOf(body), l.sendEmailCodeFailed(), l.sendEmailCodeFailed());
  }
  co_return ui::Fail(handleError(failure, l.sendEmailCodeFailed()));
}

ui::Task<ui::Result<Json>> registerAccount(ApiService& api, RegisterInput in) {
  const auto& l = AppLocalizations::of();
  const bool ppanel = api.isDavive();
  PanelRequest request;
  if (ppanel) {
    Json body = PpanelAccountBody(in.email, in.password, in.token, in.captcha, in.captchaId);
    // ppanel gets no "invite" key for an empty code, while the form below sends invite_code and
    // email_code even when they are empty.
    if (!in.inviteCode.empty()) body["invite"] = in.inviteCode;
    AddIfSet(body, "code", in.emailCode);
    request = JsonRequest("auth/register", std::move(body));
  } else {
    Form form{{"email", in.email},
              {"password", in.password},
              {"invite_code", in.inviteCode},
              {"email_code", in.emailCode.value_or("")}};
    AddIfSet(form, "captcha_id", in.captchaId);
    AddIfSet(form, "captcha", in.captcha);
    // A given v2boardCheck replaces the token even when it is blank: with " " and a token "t",
    // recaptcha_data is left out.
    const std::string check = ui::Trim(in.v2boardCheck ? *in.v2boardCheck : in.token.value_or(""));
    if (!check.empty()) form.emplace_back("recaptcha_data", check);
    request = formRequest("/passport/auth/register", std::move(form));
  }
  co_return co_await SendForm(api, ppanel, std::move(request), l.registerFailed(), l.registerFailedRetryLater(),
                              /*logRefusal=*/false);
}

ui::Task<ui::Result<void>> resetPassword(ApiService& api, ResetPasswordInput in) {
  const auto& l = AppLocalizations::of();
  const bool ppanel = api.isDavive();
  PanelRequest request;
  if (ppanel) {
    Json body = PpanelAccountBody(in.email, in.password, in.token, in.captcha, in.captchaId);
    if (!in.emailCode.empty()) body["code"] = in.emailCode;
    request = JsonRequest("auth/reset", std::move(body));
  } else {
    Form form{{"email", in.email}, {"password", in.password}, {"email_code", in.emailCode}};
    AddIfSet(form, "captcha_id", in.captchaId);
    AddIfSet(form, "captcha", in.captcha);
    request = formRequest("/passport/auth/forget", std::move(form));
  }
  // The panel's reply is needed only to tell success from failure; its data is dropped below.
  auto done = co_await SendForm(api, ppanel, std::move(request), l.resetPasswordFailed(),
                                l.resetPasswordFailedRetryLater(), /*logRefusal=*/!ppanel);
  if (!done) co_return ui::Fail(std::move(done.error()));
  co_return ui::Result<void>{};
}

}  // namespace zelk::app
