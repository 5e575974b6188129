/*
 * Checks the order code at three depths: the reshaping of ppanel rows and replies, the record
 * readers, and an OrderClient run against a test panel of each kind. Reshaped rows are passed on
 * to Order::fromJson, which holds both layers to one JSON shape. The client tests sign in before
 * their calls can succeed, then read the panel's request counts and last bodies to see what was
 * really sent. Those counts add up within a test, so moving a call changes the numbers expected
 * after it.
 */
#include "app/panel/order_client.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"
#include "app/panel/api_subscribe.h"
#include "app/panel/davive_orders.h"
#include "app/panel/panel_fixture.h"

namespace zelk::app {
namespace {

using testing::BodyOf;
using testing::PanelSessionTest;
using testing::TestPanel;
using ui::Json;
using ui::testing::RunSync;

// Each converted row is also read by the strict order reader, so a conversion that leaves a text
// where a number belongs fails here.
TEST(DaviveOrderConversion, RowsInTheLegacyShape) {
  struct Case {
    const char* name;
    Json row;
    std::string tradeNo;
    // Held as Json so that a row without a platform number can expect an explicit null, which
    // differs from an empty text.
    Json callbackNo;
    // The row's states 1, 2, 3, 4 and 5 become 0, 1, 2, 2 and 3; an unknown 9 or an absent status
    // becomes 0, waiting.
    int64_t status;
    // Type 1 with quantity 3 gives "davive_q_3" and without a quantity "davive_new". Type 3 stays
    // "reset_price" even with quantity 4, while the unlisted type 7 depends on its quantity alone:
    // "2" is read as 2, and 0 gives an empty period.
    std::string period;
  } cases[] = {
      {"order number, no trade number",
       Json::parse(R"({"order_no":"A1","trade_no":"","status":1,"type":1,"quantity":3})"), "A1", nullptr, 0,
       "davive_q_3"},
      {"the platform's trade number",
       Json::parse(R"({"order_no":"A1","trade_no":" T9 ","status":2,"type":1,"quantity":3})"), "T9", "T9", 1,
       "davive_q_3"},
      {"status 3", Json::parse(R"({"status":3,"type":2})"), "", nullptr, 2, "davive_renew"},
      {"status 4 as 3", Json::parse(R"({"status":4,"type":1})"), "", nullptr, 2, "davive_new"},
      {"completed", Json::parse(R"({"status":5,"type":3,"quantity":4})"), "", nullptr, 3, "reset_price"},
      {"unknown status", Json::parse(R"({"status":9,"type":4})"), "", nullptr, 0, "davive_recharge"},
      {"another type without quantity", Json::parse(R"({"type":7,"quantity":0})"), "", nullptr, 0, ""},
      {"another type with quantity", Json::parse(R"({"type":7,"quantity":"2"})"), "", nullptr, 0, "davive_q_2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json o = davive::orderRowToLegacyOrderJson(c.row);
    EXPECT_EQ(o["trade_no"], c.tradeNo);
    EXPECT_EQ(o["callback_no"], c.callbackNo);
    EXPECT_EQ(o["status"], c.status);
    EXPECT_EQ(o["period"], c.period);
    auto order = Order::fromJson(o);
    ASSERT_TRUE(order) << order.error().Message();
    // The name is empty, not the reader's unknown-plan name, because the conversion supplies a
    // plan object; the reader's fallback runs only for a null or absent plan.
    EXPECT_EQ(order->plan.name, "");  // the stub plan of a row without its plan
    EXPECT_EQ(order->plan.show, 1);
    EXPECT_EQ(order->plan.renew, 1);
  }
  // Ids and times arrive here partly as texts ("3", "8", "11") and must leave as integers, since
  // the strict reader refuses numeric texts. The null coupon_discount must not hide the
  // discount_amount of 100.
  Json full = davive::orderRowToLegacyOrderJson(Json::parse(
      R"({"id":5,"user_id":2,"subscribe_id":"3","payment":{"id":"8","platform":"alipay"},"amount":2700,"fee_amount":27,)"
      R"("coupon_discount":null,"discount_amount":100,"commission":9,"checkout_url":"https://pay/x","created_at":"11",)"
      R"("subscribe":{"id":3,"name":"Pro","unit_price":1000}})"));
  EXPECT_EQ(full["plan_id"], 3);
  EXPECT_EQ(full["payment_id"], 8);
  EXPECT_EQ(full["payment_method"], "alipay");
  EXPECT_EQ(full["payment_url"], "https://pay/x");
  EXPECT_EQ(full["total_amount"], 2700);
  EXPECT_EQ(full["handling_amount"], 27);
  EXPECT_EQ(full["discount_amount"], 100);
  EXPECT_EQ(full["commission_balance"], 9);
  EXPECT_EQ(full["created_at"], 11);
  EXPECT_EQ(full["plan"]["name"], "Pro");
  EXPECT_EQ(full["plan"]["month_price"], 1000);
  // Without a payment object the row's own "method" names the payment; with neither, the field is
  // null and not an empty text.
  EXPECT_EQ(davive::orderRowToLegacyOrderJson(Json::parse(R"({"method":"balance"})"))["payment_method"], "balance");
  EXPECT_TRUE(davive::orderRowToLegacyOrderJson(Json::object())["payment_method"].is_null());
}

// A period's quantity is its number of months, or the positive number after "davive_q_". None
// means that the period cannot be bought by quantity, which createOrder turns into a refusal on
// ppanel.
TEST(DaviveOrderConversion, PeriodsQuantitiesAndOrderNumbers) {
  const std::pair<const char*, std::optional<int64_t>> periods[] = {{"month_price", 1},
                                                                    {"quarter_price", 3},
                                                                    {"half_year_price", 6},
                                                                    {"year_price", 12},
                                                                    {"two_year_price", 24},
                                                                    {"three_year_price", 36},
                                                                    {"davive_q_5", 5},
                                                                    {"davive_q_0", std::nullopt},
                                                                    {"davive_q_x", std::nullopt},
                                                                    {"onetime_price", std::nullopt},
                                                                    {"reset_price", std::nullopt},
                                                                    {"deposit", std::nullopt}};
  for (auto [p, q] : periods) EXPECT_EQ(davive::periodTypeToQuantity(p), q) << p;
  // This narrower parser does not know the v2board names: "month_price" has no quantity here,
  // though periodTypeToQuantity gives it 1.
  EXPECT_EQ(davive::davivePeriodTypeToQuantity("month_price"), std::nullopt);
  EXPECT_EQ(davive::orderPaymentFieldValue(12), "12");

  const auto& l = AppLocalizations::of();
  struct Reply {
    int64_t status;
    const char* body;
    std::string expected;  // the number, or the failure's text after "!"
  } replies[] = {
      {200, R"({"code":200,"data":{"order_no":"X"}})", "X"},
      {200, R"({"code":200,"data":"Y"})", "Y"},
      {200, R"({"code":400,"data":null,"msg":"订阅计划不存在"})", "!" + l.subscriptionPlanNotExist()},
      {200, R"({"code":200,"data":"null"})", "!" + l.createOrderFailedServerError()},
      {500, R"({"data":"Y"})", "!" + l.createOrderFailedServerError()},
      {200, R"({"message":"sold out","data":false})", "!" + l.planSoldOutBlocked()},
  };
  // The number may sit in an object or be the data itself. A bad HTTP status refuses even a reply
  // that carries "Y", a code of 400 refuses under status 200, and the text "null" does not count
  // as a number.
  for (const auto& r : replies) {
    auto no = davive::orderNoFromResponse(r.status, Json::parse(r.body));
    // Success and failure are folded into one text so that a single table covers both; the "!"
    // keeps a failure's text from passing as an order number.
    EXPECT_EQ(no ? *no : "!" + no.error().Message(), r.expected) << r.body;
  }
  // The "Exception:" prefix and the blanks around the text are dropped before it is matched; a
  // text that matches nothing comes back trimmed but otherwise unchanged.
  EXPECT_EQ(localizePanelOrderMessage("Exception:  该订阅已过期，无法续费"), l.planExpiredRenewBlocked());
  EXPECT_EQ(localizePanelOrderMessage("This plan cannot be renewed"), l.planCannotRenewBlocked());
  EXPECT_EQ(localizePanelOrderMessage(" other "), "other");
}

TEST(OrderRecords, TheOrderReaderIsStrict) {
  // The total of 999.9 is cut to 999, not rounded to 1000. The optional fields left out here must
  // read as none.
  Json order = Json::parse(
      R"({"plan_id":3,"type":1,"period":"month_price","trade_no":"T1","total_amount":999.9,)"
      R"("surplus_order_ids":[1,2],"status":3,"created_at":1,"updated_at":2,"plan":{"id":3,"name":"Pro"}})");
  auto o = Order::fromJson(order);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->totalAmount, 999);
  EXPECT_EQ(o->surplusOrderIds, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(o->plan.name, "Pro");
  // Writing turns each empty optional into null, so this round trip also proves that the reader
  // takes those nulls back as none.
  auto back = Order::fromJson(o->toJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *o);
  // An empty object is a valid order: numbers are 0, texts are empty and the plan is the
  // placeholder.
  EXPECT_EQ(Order::fromJson(Json::object())->plan.name, AppLocalizations::of().unknownPlanName());
  // Each text holds one value of the wrong JSON kind. A numeric text such as "3" is refused here,
  // whereas the order detail's reader would accept it.
  for (const char* bad : {R"({"plan_id":"3"})", R"({"trade_no":5})", R"({"surplus_order_ids":["1"]})", R"({"plan":[]})",
                          R"({"plan":{"name":7}})"}) {
    EXPECT_FALSE(Order::fromJson(Json::parse(bad))) << bad;
  }
  // One valid order followed by a 5 fails as a whole; the valid one is not returned alone.
  EXPECT_FALSE(OrderResponse::fromJson(Json{{"data", {order, 5}}}));

  // The text "2" becomes the id 2, a blank icon becomes none, and the fees become texts. A fee of
  // 0 must survive as "0" and not be taken for a missing fee.
  auto m = PaymentMethod::fromJson(davive::normalizeDavivePaymentMethodRow(
      Json::parse(R"({"id":"2","name":"Balance","platform":"balance","icon":" ","fee_percent":0,"fee_amount":100})")));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 2);
  EXPECT_EQ(m->payment, "balance");
  EXPECT_EQ(m->icon, std::nullopt);
  EXPECT_EQ(m->handlingFeePercent, "0");
  EXPECT_EQ(m->handlingFeeFixed, "100");
  EXPECT_FALSE(PaymentMethod::fromJson(Json::parse(R"({"name":3})")));
}

class OrderClientTest : public PanelSessionTest {};

// The steps build on each other: refusals while signed out, an empty list, one order, its listing,
// then a refused order. The request counts near the end include the first order.
TEST_P(OrderClientTest, AnOrderIsPlacedOnceAndListed) {
  OrderClient orders(*api_, *davive_);
  const auto& l = AppLocalizations::of();
  // The first value() unwraps what RunSync returns; the error() after it belongs to the call
  // itself.
  EXPECT_EQ(RunSync(orders.fetchOrders()).value().error().Message(), l.notLoggedInCannotGetOrder());
  EXPECT_EQ(RunSync(orders.createOrder(3, "month_price", std::nullopt)).value().error().Message(),
            l.notLoggedInCannotCreateOrder());
  EXPECT_EQ(RunSync(orders.fetchPaymentMethods()).value().error().Message(), l.notLoggedInCannotGetPaymentMethod());
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");

  auto empty = RunSync(orders.fetchOrders()).value();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->data.empty());
  auto trade = RunSync(orders.createOrder(3, "quarter_price", "  SPRING ")).value();
  ASSERT_TRUE(trade) << trade.error().Message();
  EXPECT_EQ(*trade, Ppanel() ? "A1" : "T1");
  auto fields = panel_->fieldsTo(Ppanel() ? "order/purchase" : "order/save");
  if (Ppanel()) {
    // The period is sent as a quantity, "quarter_price" giving 3, and the coupon loses its outer
    // blanks.
    EXPECT_EQ(fields["subscribe_id"], "3");
    EXPECT_EQ(fields["quantity"], "3");
    EXPECT_EQ(fields["coupon"], "SPRING");
  } else {
    EXPECT_EQ(fields["plan_id"], "3");
    EXPECT_EQ(fields["period"], "quarter_price");
    EXPECT_EQ(fields["coupon_code"], "  SPRING ");  // as typed on this kind
  }
  auto list = RunSync(orders.fetchOrders()).value();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->data.size(), 1u);
  const Order& o = list->data[0];
  EXPECT_EQ(o.tradeNo, *trade);
  EXPECT_EQ(o.planId, 3);
  EXPECT_EQ(o.status, 0);
  // The quarter costs 2700, and 15 % of that is 405, which leaves 2295 cents.
  EXPECT_EQ(o.totalAmount, 2295);  // the quarter less the coupon's 15 %
  // A ppanel row carries a type and a quantity but no period name, so the order placed as
  // "quarter_price" is listed by its quantity of 3.
  EXPECT_EQ(o.period, Ppanel() ? "davive_q_3" : "quarter_price");
  EXPECT_EQ(o.plan.name, "Pro");

  // A refusal is the panel's text, and nothing is sent twice.
  auto refused = RunSync(orders.createOrder(77, "month_price", std::nullopt)).value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), l.subscriptionPlanNotExist());
  // One request for the first order and one for the refused one; a repeat after the refusal would
  // make it 3.
  EXPECT_EQ(panel_->count(Ppanel() ? "order/purchase" : "order/save"), 2u);
  if (Ppanel()) {
    // No quantity for a one-time price: refused without a request; a reset needs the
    // subscription's id, which the subscription request leaves behind.
    EXPECT_EQ(RunSync(orders.createOrder(3, "onetime_price", std::nullopt)).value().error().Message(),
              l.createOrderFailed());
    EXPECT_EQ(RunSync(orders.createOrder(3, "reset_price", std::nullopt)).value().error().Message(),
              l.createOrderFailed());
    // The sum is still 2, so neither of the two refusals above reached the panel.
    EXPECT_EQ(panel_->count("order/purchase") + panel_->count("order/reset"), 2u);
    // OrderClient is not handed this object; the two share api_ and davive_. The reset that failed
    // a moment ago now succeeds with the id 41.
    ApiSubscribe subscribe(*api_, *session_, *davive_);
    ASSERT_TRUE(RunSync(subscribe.fetchSubscribeInfo(true)).value());
    auto reset = RunSync(orders.createOrder(3, "reset_price", std::nullopt)).value();
    ASSERT_TRUE(reset) << reset.error().Message();
    EXPECT_EQ(testing::JsonFields(BodyOf(panel_->lastTo("order/reset")))["user_subscribe_id"], "41");
    EXPECT_EQ(RunSync(orders.fetchOrders()).value()->data.back().period, "reset_price");
  } else {
    auto noPrice = RunSync(orders.createOrder(3, "half_year_price", std::nullopt)).value();
    EXPECT_EQ(noPrice.error().Message(), "This payment period cannot be purchased, please choose another period");
  }
}

// A v2board panel has one path for the methods. On ppanel the portal path is asked first, and the
// other path only when that one fails.
TEST_P(OrderClientTest, PaymentMethodsOfEitherPath) {
  OrderClient orders(*api_, *davive_);
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  auto methods = RunSync(orders.fetchPaymentMethods()).value();
  ASSERT_TRUE(methods) << methods.error().Message();
  ASSERT_EQ(methods->size(), 1u);
  if (!Ppanel()) {
    EXPECT_EQ((*methods)[0].payment, "AlipayF2F");
    EXPECT_EQ((*methods)[0].handlingFeePercent, "1.5");
    EXPECT_EQ(testing::HeaderOf(panel_->lastTo("getPaymentMethod"), "Content-Type"),
              "application/x-www-form-urlencoded");
    return;
  }
  EXPECT_EQ((*methods)[0].payment, "balance");
  EXPECT_EQ(panel_->count("portal/payment-method"), 1u);
  // An answer from the first path must end the search, so the second has seen no request yet.
  EXPECT_EQ(panel_->count("user/order/getPaymentMethod"), 0u);
  panel_->davivePortalPayments = false;  // the first path fails: the second answers
  methods = RunSync(orders.fetchPaymentMethods()).value();
  ASSERT_TRUE(methods) << methods.error().Message();
  EXPECT_EQ((*methods)[0].handlingFeeFixed, "100");
  EXPECT_EQ(panel_->count("user/order/getPaymentMethod"), 1u);
  // An empty list is a successful answer with no methods, not a failure.
  panel_->davivePaymentRows = Json::array();
  EXPECT_TRUE(RunSync(orders.fetchPaymentMethods()).value()->empty());
}

// The lambda names each run after its panel kind, so a failing test shows which one broke; gtest
// allows only letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(BothPanels, OrderClientTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app
