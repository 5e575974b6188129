/*
 * Lists orders, creates them and lists payment methods on either panel kind. The public methods
 * wrap private ones that talk to the panel and fail with raw errors; the wrapper turns those into
 * the text the user sees. Each operation checks for a token first and then branches on the panel
 * kind. ppanel rows are converted to the v2board shape, so the same fromJson readers serve both.
 */
#include "app/panel/order_client.h"

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_orders.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using panel_json::TextForm;

ui::Error OrderError(std::string text) { return ui::Error::State(std::move(text)); }

}  // namespace

ui::Task<ui::Result<OrderResponse>> OrderClient::fetchOrders() {
  auto r = co_await FetchOrders();
  if (!r) co_return ui::Fail(handleError(r.error(), AppLocalizations::of().getOrderDataFailed()));
  co_return r;
}

// Both branches treat a message with null data as the panel's refusal and show it as it stands.
// Any other unusable reply gets the general server error text.
ui::Task<ui::Result<OrderResponse>> OrderClient::FetchOrders() {
  const auto& l = AppLocalizations::of();
  if (!api_.token()) co_return ui::Fail(OrderError(l.notLoggedInCannotGetOrder()));
  if (api_.isDavive()) {
    PanelRequest r = DaviveHttp::jsonRequest("GET", "public/order/list");
    // Only the first page is asked for, so a ppanel list holds at most ten orders if the panel
    // honours the size.
    r.query = {{"page", "1"}, {"size", "10"}};
    auto reply = co_await api_.send(std::move(r));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    const Json& body = reply->data;
    if (body.is_object() && !panel_json::Field(body, "message").is_null() &&
        panel_json::Field(body, "data").is_null()) {
      co_return ui::Fail(OrderError(TextForm(body["message"])));
    }
    // The rows are read only from a 200 reply with a body. Anything else leaves rows empty and
    // falls into the error below, whereas an empty list is a success with no orders.
    auto rows = reply->statusCode == 200 && !body.is_null() ? davive::listFromEnvelope(body) : std::nullopt;
    if (!rows) co_return ui::Fail(OrderError(l.getOrderDataFailedServerError()));
    Json legacy = Json::array();
    for (const auto& row : *rows) {
      if (row.is_object()) legacy.push_back(davive::orderRowToLegacyOrderJson(row));
    }
    // The converted rows are wrapped under data because OrderResponse::fromJson expects the
    // v2board envelope.
    co_return OrderResponse::fromJson(Json{{"data", std::move(legacy)}});
  }
  PanelRequest r;
  r.path = "/user/order/fetch";
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (!body.is_object()) co_return ui::Fail(OrderError(l.getOrderDataFailedServerError()));
  const Json& message = panel_json::Field(body, "message");
  const Json& data = panel_json::Field(body, "data");
  if (!message.is_null() && data.is_null()) co_return ui::Fail(OrderError(TextForm(message)));
  if (reply->statusCode == 200 && !data.is_null()) co_return OrderResponse::fromJson(body);
  co_return ui::Fail(OrderError(l.getOrderDataFailedServerError()));
}

ui::Task<ui::Result<std::string>> OrderClient::createOrder(int64_t planId, std::string period,
                                                           std::optional<std::string> couponCode) {
  const auto& l = AppLocalizations::of();
  if (!api_.token()) co_return ui::Fail(OrderError(l.notLoggedInCannotCreateOrder()));
  std::string coupon = couponCode.value_or("");
  // Only the chosen branch is evaluated, so period and coupon are moved once. An absent coupon has
  // already become an empty text.
  auto r = api_.isDavive() ? co_await CreateDavive(planId, std::move(period), std::move(coupon))
                           : co_await CreateV2board(planId, std::move(period), std::move(coupon));
  if (r) co_return r;
  // A transfer that failed: the panel's message when a reply came, else the network text.
  if (const auto* transport = r.error().As<PanelTransportError>()) {
    if (transport->response()) {
      // The reply's message is shown only when its message field is a text; a reply without one
      // falls through to the network text, as does a transfer with no reply.
      if (auto m = apiErrorFromBody(transport->response()->data);
          m && panel_json::Field(transport->response()->data, "message").is_string()) {
        co_return ui::Fail(OrderError(localizePanelOrderMessage(*m)));
      }
    }
    co_return ui::Fail(OrderError(l.createOrderFailedNetwork()));
  }
  // Errors made by the two Create methods arrive here, with the panel's wording already in them.
  co_return ui::Fail(handleError(r.error(), l.createOrderFailed()));
}

// The coupon is sent even when empty. The request is marked as mutating because it places an
// order.
ui::Task<ui::Result<std::string>> OrderClient::CreateV2board(int64_t planId, std::string period, std::string coupon) {
  const auto& l = AppLocalizations::of();
  auto reply = co_await api_.send(formRequest(
      "/user/order/save", {{"period", period}, {"plan_id", std::to_string(planId)}, {"coupon_code", coupon}},
      /*mutating=*/true));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (!body.is_object()) co_return ui::Fail(OrderError(l.createOrderFailedServerError()));
  const Json& message = panel_json::Field(body, "message");
  const Json& data = panel_json::Field(body, "data");
  // A message alone is no failure: it counts as one only when data is null or the status is not
  // 200. A 200 reply with both a message and data is a created order.
  if (!message.is_null() && (data.is_null() || reply->statusCode != 200)) {
    co_return ui::Fail(OrderError(localizePanelOrderMessage(TextForm(message))));
  }
  // data is the order's number, returned as text whatever JSON type the panel used.
  if (reply->statusCode == 200 && !data.is_null()) co_return TextForm(data);
  co_return ui::Fail(OrderError(l.createOrderFailedServerError()));
}

// A traffic reset acts on an existing subscription, so that branch needs the remembered
// subscription id and ignores planId and coupon. Other periods become a quantity for a purchase.
ui::Task<ui::Result<std::string>> OrderClient::CreateDavive(int64_t planId, std::string period, std::string coupon) {
  const auto& l = AppLocalizations::of();
  PanelRequest r;
  if (period == "reset_price") {
    auto subscription = davive_.lastUserSubscribeId();
    // Without a known subscription the call fails before anything is sent; the same holds for a
    // period with no quantity below.
    if (!subscription) co_return ui::Fail(OrderError(l.createOrderFailed()));
    r = DaviveHttp::jsonRequest("POST", "public/order/reset", /*mutating=*/true);
    r.body = Json{{"user_subscribe_id", *subscription}};
  } else {
    auto quantity = davive::periodTypeToQuantity(period);
    if (!quantity) co_return ui::Fail(OrderError(l.createOrderFailed()));
    r = DaviveHttp::jsonRequest("POST", "public/order/purchase", /*mutating=*/true);
    Json body{{"subscribe_id", std::to_string(planId)}, {"quantity", *quantity}};
    // Unlike the v2board form, a blank coupon is left out of the body altogether, and spaces
    // around a real one are trimmed.
    if (std::string trimmed = ui::Trim(coupon); !trimmed.empty()) body["coupon"] = trimmed;
    r.body = std::move(body);
  }
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  co_return davive::orderNoFromResponse(reply->statusCode, reply->data);
}

ui::Task<ui::Result<std::vector<PaymentMethod>>> OrderClient::fetchPaymentMethods() {
  auto r = co_await FetchPaymentMethods();
  if (!r) co_return ui::Fail(handleError(r.error(), AppLocalizations::of().getPaymentMethodFailed()));
  co_return r;
}

// Accepts the rows either directly as data or under data.list. For a JSON object reply, a status
// other than 200, or a message with null data, fails with the panel's message if there is one.
ui::Task<ui::Result<Json>> OrderClient::LoadDavivePaymentRows(std::string path) {
  const auto& l = AppLocalizations::of();
  auto reply = co_await api_.send(DaviveHttp::jsonRequest("GET", std::move(path)));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (body.is_object() && (reply->statusCode != 200 || (!panel_json::Field(body, "message").is_null() &&
                                                        panel_json::Field(body, "data").is_null()))) {
    const Json& message = panel_json::Field(body, "message");
    co_return ui::Fail(OrderError(message.is_null() ? l.getPaymentMethodFailedServerError() : TextForm(message)));
  }
  if (reply->statusCode == 200 && body.is_object()) {
    const Json& data = panel_json::Field(body, "data");
    if (data.is_array()) co_return data;
    // The list was found to be an array just before, so indexing the const object by this key is
    // valid.
    if (data.is_object() && panel_json::Field(data, "list").is_array()) co_return data["list"];
  }
  co_return ui::Fail(OrderError(l.getPaymentMethodFailedServerError()));
}

ui::Task<ui::Result<std::vector<PaymentMethod>>> OrderClient::FetchPaymentMethods() {
  const auto& l = AppLocalizations::of();
  if (!api_.token()) co_return ui::Fail(OrderError(l.notLoggedInCannotGetPaymentMethod()));
  std::vector<PaymentMethod> methods;
  if (api_.isDavive()) {
    auto rows = co_await LoadDavivePaymentRows("public/portal/payment-method");
    // Any failure of the first path, not just a missing endpoint, leads to the second. If that
    // fails too, its error replaces the first one.
    if (!rows) rows = co_await LoadDavivePaymentRows("public/user/order/getPaymentMethod");
    if (!rows) co_return ui::Fail(std::move(rows.error()));
    for (const auto& row : *rows) {
      // Rows that are not objects are skipped, but an object that PaymentMethod cannot read fails
      // the whole list.
      if (!row.is_object()) continue;
      auto m = PaymentMethod::fromJson(davive::normalizeDavivePaymentMethodRow(row));
      if (!m) co_return ui::Fail(std::move(m.error()));
      methods.push_back(std::move(*m));
    }
    co_return methods;
  }
  PanelRequest r;
  r.path = "/user/order/getPaymentMethod";
  r.form = std::vector<std::pair<std::string, std::string>>{};
  // Every status is accepted, so an error reply still reaches the checks below and its message can
  // be shown.
  r.acceptStatus = [](int64_t) { return true; };
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (!body.is_object()) co_return ui::Fail(OrderError(l.getPaymentMethodFailedServerError()));
  const Json& message = panel_json::Field(body, "message");
  const Json& data = panel_json::Field(body, "data");
  if (!message.is_null() && (data.is_null() || reply->statusCode != 200))
    co_return ui::Fail(OrderError(TextForm(message)));
  if (reply->statusCode != 200 || data.is_null() || !data.is_array()) {
    co_return ui::Fail(OrderError(l.getPaymentMethodFailedServerError()));
  }
  // Rows are passed on unconverted, since this is already the shape PaymentMethod reads. Nothing
  // is skipped here: one unreadable row fails the call.
  for (const auto& row : data) {
    auto m = PaymentMethod::fromJson(row);
    if (!m) co_return ui::Fail(std::move(m.error()));
    methods.push_back(std::move(*m));
  }
  co_return methods;
}

}  // namespace zelk::app
