/*
 * Carries out the order detail, status, cancel, checkout and top-up calls, with isDavive()
 * choosing the request and the way its reply is read. Most public calls are thin wrappers: they
 * run a private coroutine and pass its failure through handleError with a text for that action,
 * while the two createDavive calls hand failures back as they came. A token is required before a
 * request goes out. Replies are judged by body and status code together, because a panel's reason
 * for refusing is in the body. Nothing is kept between calls, so the trade number alone ties
 * creating, paying and checking an order together.
 */
#include "app/panel/payment_client.h"

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_http.h"
#include "app/panel/davive_orders.h"
#include "app/panel/json_fields.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using PaymentForm = std::vector<std::pair<std::string, std::string>>;
using panel_json::TextForm;

ui::Error PaymentFailure(std::string text) { return ui::Error::State(std::move(text)); }

// Every status is accepted so that a refusal still arrives as a reply and the caller can show the
// panel's "message". "noRetry" keeps a request that changes the panel from being replayed: after a
// lost reply the order may already exist.
PanelRequest V2boardPaymentPost(std::string path, PaymentForm form) {
  PanelRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.form = std::move(form);
  r.acceptStatus = [](int64_t) { return true; };
  r.extras["noRetry"] = true;
  return r;
}

}  // namespace

// An empty API base counts as none and gives way to the client's base URL. The result feeds the
// context headers of the v2board checkout.
std::string PaymentClient::ApiBase() const {
  if (auto base = api_.apiBaseUrl(); base && !base->empty()) return *base;
  return api_.clientBaseUrl();
}

ui::Task<ui::Result<OrderDetail>> PaymentClient::fetchOrderDetail(std::string tradeNo) {
  auto r = co_await FetchOrderDetail(std::move(tradeNo), false);
  // The failure is worded here and not in FetchOrderDetail, because CheckOrderStatus also runs
  // that coroutine for ppanel and its own wrapper adds the status text. Wrapping inside would do
  // it twice.
  if (!r) co_return ui::Fail(handleError(r.error(), AppLocalizations::of().getOrderDetailFailed()));
  co_return r;
}

// forStatus changes nothing but the text for a missing token.
ui::Task<ui::Result<OrderDetail>> PaymentClient::FetchOrderDetail(std::string tradeNo, bool forStatus) {
  const auto& l = AppLocalizations::of();
  if (!api_.token())
    co_return ui::Fail(
        PaymentFailure(forStatus ? l.notLoggedInCannotCheckOrderStatus() : l.notLoggedInCannotGetOrderDetail()));
  if (api_.isDavive()) {
    PanelRequest r = DaviveHttp::jsonRequest("GET", "public/order/detail");
    r.query = {{"order_no", tradeNo}};
    auto reply = co_await api_.send(std::move(r));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    const Json& body = reply->data;
    // The envelope is looked at before the status code, since an error can come inside a 200
    // reply. If it holds no readable message, the checks below decide.
    if (body.is_object() && !isOkEnvelope(body)) {
      if (auto m = apiErrorFromBody(body)) co_return ui::Fail(PaymentFailure(*m));
    }
    if (reply->statusCode == 200) {
      // The ppanel row is first reshaped into the v2board keys, so both panels share
      // OrderDetail::fromJson.
      if (auto data = davive::mapFromEnvelope(body))
        co_return OrderDetail::fromJson(davive::orderRowToLegacyOrderJson(*data));
    }
    co_return ui::Fail(PaymentFailure(l.getOrderDetailFailedServerError()));
  }
  PanelRequest r;
  r.path = "/user/order/detail?trade_no=" + tradeNo;
  // Error statuses are let through so that the "message" in their body can be read below.
  r.acceptStatus = [](int64_t) { return true; };
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (!body.is_object()) co_return ui::Fail(PaymentFailure(l.getOrderDetailFailedServerError()));
  const Json& message = panel_json::Field(body, "message");
  const Json& data = panel_json::Field(body, "data");
  // A message counts as an error only without data or with a status other than 200. A 200 reply
  // with both a message and data goes on as a success.
  if (!message.is_null() && (data.is_null() || reply->statusCode != 200))
    co_return ui::Fail(PaymentFailure(TextForm(message)));
  if (reply->statusCode == 200 && data.is_object()) co_return OrderDetail::fromJson(data);
  co_return ui::Fail(PaymentFailure(l.getOrderDetailFailedServerError()));
}

ui::Task<ui::Result<int64_t>> PaymentClient::checkOrderStatus(std::string tradeNo) {
  auto r = co_await CheckOrderStatus(std::move(tradeNo));
  if (!r) co_return ui::Fail(handleError(r.error(), AppLocalizations::of().checkOrderStatusFailed()));
  co_return r;
}

ui::Task<ui::Result<int64_t>> PaymentClient::CheckOrderStatus(std::string tradeNo) {
  const auto& l = AppLocalizations::of();
  if (!api_.token()) co_return ui::Fail(PaymentFailure(l.notLoggedInCannotCheckOrderStatus()));
  if (api_.isDavive()) {
    // For ppanel the status is taken from the full order detail; there is no separate status
    // request.
    auto detail = co_await FetchOrderDetail(std::move(tradeNo), true);
    if (!detail) co_return ui::Fail(std::move(detail.error()));
    co_return detail->status;
  }
  // acceptStatus keeps its default here, so ApiService decides which codes arrive as a reply and
  // which as a failure.
  PanelRequest r;
  r.path = "/user/order/check?trade_no=" + tradeNo;
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (!body.is_object()) co_return ui::Fail(PaymentFailure(l.checkOrderStatusFailedServerError()));
  const Json& message = panel_json::Field(body, "message");
  const Json& data = panel_json::Field(body, "data");
  if (!message.is_null() && data.is_null()) co_return ui::Fail(PaymentFailure(TextForm(message)));
  if (reply->statusCode == 200 && !data.is_null()) {
    if (data.is_number_integer() || data.is_number_unsigned()) co_return data.get<int64_t>();
    // The whole text must be a number: "3" gives 3, but "3x" stops after one of two characters and
    // gives 0. An empty, non-numeric or overflowing text makes stoll throw, which is caught and
    // also ends in 0, returned as a status and not as a failure.
    const std::string text = TextForm(data);
    size_t used = 0;
    try {
      long long n = std::stoll(text, &used);
      if (used == text.size()) co_return static_cast<int64_t>(n);
    } catch (const std::exception&) {
    }
    co_return int64_t{0};
  }
  co_return ui::Fail(PaymentFailure(l.checkOrderStatusFailedServerError()));
}

ui::Task<ui::Result<bool>> PaymentClient::cancelOrder(std::string tradeNo) {
  auto r = co_await CancelOrder(std::move(tradeNo));
  if (!r) co_return ui::Fail(handleError(r.error(), AppLocalizations::of().cancelOrderFailed()));
  co_return r;
}

ui::Task<ui::Result<bool>> PaymentClient::CancelOrder(std::string tradeNo) {
  const auto& l = AppLocalizations::of();
  if (!api_.token()) co_return ui::Fail(PaymentFailure(l.notLoggedInCannotCancelOrder()));
  if (api_.isDavive()) {
    PanelRequest r = DaviveHttp::jsonRequest("POST", "public/order/close", /*mutating=*/true);
    r.body = Json{{"orderNo", tradeNo}};
    auto reply = co_await api_.send(std::move(r));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    if (reply->statusCode == 200) co_return true;
    if (auto m = apiErrorFromBody(reply->data)) co_return ui::Fail(PaymentFailure(*m));
    co_return ui::Fail(PaymentFailure(l.cancelOrderFailed()));
  }
  auto reply = co_await api_.send(V2boardPaymentPost("/user/order/cancel", {{"trade_no", tradeNo}}));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (!body.is_object()) co_return ui::Fail(PaymentFailure(l.cancelOrderFailed()));
  const Json& message = panel_json::Field(body, "message");
  const Json& data = panel_json::Field(body, "data");
  // Without data the message is the reason for the refusal; with data it is ignored and the data
  // decides.
  if (!message.is_null() && data.is_null()) co_return ui::Fail(PaymentFailure(TextForm(message)));
  // The answer may come as a boolean, a text or an integer: true, "True" and 1 give true. Other
  // data, such as 1.5 or an object, gives false, which is a successful call reporting an order
  // that was not closed.
  if (reply->statusCode == 200 && !data.is_null()) {
    if (data.is_boolean()) co_return data.get<bool>();
    if (data.is_string()) co_return ui::Lower(data.get<std::string>()) == "true";
    if (data.is_number_integer() || data.is_number_unsigned()) co_return data.get<int64_t>() != 0;
    co_return false;
  }
  co_return ui::Fail(PaymentFailure(l.cancelOrderFailed()));
}

ui::Task<ui::Result<CheckoutResult>> PaymentClient::submitPayment(std::string tradeNo, int64_t methodId) {
  auto r = co_await SubmitPayment(std::move(tradeNo), methodId);
  if (!r) co_return ui::Fail(handleError(r.error(), AppLocalizations::of().submitPaymentFailed()));
  co_return r;
}

// methodId is used only in the v2board request; a ppanel order got its method when it was created.
ui::Task<ui::Result<CheckoutResult>> PaymentClient::SubmitPayment(std::string tradeNo, int64_t methodId) {
  const auto& l = AppLocalizations::of();
  if (!api_.token()) co_return ui::Fail(PaymentFailure(l.notLoggedInCannotSubmitPayment()));
  if (api_.isDavive()) {
    PanelRequest r = DaviveHttp::jsonRequest("POST", "public/portal/order/checkout", /*mutating=*/true);
    Json body{{"orderNo", tradeNo}};
    // The return address is optional: if none can be built, or it is blank, the key is left out
    // instead of being sent empty.
    if (auto back = davive::checkoutReturnUrl(api_.apiBaseUrl().value_or(""), tradeNo);
        back && !ui::Trim(*back).empty()) {
      body["returnUrl"] = ui::Trim(*back);
    }
    r.body = std::move(body);
    // Reading the token without a check relies on the test at the top of this method.
    r.headers = {{"Authorization", *api_.token()}};
    auto reply = co_await api_.send(std::move(r));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    // Three outcomes are told apart: a reply that counts as a failure, one with a checkout, and
    // one with neither. Hence the double dereference, first of the Result and then of the optional
    // inside it. In the last case the panel's message is preferred to the general text.
    auto checkout = davive::checkoutResultFromEnvelope(reply->data);
    if (!checkout) co_return ui::Fail(std::move(checkout.error()));
    if (*checkout) co_return **checkout;
    if (auto m = apiErrorFromBody(reply->data)) co_return ui::Fail(PaymentFailure(*m));
    co_return ui::Fail(PaymentFailure(l.submitPaymentFailedServerError()));
  }
  PanelRequest r =
      V2boardPaymentPost("/user/order/checkout", {{"trade_no", tradeNo}, {"method", std::to_string(methodId)}});
  r.headers = {{"Authorization", *api_.token()}};
  // These have to be appended after the assignment above, which replaces the whole header list.
  for (auto& header : checkoutContextHeaders(ApiBase())) r.headers.push_back(std::move(header));
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  co_return v2boardCheckoutFromReply(reply->statusCode, reply->data);
}

ui::Task<ui::Result<std::string>> PaymentClient::createBalanceRechargeOrder(int64_t amountCents, int64_t methodId) {
  const auto& l = AppLocalizations::of();
  // Starts as the "not logged in" failure and is overwritten only when there is a token, so that
  // case reaches the shared handleError below without a branch of its own.
  ui::Result<std::string> r = ui::Fail(PaymentFailure(l.notLoggedInCannotCreateOrder()));
  if (api_.token() && api_.isDavive()) {
    auto order = co_await DaviveRecharge(amountCents, methodId);
    // Only the order number is passed on. A checkout that came with the order is dropped, and the
    // caller starts the payment with submitPayment.
    r = order ? ui::Result<std::string>(order->orderNo) : ui::Result<std::string>(ui::Fail(std::move(order.error())));
  } else if (api_.token()) {
    r = co_await CreateBalanceRechargeOrder(amountCents);
  }
  if (!r) co_return ui::Fail(handleError(r.error(), l.createOrderFailed()));
  co_return r;
}

// The caller must have checked the token. No payment method is sent: on v2board it is chosen
// later, in submitPayment.
ui::Task<ui::Result<std::string>> PaymentClient::CreateBalanceRechargeOrder(int64_t amountCents) {
  const auto& l = AppLocalizations::of();
  // A top-up is saved as an order with the period "deposit" and plan 0. The amount goes out
  // unscaled, so 5000 is sent as "5000".
  auto reply = co_await api_.send(V2boardPaymentPost(
      "/user/order/save", {{"period", "deposit"}, {"deposit_amount", std::to_string(amountCents)}, {"plan_id", "0"}}));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (!body.is_object()) co_return ui::Fail(PaymentFailure(l.createOrderFailedServerError()));
  const Json& message = panel_json::Field(body, "message");
  const Json& data = panel_json::Field(body, "data");
  if (!message.is_null() && (data.is_null() || reply->statusCode != 200))
    co_return ui::Fail(PaymentFailure(TextForm(message)));
  // Any data that is not null is taken as the order number, in its text form.
  if (reply->statusCode == 200 && !data.is_null()) co_return TextForm(data);
  co_return ui::Fail(PaymentFailure(l.createOrderFailedServerError()));
}

// Shared by both top-up calls, which check the token first. One reply is read twice: for the order
// number, which must be there, and for a checkout, which may be missing.
ui::Task<ui::Result<OrderWithCheckout>> PaymentClient::DaviveRecharge(int64_t amountCents, int64_t methodId) {
  PanelRequest r = DaviveHttp::jsonRequest("POST", "public/order/recharge", /*mutating=*/true);
  r.body = Json{{"amount", amountCents}, {"payment", davive::orderPaymentFieldValue(methodId)}};
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  auto orderNo = davive::orderNoFromResponse(reply->statusCode, reply->data);
  if (!orderNo) co_return ui::Fail(std::move(orderNo.error()));
  auto checkout = davive::checkoutResultFromEnvelope(reply->data);
  if (!checkout) co_return ui::Fail(std::move(checkout.error()));
  // An empty optional here is still a success: the order exists and can be paid through
  // submitPayment.
  co_return OrderWithCheckout{*checkout, *orderNo};
}

ui::Task<ui::Result<OrderWithCheckout>> PaymentClient::createDaviveBalanceRechargeOrder(int64_t amountCents,
                                                                                        int64_t methodId) {
  if (!api_.token()) co_return ui::Fail(PaymentFailure(AppLocalizations::of().notLoggedInCannotCreateOrder()));
  co_return co_await DaviveRecharge(amountCents, methodId);
}

ui::Task<ui::Result<OrderWithCheckout>> PaymentClient::createDavivePlanOrderWithPayment(
    std::optional<std::string> coupon, int64_t methodId, std::string period, int64_t planId,
    std::optional<int64_t> quantity) {
  const auto& l = AppLocalizations::of();
  if (!api_.token()) co_return ui::Fail(PaymentFailure(l.notLoggedInCannotCreateOrder()));
  // The period itself is never sent. It is turned into a quantity together with the caller's own,
  // and if none results the call fails before anything reaches the panel.
  auto buy = davive::resolvePurchaseQuantity(period, quantity);
  if (!buy) co_return ui::Fail(PaymentFailure(l.createOrderFailed()));
  PanelRequest r = DaviveHttp::jsonRequest("POST", "public/order/purchase", /*mutating=*/true);
  Json body = Json::object();
  body["subscribe_id"] = std::to_string(planId);
  body["quantity"] = *buy;
  body["payment"] = davive::orderPaymentFieldValue(methodId);
  // The key is sent even without a coupon, then as an empty text.
  body["coupon"] = ui::Trim(coupon.value_or(""));
  r.body = std::move(body);
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  auto orderNo = davive::orderNoFromResponse(reply->statusCode, reply->data);
  if (!orderNo) co_return ui::Fail(std::move(orderNo.error()));
  // Only the order number is read from this reply, so the payment always needs a submitPayment
  // afterwards.
  co_return OrderWithCheckout{std::nullopt, *orderNo};
}

}  // namespace zelk::app
