/*
 * Reads the signed-in user's subscription and account from a v2board or Davive panel, and asks the
 * panel to start the next traffic period. The two reads check for a token and go through a single
 * flight into a Perform method, which picks the route by api_.isDavive() and turns the reply into
 * a record. The panel's own refusal message is looked for before the status is judged, so it wins
 * over a generic text. Errors met on the way pass through handleError with a fallback text for the
 * operation. Davive subscriptions also need site data, which is shared through the ConfigService
 * cache.
 */
#include "app/panel/api_subscribe.h"

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_subscribe.h"
#include "app/panel/json_fields.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

ui::Error Text(std::string text) { return ui::Error::State(std::move(text)); }

// A literal false counts as no data, just like null or a missing key, while true, 0 or an empty
// list count as data.
bool DataMissing(const Json& body) {
  auto it = body.find("data");
  return it == body.end() || it->is_null() || (it->is_boolean() && !it->get<bool>());
}

// A panel that refused: its message, when it gave one and no data.
std::optional<ui::Error> Refusal(const Json& body) {
  // A reply that is no object is not treated as a refusal, so callers must still check the shape
  // themselves.
  if (!body.is_object()) return std::nullopt;
  std::string message = panel_json::MessageTextForm(body);
  if (!ui::Trim(message).empty() && DataMissing(body)) return Text(message);
  return std::nullopt;
}

PanelRequest V2Read(std::string path) {
  PanelRequest r;
  r.path = std::move(path);
  // Client errors such as 401 or 422 are accepted as replies, so that Refusal can read the message
  // in their body.
  r.acceptStatus = [](int64_t status) { return status < 500; };
  return r;
}

}  // namespace

ApiSubscribe::ApiSubscribe(ApiService& api, PanelSession& session, DaviveHttp& davive, Options options)
    : api_(api), session_(session), davive_(davive), options_(std::move(options)) {}

// Trims the configured path and gives it a leading slash. "sub" becomes "/sub" and then
// "/user/sub", while "api/sub" becomes "/api/sub" and stays so because of its second slash.
// Without a configuration or a path the default applies.
std::string ApiSubscribe::resolveV2SubscribeApiPath() const {
  std::string path;
  if (auto* config = api_.hooks().config; config && config->current()) path = ui::Trim(config->current()->subPath);
  if (path.empty()) return "/user/getSubscribe";
  if (!path.starts_with('/')) path = "/" + path;
  if (path.starts_with("/user/") || path.find('/', 1) != std::string::npos) return path;
  // A single segment names an endpoint of the user area.
  return "/user" + path;
}

ui::Task<std::optional<Json>> ApiSubscribe::SiteData() {
  ConfigService* config = api_.hooks().config;
  if (config && config->cachedSiteData()) co_return config->cachedSiteData();
  auto site = co_await davive_.loadSiteConfigForWithdraw();
  // A failed load is not cached, so the next call tries again.
  if (!site) co_return std::nullopt;
  if (config) config->cacheDaviveSiteData(*site);
  co_return std::move(*site);
}

// Fetches once as the caller asked, then once after each delay while the answer has no URL. With
// the three default delays that is at most four fetches and 5.8 seconds of waiting.
ui::Task<ui::Result<SubscribeResponse>> ApiSubscribe::fetchSubscribeInfoResolvingUrl(bool forceRefresh,
                                                                                     bool sessionPrepared) {
  if (!sessionPrepared) co_await session_.prepareSubscribeSession();
  auto hasUrl = [](const SubscribeResponse& r) { return !ui::Trim(r.data.subscribeUrl.value_or("")).empty(); };
  auto r = co_await fetchSubscribeInfo(forceRefresh);
  // An error ends the call at once; only a successful answer with a blank URL is worth another
  // try.
  if (!r || hasUrl(*r)) co_return r;
  for (auto delay : options_.urlRetryDelays) {
    co_await ui::Delay(delay);
    ConfigService* config = api_.hooks().config;
    // The Davive URL is built with the help of the site data, so a fresh copy goes into the cache
    // before the fetch that reads it through SiteData.
    if (config && config->apiUsesDaviveRoutes()) {
      auto site = co_await davive_.loadSiteConfigForWithdraw();
      if (site) config->cacheDaviveSiteData(*site);
    }
    // Forced, because joining a fetch that began before the site data was renewed could return the
    // old answer.
    r = co_await fetchSubscribeInfo(true);
    if (!r || hasUrl(*r)) co_return r;
  }
  // When the delays run out, the last answer is returned as a success without a URL; callers must
  // allow for that.
  co_return r;
}

ui::Task<ui::Result<SubscribeResponse>> ApiSubscribe::fetchSubscribeInfo(bool forceRefresh) {
  if (!api_.token()) co_return ui::Fail(Text(AppLocalizations::of().notLoggedInCannotGetSubscribe()));
  auto fetch = [this] { return PerformFetchSubscribeInfo(); };
  if (!forceRefresh) co_return co_await subscribe_.join(fetch);
  // A forced call does not accept the running fetch's result. It waits for it, at most forcedWait,
  // drops whatever it gave and then starts its own request.
  if (auto running = subscribe_.current()) (void)co_await ui::WithTimeout(*running, options_.forcedWait);
  co_return co_await subscribe_.start(fetch());
}

ui::Task<ui::Result<SubscribeResponse>> ApiSubscribe::PerformFetchSubscribeInfo() {
  const auto& l10n = AppLocalizations::of();
  // The lambda is a coroutine that captures by reference; this is sound because the enclosing
  // frame awaits it and so outlives it.
  auto attempt = [&]() -> ui::Task<ui::Result<SubscribeResponse>> {
    // Checked again because a forced fetch may have waited long enough for the token to go away.
    if (!api_.token()) co_return ui::Fail(Text(l10n.notLoggedInCannotGetSubscribe()));
    if (api_.isDavive()) co_return co_await FetchDaviveSubscribeInfo();
    auto reply = co_await api_.send(V2Read(resolveV2SubscribeApiPath()));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    if (auto refused = Refusal(reply->data)) co_return ui::Fail(*refused);
    if (reply->statusCode != 200 || reply->data.is_null())
      co_return ui::Fail(Text(l10n.getSubscribeInfoFailedServerError()));
    if (!reply->data.is_object()) co_return ui::Fail(ui::Error::Format("the reply is not a JSON object"));
    co_return SubscribeResponse::fromJson(reply->data);
  };
  auto result = co_await attempt();
  if (!result) co_return ui::Fail(handleError(result.error(), l10n.getSubscribeInfoFailed()));
  co_return result;
}

ui::Task<ui::Result<SubscribeResponse>> ApiSubscribe::FetchDaviveSubscribeInfo() {
  const auto& l10n = AppLocalizations::of();
  std::optional<Json> site = co_await SiteData();
  auto reply = co_await api_.send(DaviveHttp::jsonRequest("GET", "public/user/subscribe"));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  if (auto refused = Refusal(reply->data)) co_return ui::Fail(*refused);
  if (reply->statusCode != 200 || reply->data.is_null())
    co_return ui::Fail(Text(l10n.getSubscribeInfoFailedServerError()));
  std::string apiBase = normalizeDaviveApiBase(api_.clientBaseUrl());
  auto converted = davive::userSubscribeListToSubscribeResponse(reply->data, apiBase, site);
  // If no URL came out and there was no site data, the site is loaded once more and the same reply
  // converted again, which spares a second subscription request.
  if (converted.response && ui::Trim(converted.response->data.subscribeUrl.value_or("")).empty() && !site) {
    if (auto loaded = co_await davive_.loadSiteConfigForWithdraw()) {
      converted = davive::userSubscribeListToSubscribeResponse(reply->data, apiBase, *loaded);
    }
  }
  // Only after the possible second conversion, since that replaces the whole result, row included.
  if (converted.row) davive_.rememberUserSubscribeRow(std::move(*converted.row));
  co_return std::move(converted.response);
}

ui::Task<ui::Result<UserInfoResponse>> ApiSubscribe::fetchUserInfo() {
  if (!api_.token()) co_return ui::Fail(Text(AppLocalizations::of().notLoggedInCannotGetUserInfo()));
  co_return co_await user_.join([this] { return PerformFetchUserInfo(); });
}

ui::Task<ui::Result<UserInfoResponse>> ApiSubscribe::PerformFetchUserInfo() {
  const auto& l10n = AppLocalizations::of();
  auto attempt = [&]() -> ui::Task<ui::Result<UserInfoResponse>> {
    if (!api_.token()) co_return ui::Fail(Text(l10n.notLoggedInCannotGetUserInfo()));
    bool ppanel = api_.isDavive();
    auto reply = co_await api_.send(ppanel ? DaviveHttp::jsonRequest("GET", "public/user/info") : V2Read("/user/info"));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    if (!ppanel && !reply->data.is_object()) co_return ui::Fail(Text(l10n.getUserInfoFailedServerError()));
    if (auto refused = Refusal(reply->data)) co_return ui::Fail(*refused);
    if (reply->statusCode != 200 || !reply->data.is_object())
      co_return ui::Fail(Text(l10n.getUserInfoFailedServerError()));
    if (!ppanel) co_return UserInfoResponse::fromJson(reply->data);
    // One branch is a temporary, so the expression yields a copy, which the const reference keeps
    // alive to the end of the scope. Without a "data" object the fields are read from an empty one
    // and the balances stay 0.
    const Json& data =
        reply->data.contains("data") && reply->data["data"].is_object() ? reply->data["data"] : Json::object();
    UserInfo user;
    user.email = resolveUserEmailFromPanelJson(data);
    user.balance = davive::ni(data.value("balance", Json())).value_or(0);
    // The first key with a non-null value decides, even if that value does not convert and gives
    // 0. A null "commission_balance" lets "commissionBalance" be tried next.
    for (const char* key : {"commission_balance", "commissionBalance", "commission"}) {
      auto it = data.find(key);
      if (it == data.end() || it->is_null()) continue;
      user.commissionBalance = davive::ni(*it).value_or(0);
      break;
    }
    co_return UserInfoResponse{user};
  };
  auto result = co_await attempt();
  if (!result) co_return ui::Fail(handleError(result.error(), l10n.getUserInfoFailed()));
  co_return result;
}

// Unlike the reads this is not single flight: two calls send two requests.
ui::Task<ui::Result<void>> ApiSubscribe::startNextSubscriptionPeriod() {
  auto result = co_await PerformNextPeriod();
  if (!result) co_return ui::Fail(handleError(result.error(), AppLocalizations::of().advanceNextPeriodFailed()));
  co_return result;
}

ui::Task<ui::Result<void>> ApiSubscribe::PerformNextPeriod() {
  const auto& l10n = AppLocalizations::of();
  if (!api_.token()) co_return ui::Fail(Text(l10n.notLoggedInCannotGetSubscribe()));
  bool ppanel = api_.isDavive();
  PanelRequest r = DaviveHttp::jsonRequest("POST", ppanel ? "public/user/newPeriod" : "/user/newPeriod", ppanel);
  r.form.emplace();  // no body, as a form
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (!body.is_object()) co_return ui::Fail(Text(l10n.advanceNextPeriodFailed()));
  std::string message = panel_json::MessageTextForm(body);
  // Success takes both status 200 and data. A 200 with "data": false fails with the panel's
  // message, while "data": true succeeds even when a message comes with it.
  if (reply->statusCode == 200 && !DataMissing(body)) co_return ui::Result<void>{};
  co_return ui::Fail(Text(message.empty() ? l10n.advanceNextPeriodFailed() : message));
}

}  // namespace zelk::app
