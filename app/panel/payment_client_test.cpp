/*
 * Runs the catalogue, order and payment clients against a test panel, once as v2board and once as
 * ppanel, with shared expectations wherever the two agree. A test logs in, places orders through
 * PlaceOrder, pays or cancels them with PaymentClient, and then compares the returned records with
 * what the panel received and now holds. markPaid plays the payment provider's part. The order of
 * steps matters: calls made before Login expect the "not logged in" texts, and the panel refuses a
 * new plan order while another is unpaid.
 */
#include "app/panel/payment_client.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"
#include "app/panel/catalogue_client.h"
#include "app/panel/order_client.h"
#include "app/panel/panel_fixture.h"

namespace zelk::app {
namespace {

using testing::PanelSessionTest;
using testing::TestPanel;
using ui::Json;
using ui::testing::RunSync;

class ShopClientTest : public PanelSessionTest {
 protected:
  // The base class has to run first, since panel_ is used right after it.
  void SetUp() override {
    PanelSessionTest::SetUp();
    // The same three methods in each panel's own keys, "payment" for v2board and "platform" for
    // ppanel. Tests pass their ids as the method: 1 opens a page, 2 gives QR content, 3 pays from
    // the balance.
    panel_->paymentMethods =
        Json::parse(R"([{"id":1,"name":"Web","payment":"EPay"},{"id":2,"name":"Scan","payment":"qr"},)"
                    R"({"id":3,"name":"Balance","payment":"balance"}])");
    panel_->davivePaymentRows =
        Json::parse(R"([{"id":1,"name":"Web","platform":"epay"},{"id":2,"name":"Scan","platform":"qr"},)"
                    R"({"id":3,"name":"Balance","platform":"balance"}])");
  }
  // A plan order of the quarter: v2board creates it alone, ppanel with its payment method.
  ui::Result<std::string> PlaceOrder(int64_t method, std::optional<std::string> coupon = std::nullopt) {
    // The value() call unwraps only what RunSync adds. The client's own Result is returned, so a
    // test can also expect a refusal.
    if (!Ppanel()) return RunSync(OrderClient(*api_, *davive_).createOrder(3, "quarter_price", coupon)).value();
    auto r =
        RunSync(Payments().createDavivePlanOrderWithPayment(coupon, method, "quarter_price", 3, std::nullopt)).value();
    if (!r) return ui::Fail(std::move(r.error()));
    // The ppanel purchase returns no checkout, so on both panels the tests go on with
    // submitPayment.
    EXPECT_EQ(r->checkout, std::nullopt);
    return r->orderNo;
  }
  PaymentClient& Payments() {
    // Built on first use, after SetUp has run, and then kept for the rest of the test.
    if (!payments_) payments_ = std::make_unique<PaymentClient>(*api_);
    return *payments_;
  }
  std::unique_ptr<PaymentClient> payments_;
};

TEST_P(ShopClientTest, PlansCouponsAndPreviews) {
  CatalogueClient catalogue(*api_, *davive_);
  const auto& l = AppLocalizations::of();
  EXPECT_EQ(RunSync(catalogue.fetchPlans()).value().error().Message(), l.notLoggedInCannotGetData());
  EXPECT_EQ(RunSync(catalogue.checkCoupon("SPRING", 3)).value().error().Message(), l.notLoggedInCannotCheckCoupon());
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  auto plans = RunSync(catalogue.fetchPlans()).value();
  ASSERT_TRUE(plans) << plans.error().Message();
  ASSERT_EQ(plans->data.size(), 1u);  // ppanel: the hidden row is dropped
  EXPECT_EQ(plans->data[0].name, "Pro");
  EXPECT_EQ(plans->data[0].quarterPrice, 2700);
  ASSERT_TRUE(RunSync(catalogue.fetchPlans()).value());
  if (Ppanel()) {
    size_t lists = 0;
    // The match includes the "?" of the query, so only requests for the plan list itself are
    // counted.
    for (const auto& r : panel_->requests())
      lists += testing::RequestTarget(r).starts_with("/v1/public/subscribe/list?");
    EXPECT_EQ(lists, 1u);  // the second list came from the kept catalogue
  }

  auto coupon = RunSync(catalogue.checkCoupon("SPRING", 3)).value();
  ASSERT_TRUE(coupon) << coupon.error().Message();
  // Type 2 with value 15 is the 15 percent taken off the totals below; both panels must report it
  // under the same keys.
  EXPECT_EQ((*coupon)["type"], 2);
  EXPECT_EQ((*coupon)["value"], 15);
  EXPECT_EQ(RunSync(catalogue.checkCoupon("NOPE", 3)).value().error().Message(), "Invalid coupon");

  auto pre = RunSync(catalogue.previewDaviveOrder(3, 3, std::string("  SPRING "))).value();
  // On v2board the preview fails in the client: the count of 0 shows that no request was sent.
  if (!Ppanel()) {
    EXPECT_EQ(pre.error().Message(), "previewDaviveOrder is only for DAvive");
    EXPECT_EQ(panel_->count("order/pre"), 0u);
    return;
  }
  ASSERT_TRUE(pre) << pre.error().Message();
  // 3000 less the 300 quantity discount is 2700; the coupon takes another 405 and leaves 2295.
  EXPECT_EQ(*pre, (DaviveOrderPre{3000, 2295, 300, 405, 0}));  // 2700 less 15 % (405)
  auto sent = testing::JsonFields(testing::BodyOf(panel_->lastTo("order/pre")));
  // The blanks around the coupon given above must be gone from the request.
  EXPECT_EQ(sent["coupon"], "SPRING");
  EXPECT_EQ(sent["subscribe_id"], "3");
  EXPECT_EQ(sent["quantity"], "3");
  EXPECT_EQ(RunSync(catalogue.previewDaviveOrder(3, 3, std::string("NOPE"))).value().error().Message(),
            "Invalid coupon");
}

TEST_P(ShopClientTest, AnOrderIsPaidOnThePageOrByQrAndCancelled) {
  const auto& l = AppLocalizations::of();
  EXPECT_EQ(RunSync(Payments().checkOrderStatus("T1")).value().error().Message(),
            l.notLoggedInCannotCheckOrderStatus());
  EXPECT_EQ(RunSync(Payments().submitPayment("T1", 1)).value().error().Message(), l.notLoggedInCannotSubmitPayment());
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");

  auto trade = PlaceOrder(1, "SPRING");
  ASSERT_TRUE(trade) << trade.error().Message();
  auto detail = RunSync(Payments().fetchOrderDetail(*trade)).value();
  ASSERT_TRUE(detail) << detail.error().Message();
  EXPECT_EQ(detail->tradeNo, *trade);
  EXPECT_EQ(detail->status, kOrderWaiting);
  EXPECT_EQ(detail->totalAmount, 2295);  // the quarter's 2700 less 15 %

  auto checkout = RunSync(Payments().submitPayment(*trade, 1)).value();
  ASSERT_TRUE(checkout) << checkout.error().Message();
  // Type 1 carries the address of a payment page; the QR order further down has type 0 and carries
  // the content to be scanned.
  EXPECT_EQ(checkout->type, 1);
  EXPECT_EQ(checkout->data, panel_->payPage(*trade));
  // The panels learn the app's address differently: ppanel from a return URL holding the order
  // number between encoded quotes, v2board from the headers, where Origin has no trailing slash
  // and Referer has one.
  if (Ppanel()) {
    EXPECT_EQ(testing::JsonFields(testing::BodyOf(panel_->lastTo("order/checkout")))["returnUrl"],
              panel_->entry() + "/#/payment?order_no=%22" + *trade + "%22");
  } else {
    EXPECT_EQ(testing::HeaderOf(panel_->lastTo("order/checkout"), "Origin"), panel_->entry());
    EXPECT_EQ(testing::HeaderOf(panel_->lastTo("order/checkout"), "Referer"), panel_->entry() + "/");
  }
  // Opening the checkout pays nothing: the order stays waiting until markPaid. The -1 makes a
  // failed call show up as a wrong status.
  EXPECT_EQ(RunSync(Payments().checkOrderStatus(*trade)).value().value_or(-1), kOrderWaiting);
  ASSERT_TRUE(panel_->markPaid(*trade));
  EXPECT_EQ(RunSync(Payments().checkOrderStatus(*trade)).value().value_or(-1), kOrderCompleted);
  // This tests the Result and not the bool inside it: a refusal is a failure, not a successful
  // false.
  EXPECT_FALSE(RunSync(Payments().cancelOrder(*trade)).value());  // paid: the panel refuses

  // A second order: QR content, then cancelled.
  auto second = PlaceOrder(2);
  ASSERT_TRUE(second) << second.error().Message();
  auto qr = RunSync(Payments().submitPayment(*second, 2)).value();
  ASSERT_TRUE(qr) << qr.error().Message();
  EXPECT_EQ(qr->type, 0);
  EXPECT_EQ(qr->data, "zelk-test-qr://pay/" + *second);
  // Here both layers are checked: the call succeeded, and the panel reported the order closed.
  auto cancelled = RunSync(Payments().cancelOrder(*second)).value();
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(RunSync(Payments().checkOrderStatus(*second)).value().value_or(-1), kOrderCancelled);
  EXPECT_EQ(panel_->ordersWithStatus(kOrderCancelled), 1u);
  EXPECT_EQ(panel_->ordersWithStatus(kOrderCompleted), 1u);
  // The panel's own message must come through unchanged, not replaced by the general detail text.
  EXPECT_EQ(RunSync(Payments().fetchOrderDetail("missing")).value().error().Message(), "Order does not exist");
}

TEST_P(ShopClientTest, TopUpThenPayFromTheBalance) {
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  std::string topUp;
  if (Ppanel()) {
    auto order = RunSync(Payments().createDaviveBalanceRechargeOrder(5000, 1)).value();
    ASSERT_TRUE(order) << order.error().Message();
    topUp = order->orderNo;
    // ppanel fixes the method when the top-up is created, as text. The v2board fields below hold
    // none, because it follows with submitPayment.
    EXPECT_EQ(testing::JsonFields(testing::BodyOf(panel_->lastTo("order/recharge")))["payment"], "1");
  } else {
    auto order = RunSync(Payments().createBalanceRechargeOrder(5000, 1)).value();
    ASSERT_TRUE(order) << order.error().Message();
    topUp = *order;
    auto f = panel_->fieldsTo("order/save");
    EXPECT_EQ(f["period"], "deposit");
    EXPECT_EQ(f["deposit_amount"], "5000");
    EXPECT_EQ(f["plan_id"], "0");
  }
  auto page = RunSync(Payments().submitPayment(topUp, 1)).value();
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_TRUE(panel_->markPaid(topUp));
  EXPECT_EQ(panel_->balance, 5000);

  auto trade = PlaceOrder(3);
  ASSERT_TRUE(trade) << trade.error().Message();
  auto paid = RunSync(Payments().submitPayment(*trade, 3)).value();
  ASSERT_TRUE(paid) << paid.error().Message();
  // Paying from the balance needs no page and no markPaid: the checkout itself reports the order
  // paid, the status is completed, and 5000 less 2700 leaves 2300.
  EXPECT_TRUE(paid->paidAlready()) << paid->data;
  EXPECT_EQ(RunSync(Payments().checkOrderStatus(*trade)).value().value_or(-1), kOrderCompleted);
  EXPECT_EQ(panel_->balance, 5000 - 2700);
  // The client does not check the amount, so this refusal is the panel's answer.
  EXPECT_EQ(RunSync(Payments().createBalanceRechargeOrder(0, 1)).value().error().Message(), "Invalid amount");
}

TEST_P(ShopClientTest, APaymentCallThatLosesItsReplyIsNotSentAgain) {
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  const std::string create = Ppanel() ? "order/purchase" : "order/save";
  {
    std::lock_guard lock(panel_->mu);  // the panel's threads read it
    // The panel handles the request and then withholds its reply. The client sees a failure
    // although the order exists, which is when a replay would do harm.
    panel_->dropReplyOnce = {create};
  }
  auto lost = PlaceOrder(1);
  ASSERT_FALSE(lost);
  EXPECT_EQ(panel_->count(create), 1u);  // not replayed, not failed over
  EXPECT_EQ(panel_->ordersWithStatus(kOrderWaiting), 1u);
  // The order the panel made stays the one unpaid order: a second try is refused by the panel.
  auto again = PlaceOrder(1);
  ASSERT_FALSE(again);
  EXPECT_EQ(panel_->ordersWithStatus(kOrderWaiting), 1u);
  auto listed = RunSync(OrderClient(*api_, *davive_).fetchOrders()).value();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->data.size(), 1u);
  const std::string trade = listed->data[0].tradeNo.empty() ? "A1" : listed->data[0].tradeNo;

  {
    std::lock_guard lock(panel_->mu);  // the panel's threads read it
    panel_->dropReplyOnce = {"order/checkout"};
  }
  // A lost checkout reply is likewise reported as a failure after a single request.
  EXPECT_FALSE(RunSync(Payments().submitPayment(trade, 1)).value());
  EXPECT_EQ(panel_->count("order/checkout"), 1u);
  {
    std::lock_guard lock(panel_->mu);  // the panel's threads read it
    // Now the request itself is lost. The path differs because ppanel reads the status from the
    // order detail.
    panel_->dropRequestOnce = {Ppanel() ? "order/detail" : "order/check"};
  }
  auto status = RunSync(Payments().checkOrderStatus(trade)).value();  // a GET: replayed
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, kOrderWaiting);
  // After every lost message the panel has still made just one order.
  EXPECT_EQ(panel_->orderCount, 1);
}

// Each TEST_P above runs once per panel kind, with the kind's name at the end of the test name.
INSTANTIATE_TEST_SUITE_P(BothPanels, ShopClientTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app
