/*
 * Checks the plain functions behind the shop pages by feeding them small JSON plans and
 * hand-filled records and comparing what comes back; no widget is built. The plan tests go from
 * the card's price options and content, through the detail page's options and default choice, to
 * the summary with a coupon or a preview. The last test covers order titles, periods and dates.
 * Expected wording is taken from the localizations, not spelled out. Within a test the records are
 * changed step by step, so later checks depend on the values left by earlier ones.
 */
#include "app/pages/shop/plan_options.h"

#include <gtest/gtest.h>

#include "app/common/json/testing.h"
#include "app/l10n/l10n.h"
#include "app/pages/shop/orders_page.h"

namespace zelk::app::shop {
namespace {

using ui::Json;

PlanDetail DetailOf(const char* json) { return PlanDetail::fromJson(Json::parse(json)); }

TEST(ShopPlanOptions, CardPricesAndDescriptions) {
  const auto& l = AppLocalizations::of();
  auto plan = Plan::fromJson(Json::parse(R"({"id":1,"name":"P","month_price":0,"year_price":9600,"onetime_price":5})"));
  ASSERT_TRUE(plan);
  auto options = priceOptionsFor(*plan);
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0], (PlanPriceOption{l.month(), "/" + l.month(), 0, 1, "month_price"}));
  EXPECT_EQ(options[1].periodKey, "year_price");
  // Zero months is how a one-time price is told from a periodic one.
  EXPECT_EQ(options[2].months, 0);
  EXPECT_TRUE(hasPeriodicPrice(*plan));  // a price of 0 counts
  EXPECT_TRUE(hasOnetimePrice(*plan));

  // The bare 3 counts in listSize but yields no line, hence 3 entries and 2 lines. Text is
  // trimmed, "label" stands in for "feature", and the string "off" means unsupported.
  auto features = PlanContent::from(R"( [{"feature":" Fast ","support":true},{"label":"Old","support":"off"},3] )");
  ASSERT_TRUE(features.features);
  EXPECT_EQ(features.listSize, 3u);
  ASSERT_EQ(features.lines.size(), 2u);
  EXPECT_EQ(features.lines[0].text, "Fast");
  EXPECT_FALSE(features.lines[1].supported);
  // An empty feature list counts as no features, so the trimmed description becomes the plain
  // text.
  auto described = PlanContent::from(R"({"description":" Best ","features":[]})");
  EXPECT_FALSE(described.features);
  EXPECT_EQ(described.text, "Best");
  EXPECT_EQ(PlanContent::from("<b>Html</b> ").text, "<b>Html</b> ");  // as received
  const std::string deep = ui::testing::DocumentNestedTooDeeply();
  EXPECT_TRUE(PlanContent::from(deep).text == deep);  // as received, as text that is no JSON
  // Only false, 0 and a "no" in whatever case or spacing turn support off here; null and even an
  // empty array leave it on.
  for (auto [v, supported] : std::vector<std::pair<Json, bool>>{{nullptr, true},
                                                                {false, false},
                                                                {0, false},
                                                                {1, true},
                                                                {2, true},
                                                                {" NO ", false},
                                                                {"yes", true},
                                                                {Json::array(), true}}) {
    EXPECT_EQ(planFeatureIsSupported(v), supported) << v.dump();
  }
}

TEST(ShopPlanOptions, DetailCardsDefaultsAndTheResetPackage) {
  // The clock is in milliseconds while expiredAt below is in seconds: 1'900'000'000 lies after
  // this moment and 1'700'000'000 before it.
  const int64_t now = 1'800'000'000'000;
  std::map<int64_t, DaviveOrderPre> previews;
  std::set<int64_t> previewing;
  PlanDetail v2 = DetailOf(
      R"({"id":3,"show":1,"unit_price":1000,"month_price":1000,"quarter_price":2700,"onetime_price":500,"reset_price":300})");
  // Without the subscription the reset card waits for it.
  auto options = detailOptions({v2, nullptr, previews, previewing, now});
  ASSERT_EQ(options.size(), 4u);
  // Three months at 1000 make 3000, and the quarter price of 2700 is 10% below that, which gives
  // the badge.
  EXPECT_EQ(options[1].tierListPrice, 3000);
  EXPECT_EQ(tierDiscountBadge(options[1]), "-10% " + AppLocalizations::of().sale());
  EXPECT_EQ(options[2].tierListPrice, std::nullopt) << "no list price for one-time";
  EXPECT_EQ(options[3].type, "reset_price");
  EXPECT_EQ(options[3].isLoading, true);
  // The user's own plan with low traffic keeps it; plenty of traffic drops it.
  SubscribeInfo info;
  info.plan.id = 3;
  info.expiredAt = 1'900'000'000;
  info.transferEnable = 1000;
  // 950 of 1000 used leaves little, so the reset card stays; 10 used removes it.
  info.u = 950;
  EXPECT_EQ(detailOptions({v2, &info, previews, previewing, now}).size(), 4u);
  info.u = 10;
  EXPECT_EQ(detailOptions({v2, &info, previews, previewing, now}).size(), 3u);
  info.u = 950;
  info.expiredAt = 1'700'000'000;  // expired
  EXPECT_EQ(detailOptions({v2, &info, previews, previewing, now}).size(), 3u);

  EXPECT_EQ(defaultOption(options, std::string("quarter_price"), std::nullopt)->type, "quarter_price");
  // An unknown period key falls back to the month count, and 0 months selects the one-time price.
  EXPECT_EQ(defaultOption(options, std::string("nope"), 0)->type, "onetime_price");
  EXPECT_EQ(defaultOption(options, std::nullopt, std::nullopt)->type, "month_price");

  // The renewal gate: the expired subscriber's own plan off sale.
  PlanDetail off = DetailOf(R"({"id":3,"show":0,"month_price":1})");
  // Relies on info still being expired from above. The three checks after it each lift one
  // condition: on sale, not expired, no subscription.
  EXPECT_TRUE(isPanelExpiredRenewBlocked(off, &info, now));
  EXPECT_FALSE(isPanelExpiredRenewBlocked(v2, &info, now));
  info.expiredAt = 1'900'000'000;
  EXPECT_FALSE(isPanelExpiredRenewBlocked(off, &info, now));
  EXPECT_FALSE(isPanelExpiredRenewBlocked(off, nullptr, now));
}

TEST(ShopPlanOptions, SummariesWithCouponsAndPreviews) {
  std::map<int64_t, DaviveOrderPre> previews;
  std::set<int64_t> previewing;
  PlanDetail v2 = DetailOf(R"({"id":3,"show":1,"month_price":999})");
  auto option = detailOptions({v2, nullptr, previews, previewing, 0}).front();
  // Type 2 is a percentage: 15% of 999 is 149.85, taken as 150, which leaves 849 to pay.
  Coupon percent = Coupon::fromJson(Json{{"type", 2}, {"value", 15}}, "P");
  Summary s = summaryOf(option, false, previews, percent);
  EXPECT_EQ(s.price, 999);
  EXPECT_EQ(s.listPrice, 999);
  EXPECT_EQ(s.tierDiscount, 0);
  EXPECT_EQ(s.pay, 849);
  EXPECT_EQ(s.couponDiscount, 150);
  // Type 1 is a fixed amount. 5000 exceeds the price, so the payment stops at 0 and the discount
  // shown is only the 999 really taken off.
  Coupon big = Coupon::fromJson(Json{{"type", 1}, {"value", 5000}}, "B");
  EXPECT_EQ(summaryOf(option, false, previews, big).pay, 0);
  EXPECT_EQ(summaryOf(option, false, previews, big).couponDiscount, 999);

  // A ppanel tier: the panel's preview decides every figure.
  PlanDetail pp = DetailOf(
      R"({"id":3,"show":1,"billing_options":[{"quantity":3,"price":2700,"list_price":3000,"months":3,"type":"davive_q_3"}]})");
  // The figures agree with each other: 3000 less 300 less 405 is 2295, with the fee of 12 outside
  // that sum.
  previews[3] = DaviveOrderPre{3000, 2295, 300, 405, 12};
  auto tier = detailOptions({pp, nullptr, previews, previewing, 0}).front();
  // The previewed amount replaces the 2700 from the plan's own JSON.
  EXPECT_EQ(tier.price, 2295);
  EXPECT_EQ(tier.tierListPrice, 3000);
  Summary p = summaryOf(tier, true, previews, std::nullopt);
  EXPECT_EQ(p.listPrice, 3000);
  EXPECT_EQ(p.tierDiscount, 300);
  EXPECT_EQ(p.pay, 2295);
  EXPECT_EQ(p.couponDiscount, 405);
  EXPECT_EQ(p.fee, 12);
  previewing.insert(3);
  EXPECT_TRUE(detailOptions({pp, nullptr, previews, previewing, 0}).front().isPreLoading);
}

TEST(ShopOrders, TitlesPeriodsAndDates) {
  const auto& l = AppLocalizations::of();
  Order o;
  o.type = 3;
  EXPECT_EQ(orderTitle(o, true), l.resetPrice());
  o.type = 7;
  EXPECT_EQ(orderTitle(o, true), l.unknownPlanName());
  o.plan.name = " Pro ";
  EXPECT_EQ(orderTitle(o, true), "Pro");
  o.type = 9;
  EXPECT_EQ(orderTitle(o, false), l.balanceRecharge());
  o.type = 1;
  o.plan.name = "DePoSit";
  // The plan name "deposit", in mixed case here, is not shown as a name.
  EXPECT_EQ(orderTitle(o, false), l.unknownPlanName());
  EXPECT_EQ(orderPeriodText("davive_q_6"), "6" + l.month());
  EXPECT_EQ(orderPeriodText("davive_q_x"), l.unknownPeriod());
  EXPECT_EQ(orderPeriodText("quarter_price"), l.quarterPrice());
  // Seconds and milliseconds of the same instant must give the same text.
  EXPECT_EQ(orderDateText(1700000000), orderDateText(1700000000000));
  EXPECT_EQ(orderDateText(1700000000).size(), 19u);
}

}  // namespace
}  // namespace zelk::app::shop
