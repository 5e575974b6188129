/*
 * Feeds small JSON replies through the checkout, order detail and catalogue readers and compares
 * what comes out. Checkout outcomes are flattened to one string, "type/data" for a result and "!"
 * plus the text for a failure, so that one table can hold both. The server-error and status texts
 * are taken from AppLocalizations when the test runs, so those expectations do not depend on the
 * current language. The tests share no state and can run in any order.
 */
#include "app/panel/checkout_records.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"
#include "app/panel/catalogue_client.h"
#include "app/panel/order_detail.h"

namespace zelk::app {
namespace {

using ui::Json;

// "type/data", or "!" and the failure's text, or "none".
std::string CheckoutShown(const ui::Result<std::optional<CheckoutResult>>& r) {
  // The failure is looked at first because a refused reply holds no optional to open. A body with
  // code 500 and msg "Gateway down" ends here as "!Gateway down".
  if (!r) return "!" + r.error().Message();
  if (!*r) return "none";
  return std::to_string((*r)->type) + "/" + (*r)->data;
}

// The type is kept as a number where it reads as one ("2" gives 2, -1 stays -1) and is 1 when it
// is missing or a word, so "qr" does not mean QR content here. With status 200 the data wins over
// a message beside it; with 422 the message wins over the data. Null data, a body that is not an
// object and status 500 end in the server-error text. A JSON true becomes the text "true", which
// stands for paid already.
TEST(Checkout, V2boardReplies) {
  const auto& l = AppLocalizations::of();
  struct Case {
    int64_t status;
    const char* body;
    std::string expected;
  } cases[] = {
      {200, R"({"type":"2","data":"https://pay/x"})", "2/https://pay/x"},
      {200, R"({"data":"https://pay/x"})", "1/https://pay/x"},
      {200, R"({"type":"qr","data":"weixin://x"})", "1/weixin://x"},
      {200, R"({"type":-1,"data":true})", "-1/true"},
      {200, R"({"type":0,"data":"qr-content"})", "0/qr-content"},
      {422, R"({"message":"Payment method is not available"})", "!Payment method is not available"},
      {422, R"({"message":"m","data":"x"})", "!m"},
      {200, R"({"message":"m","data":"x"})", "1/x"},
      {200, R"({"data":null})", "!" + l.submitPaymentFailedServerError()},
      {200, R"([1])", "!" + l.submitPaymentFailedServerError()},
      {500, R"({"data":"x"})", "!" + l.submitPaymentFailedServerError()},
  };
  for (const auto& c : cases) {
    auto r = v2boardCheckoutFromReply(c.status, Json::parse(c.body));
    // This result has no optional inside, so it is flattened here and not by CheckoutShown.
    EXPECT_EQ(r ? std::to_string(r->type) + "/" + r->data : "!" + r.error().Message(), c.expected) << c.body;
  }
}

// A type beside "data" goes before the one inside it: "url" outside and "qr" inside give 1. An
// empty checkout_url hides the url next to it, yet the address nested under "stripe" is still
// found. The text "null" counts as no checkout, and so does a refused code that brings no message,
// which therefore is not a failure.
TEST(Checkout, PpanelEnvelopes) {
  struct Case {
    const char* body;
    std::string expected;
  } cases[] = {
      {R"({"code":200,"data":{"type":"qr","checkout_url":"https://pay/x"}})", "0/https://pay/x"},
      {R"({"code":200,"data":{"type":"link","checkout_url":"https://pay/x"}})", "1/https://pay/x"},
      {R"({"code":200,"data":{"checkout_url":"https://pay/x"}})", "1/https://pay/x"},
      {R"({"code":200,"data":{"checkout_url":"https://pay/qr/x"}})", "0/https://pay/qr/x"},
      {R"({"code":200,"data":{"checkout_url":"weixin://wxpay/x"}})", "0/weixin://wxpay/x"},
      {R"({"code":200,"type":"url","data":{"type":"qr","url":"https://a"}})", "1/https://a"},
      {R"({"code":0,"data":"SUCCESS"})", "1/SUCCESS"},
      {R"({"code":200,"data":"null"})", "none"},
      {R"({"code":200,"data":null})", "none"},
      {R"({"code":200,"data":{"checkout_url":"","stripe":{"checkout_url":"https://stripe/x"}}})", "1/https://stripe/x"},
      {R"({"code":200,"data":{"checkout_url":"","url":"https://u"}})",
       "none"},  // a present empty text stops the search
      {R"({"code":500,"msg":"Gateway down"})", "!Gateway down"},
      {R"({"code":500})", "none"},
      {R"("text")", "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckoutShown(davive::checkoutResultFromEnvelope(Json::parse(c.body))), c.expected) << c.body;
  // The paid words match in any case, while a page address is not one of them even though both
  // have type 1.
  EXPECT_TRUE((CheckoutResult{1, "Success"}).paidAlready());
  EXPECT_FALSE((CheckoutResult{1, "https://x"}).paidAlready());
}

TEST(Checkout, TypeWords) {
  struct Case {
    Json type;
    const char* text;
    int64_t expected;
  } cases[] = {{2, "", 1},
               {-1, "", 1},
               {0, "https://x", 0},
               {" QRCODE ", "https://x", 0},
               {"Stripe", "x", 1},
               {"native", "", 0},
               {"redirect", "x", 1},
               {nullptr, "HTTPS://x", 0},
               {nullptr, "https://x", 1},
               {"other", "https://qr", 0},
               {nullptr, "alipays://x", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(davive::checkoutTypeToInt(c.type, c.text), c.expected) << c.type.dump() << " " << c.text;
}

TEST(Checkout, OriginsHeadersAndReturnAddress) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A port other than the scheme's own stays in both headers, and the Referer is the origin with
  // one slash, without the API path.
  EXPECT_EQ(checkoutContextHeaders("https://panel.example:8443/api/v1/"),
            (Headers{{"Origin", "https://panel.example:8443"}, {"Referer", "https://panel.example:8443/"}}));
  // Spaces around the address are dropped, and 443 is left out because it is the default for
  // https.
  EXPECT_EQ(checkoutContextHeaders(" https://panel.example:443/api "),
            (Headers{{"Origin", "https://panel.example"}, {"Referer", "https://panel.example/"}}));
  // Without a scheme there is no origin, so no headers are given at all, rather than ones with a
  // guessed https.
  EXPECT_TRUE(checkoutContextHeaders("panel.example/api").empty());
  EXPECT_TRUE(checkoutContextHeaders("").empty());
  EXPECT_TRUE(checkoutContextHeaders("https:///x").empty());
  // The brackets of an IPv6 host stay, and its colons are not taken for the start of the port; 80
  // goes as the default for http.
  EXPECT_EQ(urlOrigin("http://[::1]:80/x"), "http://[::1]");
  // 99999 is above the highest port, 65535, and makes the whole address invalid instead of just
  // losing the port.
  EXPECT_EQ(urlOrigin("http://h:99999/"), std::nullopt);

  // Here https is assumed, so an address that gives no checkout headers can still give a portal
  // origin.
  EXPECT_EQ(davive::portalOriginFromApiBase("api.example/v1/"), "https://api.example");
  EXPECT_EQ(davive::portalOriginFromApiBase("http://api.example:8080/v1/"), "http://api.example:8080");
  EXPECT_EQ(davive::portalOriginFromApiBase("   "), "");
  // The order number travels as a quoted text: %22 is the double quote, so 2024 arrives as "2024"
  // and not as a number.
  EXPECT_EQ(davive::checkoutReturnUrl("https://api.example/v1/", "2024"),
            "https://api.example/#/payment?order_no=%222024%22");
  EXPECT_EQ(davive::checkoutReturnUrl("https://api.example/v1/", "  "), std::nullopt);
  EXPECT_EQ(davive::checkoutReturnUrl("", "2024"), std::nullopt);

  // 0 is below 1, so the period decides and a year gives 12. In the next line the 3 comes from the
  // end of the period's name.
  EXPECT_EQ(davive::resolvePurchaseQuantity("year_price", 0), 12);
  EXPECT_EQ(davive::resolvePurchaseQuantity("davive_q_3", std::nullopt), 3);
  // A quantity of 1 or more wins over the period, here 5 over the single month.
  EXPECT_EQ(davive::resolvePurchaseQuantity("month_price", 5), 5);
  EXPECT_EQ(davive::resolvePurchaseQuantity("whatever", -1), std::nullopt);
}

// Numbers may come as texts or fractions: "7" gives 7 and 3.9 gives 3. In the surplus list "x" and
// null are dropped while the readable entries keep their order, and a plan that is not an object
// counts as none.
TEST(OrderDetailRecord, ReadsLeniently) {
  auto o = OrderDetail::fromJson(Json::parse(
      R"({"id":"7","plan_id":3.9,"trade_no":"T1","period":"month_price","total_amount":"1200","handling_amount":"x",)"
      R"("surplus_order_ids":[1,"2","x",null,3.7],"status":1,"plan":"text","payment_url":"https://p","callback_no":5})"));
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->id, 7);
  EXPECT_EQ(o->planId, 3);
  EXPECT_EQ(o->totalAmount, 1200);
  EXPECT_EQ(o->handlingAmount, std::nullopt);
  EXPECT_EQ(o->surplusOrderIds, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(o->plan, std::nullopt);
  EXPECT_EQ(o->callbackNo, "5");
  EXPECT_EQ(o->statusText(), AppLocalizations::of().openingService());
  // Writing the record and reading it again must give an equal one, also for the fields that had
  // no value.
  auto back = OrderDetail::fromJson(o->toJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *o);
  EXPECT_EQ(OrderDetail::fromJson(Json::parse(R"({"surplus_order_ids":"1"})"))->surplusOrderIds, std::nullopt);
  // An unreadable total becomes 0, while the unreadable handling amount above becomes none.
  EXPECT_EQ(OrderDetail::fromJson(Json::parse(R"({"total_amount":"12a"})"))->totalAmount, 0);
  // A period that is not a text fails the whole record, although the number in callback_no was
  // simply turned into "5".
  EXPECT_FALSE(OrderDetail::fromJson(Json::parse(R"({"period":3})")));
  for (int64_t s : {5, -1}) EXPECT_EQ(orderStatusText(s), AppLocalizations::of().unknownStatus());
}

TEST(Catalogue, PpanelRowsAndPreviews) {
  Json rows =
      Json::parse(R"([{"id":1,"name":"a","show":1,"sort":3},{"id":2,"name":"b","show":" YES "},)"
                  R"({"id":3,"name":"c","show":"off"},{"id":4,"name":"d"},5,{"id":6,"name":"f","show":true,"sort":1},)"
                  R"({"id":7,"name":"g","show":"0"},{"id":8,"name":"h","show":0},{"id":9,"name":"i","show":"On"}])");
  Json plans = davive::subscribeCatalogToLegacyPlans(rows);
  std::vector<int64_t> ids;
  for (const auto& p : plans) ids.push_back(p["id"].get<int64_t>());
  // Rows 3, 7 and 8 are switched off, row 4 has no "show" and 5 is not an object, so four rows
  // stay. A missing sort counts as 0 and equal sorts keep the order of the rows: 2 and 9 (0), then
  // 6 (1), then 1 (3).
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 9, 6, 1}));

  // Prices are read as tolerantly as above, 1000.7 being cut to 1000, and amounts the reply does
  // not name are 0.
  auto pre = DaviveOrderPre::fromEnvelope(Json::parse(R"({"code":0,"data":{"price":"1200","amount":1000.7}})"));
  ASSERT_TRUE(pre);
  EXPECT_EQ(*pre, (DaviveOrderPre{1200, 1000, 0, 0, 0}));
  EXPECT_FALSE(DaviveOrderPre::fromEnvelope(Json::parse(R"({"code":400,"data":{"price":1}})")));
  // An accepted code is not enough: the data must be an object.
  EXPECT_FALSE(DaviveOrderPre::fromEnvelope(Json::parse(R"({"code":200,"data":[1]})")));
}

}  // namespace
}  // namespace zelk::app
