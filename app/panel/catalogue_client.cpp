/*
 * Fetches plans, previews the price of a ppanel order and checks coupons, hiding the differences
 * between the two panel kinds. A ppanel catalogue is filtered, converted and sorted into v2board
 * plans, so that one PlanResponse parser serves both. The catalogue is kept in the shared
 * DaviveHttp together with its language and is used again while that language matches. Failures
 * carry a text for the user, taken from the panel's message where the call reads one and from the
 * localized strings otherwise.
 */
#include "app/panel/catalogue_client.h"

#include <algorithm>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_orders.h"
#include "app/panel/davive_plans.h"
#include "app/panel/json_fields.h"
#include "app/remoteconfig/codec.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using panel_json::TextForm;

ui::Error CatalogueFailure(std::string text) { return ui::Error::State(std::move(text)); }

}  // namespace

DaviveOrderPre DaviveOrderPre::fromData(const Json& data) {
  // A field that is missing or does not read as a number counts as 0, so a partial preview still
  // gives a record.
  auto n = [&](const char* key) { return davive::ni(panel_json::Field(data, key)).value_or(0); };
  return {n("price"), n("amount"), n("discount"), n("coupon_discount"), n("fee_amount")};
}

std::optional<DaviveOrderPre> DaviveOrderPre::fromEnvelope(const Json& body) {
  // The checks run left to right: the body must be an object before its envelope is judged, and
  // "data" must be there before it is indexed on a const value.
  if (!body.is_object() || !isOkEnvelope(body) || !panel_json::Field(body, "data").is_object()) return std::nullopt;
  return fromData(body["data"]);
}

namespace davive {

Json subscribeCatalogToLegacyPlans(const Json& rows) {
  // By "sort", then in reply order.
  std::vector<std::pair<std::pair<int64_t, size_t>, Json>> keyed;
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (!row.is_object() || !truthy(panel_json::Field(row, "show"))) continue;
      Json plan = subscribeRowToLegacyPlanJson(normalizeStringKeyMap(row));
      // The position breaks ties, because std::sort does not keep the order of equal keys. Shown
      // rows with sorts 2, 1, 2 get the keys (2,0), (1,1), (2,2) and come out as second, first,
      // third. A row without a readable sort counts as 0.
      std::pair<int64_t, size_t> key{ni(panel_json::Field(plan, "sort")).value_or(0), keyed.size()};
      keyed.emplace_back(key, std::move(plan));
    }
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json plans = Json::array();
  for (auto& [key, plan] : keyed) plans.push_back(std::move(plan));
  return plans;
}

}  // namespace davive

ui::Task<ui::Result<PlanResponse>> CatalogueClient::fetchPlans() {
  // FetchPlans does the work, and executeRequest hands it the cancel token that has to reach the
  // request.
  co_return co_await api_.executeRequest<ui::Result<PlanResponse>>(
      [this](std::shared_ptr<CancelToken> cancel) { return FetchPlans(std::move(cancel)); });
}

ui::Task<ui::Result<PlanResponse>> CatalogueClient::FetchPlans(std::shared_ptr<CancelToken> cancel) {
  const auto& l = AppLocalizations::of();
  if (!api_.token()) co_return ui::Fail(CatalogueFailure(l.notLoggedInCannotGetData()));
  if (api_.isDavive()) {
    auto plans = co_await FetchSubscribeCatalog(std::move(cancel));
    if (!plans) co_return ui::Fail(std::move(plans.error()));
    // The converted rows are wrapped as {"data": [...]}, the shape a v2board reply already has.
    co_return PlanResponse::fromJson(Json{{"data", *plans}});
  }
  PanelRequest r;
  r.path = "/user/plan/fetch";
  // A status below 500 arrives here as a reply, so a 4xx with an object body goes on to the parser
  // instead of failing in send.
  r.acceptStatus = [](int64_t s) { return s < 500; };
  r.cancelToken = std::move(cancel);
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  if (!reply->data.is_object()) co_return ui::Fail(CatalogueFailure(l.getOrderDataFailedServerError()));
  co_return PlanResponse::fromJson(normalizeStringKeyMap(reply->data));
}

ui::Task<ui::Result<Json>> CatalogueClient::FetchSubscribeCatalog(std::shared_ptr<CancelToken> cancel) {
  // Read once, before the request is awaited, so the plans are stored under the language they were
  // asked for even if the setting changes meanwhile.
  const std::string language = davive::resolveDaviveLanguage();
  if (const auto& cached = davive_.subscribeCatalogue(); cached && cached->language == language)
    co_return cached->plans;
  PanelRequest r = DaviveHttp::jsonRequest("GET", "public/subscribe/list");
  r.query = {{"language", language}};
  r.cancelToken = std::move(cancel);
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  auto rows = reply->statusCode == 200 ? davive::listFromEnvelope(reply->data) : std::nullopt;
  // Returns before anything is stored, so after a failed reply the next call asks the panel again.
  if (!rows) co_return ui::Fail(CatalogueFailure(AppLocalizations::of().gettingPlanInfoFailed()));
  Json plans = davive::subscribeCatalogToLegacyPlans(*rows);
  davive_.storeSubscribeCatalogue(plans, language);
  co_return plans;
}

ui::Task<ui::Result<DaviveOrderPre>> CatalogueClient::previewDaviveOrder(int64_t planId, int64_t quantity,
                                                                         std::optional<std::string> coupon) {
  if (!api_.isDavive()) co_return ui::Fail(ui::Error::State("previewDaviveOrder is only for DAvive"));
  PanelRequest r = DaviveHttp::jsonRequest("POST", "public/order/pre");
  Json body = Json::object();
  // The plan id travels as text and the quantity as a number. The coupon field is sent even
  // without a coupon, then as an empty string.
  body["subscribe_id"] = std::to_string(planId);
  body["quantity"] = quantity;
  body["payment"] = "1";
  body["coupon"] = ui::Trim(coupon.value_or(""));
  r.body = std::move(body);
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  // The envelope decides here, not the status code. Without a usable preview, the panel's message
  // is looked for next.
  if (auto pre = DaviveOrderPre::fromEnvelope(reply->data)) co_return *pre;
  if (reply->data.is_object()) {
    // "msg" is read only where "message" is absent or null.
    const Json& m = panel_json::Field(reply->data, "message").is_null() ? panel_json::Field(reply->data, "msg") : reply->data["message"];
    if (std::string text = TextForm(m); !text.empty())
      co_return ui::Fail(CatalogueFailure(localizePanelOrderMessage(text)));
  }
  co_return ui::Fail(CatalogueFailure(AppLocalizations::of().createOrderFailedServerError()));
}

ui::Task<ui::Result<Json>> CatalogueClient::checkCoupon(std::string code, int64_t planId) {
  // CheckCoupon returns raw failures, and they are all mapped here in one place, with a
  // coupon-specific fallback text.
  auto r = co_await CheckCoupon(std::move(code), planId);
  if (!r) co_return ui::Fail(handleError(r.error(), AppLocalizations::of().checkCouponFailed()));
  co_return r;
}

ui::Task<ui::Result<Json>> CatalogueClient::CheckCoupon(std::string code, int64_t planId) {
  const auto& l = AppLocalizations::of();
  if (!api_.token()) co_return ui::Fail(CatalogueFailure(l.notLoggedInCannotCheckCoupon()));
  const bool ppanel = api_.isDavive();
  PanelRequest r;
  if (ppanel) {
    r = DaviveHttp::jsonRequest("POST", "public/user/coupon/check");
    // ppanel gets the plan id as a JSON number, while the v2board form below needs it as text.
    r.body = Json{{"code", code}, {"plan_id", planId}};
  } else {
    r.method = "POST";
    r.path = "/user/coupon/check";
    r.form = std::vector<std::pair<std::string, std::string>>{{"code", code}, {"plan_id", std::to_string(planId)}};
    // Any status is let through, so that the panel's own message can be read from an error reply.
    r.acceptStatus = [](int64_t) { return true; };
  }
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  const Json& data = panel_json::Field(body, "data");
  // A message without data is a refusal, whatever the status. A message beside data does not stop
  // the check.
  if (body.is_object() && !panel_json::Field(body, "message").is_null() && data.is_null())
    co_return ui::Fail(CatalogueFailure(TextForm(body["message"])));
  if (reply->statusCode == 200 && body.is_object() && !data.is_null()) {
    if (data.is_object()) co_return normalizeStringKeyMap(data);
    // ppanel may confirm a coupon with data that is no object, such as true. The empty object then
    // means accepted without details, whereas the same answer from a v2board panel ends as a
    // failure.
    if (ppanel) co_return Json::object();
  }
  co_return ui::Fail(CatalogueFailure(l.checkCouponFailedServerError()));
}

}  // namespace zelk::app
