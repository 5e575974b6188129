/*
 * Checks the plan code at three levels: converting raw panel rows into plan JSON, reading that
 * JSON into records, and fetching a plan through PlanClient from a test panel. The first two
 * levels are plain functions fed with literal JSON. The client tests run once for each panel kind,
 * and most need a login before the fetch. They share the fixture's panel, whose rows, plans and
 * valid token they change to provoke failures.
 */
#include "app/panel/plan_client.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"
#include "app/panel/davive_plans.h"
#include "app/panel/panel_fixture.h"

namespace zelk::app {
namespace {

using testing::PanelSessionTest;
using testing::RequestTarget;
using testing::TestPanel;
using ui::Json;
using ui::testing::RunSync;

// Builds the smallest row the conversion needs. The discount is passed as JSON because the cases
// give it both as a list of tiers and as a single object.
Json Row(int64_t unitPrice, const char* unit, Json discount) {
  return Json{
      {"id", 9}, {"name", "P"}, {"unit_price", unitPrice}, {"unit_time", unit}, {"discount", std::move(discount)}};
}

// (quantity, price, list price or -1, off percent or -1, months) of each billing option.
using Option = std::tuple<int64_t, int64_t, int64_t, double, int64_t>;
// Optional keys that are absent come out as -1, so comparing the tuples also proves that a base
// option carries no list price and no percent. The order of the options counts too.
std::vector<Option> OptionsOf(const Json& plan) {
  std::vector<Option> out;
  for (const auto& o : plan.value("billing_options", Json::array())) {
    out.emplace_back(o["quantity"].get<int64_t>(), o["price"].get<int64_t>(), o.value("list_price", int64_t{-1}),
                     o.value("tier_discount_off_percent", -1.0), o["months"].get<int64_t>());
  }
  return out;
}

// A tier's discount is the percentage still to be paid, so 90 means ten percent off. In the
// monthly case three months cost 1000 * 3 * 0.90 = 2700 and twelve cost 1000 * 12 * 0.80 = 9600.
// The half year has no tier of its own and stays at 6 * 1000 = 6000.
TEST(DavivePlanConversion, PeriodPricesAndBillingOptionsOfTheTiers) {
  struct Case {
    const char* name;
    Json row;
    // Periods without a matching tier are the unit price times the months. In the weekly case the
    // tier of 3 sets the quarter to 1000 * 3 * 0.50 = 1500, with the discount given as the text
    // "50". The rounding case has 5 * 3 * 0.90 = 13.5, which must become 14.
    std::vector<Json> prices;  // month, quarter, half year, year, two and three years
    // A tier that takes nothing off has neither list price nor percent, as the minute case shows
    // with 30 * 10 = 300. That case also has no option for a single unit. A discount of 0 keeps
    // the full price of 6000 and still reports 100 percent off.
    std::vector<Option> options;
  } cases[] = {
      {"monthly with two tiers",
       Row(1000, "Month", Json::parse(R"([{"quantity":3,"discount":90},{"quantity":12,"discount":80}])")),
       {1000, 2700, 6000, 9600, 24000, 36000},
       {{1, 1000, -1, -1, 1}, {3, 2700, 3000, 10.0, 3}, {12, 9600, 12000, 20.0, 12}}},
      {"yearly: the tier of one unit is the base",
       Row(1000, "Year", Json::parse(R"({"quantity":1,"discount":80})")),
       {1000, 3000, 6000, 9600, 24000, 36000},
       {{1, 1000, -1, -1, 12}}},
      {"weekly: no months per unit, a tier of 3 is three months",
       Row(1000, "Week", Json::parse(R"([{"quantity":3,"discount":"50"}])")),
       {1000, 1500, 6000, 12000, 24000, 36000},
       {{1, 1000, -1, -1, 1}, {3, 1500, 3000, 50.0, 3}}},
      {"minutes: only the tiers",
       Row(10, "Minute", Json::parse(R"([{"quantity":30,"discount":100}])")),
       {10, 30, 60, 120, 240, 360},
       {{30, 300, -1, -1, 30}}},
      {"a discount of 0 is the list price, all off",
       Row(1000, "Month", Json::parse(R"([{"quantity":6,"discount":0}])")),
       {1000, 3000, 6000, 12000, 24000, 36000},
       {{1, 1000, -1, -1, 1}, {6, 6000, 6000, 100.0, 6}}},
      {"halves round away from zero",
       Row(5, "Month", Json::parse(R"([{"quantity":3,"discount":90}])")),
       {5, 14, 30, 60, 120, 180},
       {{1, 5, -1, -1, 1}, {3, 14, 15, 10.0, 3}}},
      {"no unit price", Row(0, "Month", Json::parse(R"([{"quantity":3,"discount":90}])")), {0, 0, 0, 0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json plan = davive::subscribeRowToLegacyPlanJson(c.row);
    const char* keys[] = {"month_price", "quarter_price",  "half_year_price",
                          "year_price",  "two_year_price", "three_year_price"};
    // The six keys stand in the same order as the prices of a case, so a change to one list needs
    // the same change in the other.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(plan[keys[i]], c.prices[i]) << keys[i];
    EXPECT_EQ(OptionsOf(plan), c.options);
    // Without a positive unit price the key is left out altogether, not written as 0 or null. The
    // next check holds the billing options to the same rule when there are none.
    EXPECT_EQ(plan.contains("unit_price"), c.row["unit_price"].get<int64_t>() > 0);
    EXPECT_EQ(plan.contains("billing_options"), !c.options.empty());
  }
}

// The row mixes spellings and types on purpose: the id is a text, the unit comes as unitTime, and
// the description is a number.
TEST(DavivePlanConversion, TheLegacyKeysInOrder) {
  Json row = Json::parse(R"({"id":"7","node_group_id":2,"unit_price":1000,"unitTime":"Month","traffic":5,"name":"N",)"
                         R"("show":"yes","sell":0,"description":12,"replacement":0,"inventory":0,"created_at":3})");
  Json plan = davive::subscribeRowToLegacyPlanJson(row);
  std::vector<std::string> keys;
  for (const auto& [k, v] : plan.items()) keys.push_back(k);
  // Comparing whole vectors fixes the order of the keys and also fails on an extra or a lost one.
  // A new key in the conversion has to be added here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "group_id",
                                            "unit_price",
                                            "unit_time",
                                            "billing_options",
                                            "transfer_enable",
                                            "device_limit",
                                            "name",
                                            "speed_limit",
                                            "show",
                                            "sort",
                                            "renew",
                                            "content",
                                            "month_price",
                                            "quarter_price",
                                            "half_year_price",
                                            "year_price",
                                            "two_year_price",
                                            "three_year_price",
                                            "onetime_price",
                                            "reset_price",
                                            "reset_traffic_method",
                                            "capacity_limit",
                                            "created_at",
                                            "updated_at"}));
  EXPECT_EQ(plan["id"], 7);
  EXPECT_EQ(plan["unit_time"], "Month");
  // The text "yes" counts as shown.
  EXPECT_EQ(plan["show"], 1);
  EXPECT_EQ(plan["renew"], 0);
  EXPECT_EQ(plan["content"], "12");
  EXPECT_TRUE(plan["reset_price"].is_null());  // a replacement of 0 is none
  EXPECT_EQ(plan["capacity_limit"], 0);
  // An inventory of 0 is a real capacity of 0, while -1 becomes null. This row has no other key,
  // so the conversion must also cope with nearly everything absent.
  EXPECT_TRUE(davive::subscribeRowToLegacyPlanJson(Json{{"inventory", -1}})["capacity_limit"].is_null());
  EXPECT_TRUE(plan["device_limit"].is_null());
}

// Unit names are matched without regard to case or surrounding spaces, as " quarter " and "MONTH"
// show. A week gives 0 because it has no whole months, yet a day, a minute, an empty text and a
// missing unit give 1.
TEST(DavivePlanConversion, UnitsAndPercentFormulas) {
  const std::pair<const char*, int64_t> units[] = {{"Year", 12}, {" quarter ", 3}, {"Season", 3}, {"MONTH", 1},
                                                   {"Week", 0},  {"Day", 1},       {"Minute", 1}, {"", 1}};
  for (auto [u, m] : units) EXPECT_EQ(davive::monthsPerBillingUnit(std::string(u)), m) << u;
  EXPECT_EQ(davive::monthsPerBillingUnit(std::nullopt), 1);
  EXPECT_EQ(tierDiscountOffPercentFromPrices(1000, 850), 15.0);
  // One third off is 33.333..., cut to 33.33. Exact comparison of doubles works here because the
  // function prints two decimals and parses them again, which gives the same double as the
  // literal.
  EXPECT_EQ(tierDiscountOffPercentFromPrices(3, 2), 33.33);
  EXPECT_EQ(tierDiscountOffPercentFromPrices(1000, 1000), std::nullopt);
  // A list price of 0 must be turned away before the division.
  EXPECT_EQ(tierDiscountOffPercentFromPrices(0, -1), std::nullopt);
  EXPECT_EQ(tierDiscountOffPercentFromPayPercent(90), 10.0);
  EXPECT_EQ(tierDiscountOffPercentFromPayPercent(0), 100.0);
  EXPECT_EQ(tierDiscountOffPercentFromPayPercent(100), std::nullopt);
  EXPECT_EQ(tierDiscountOffPercentFromPayPercent(std::nullopt), std::nullopt);
  EXPECT_EQ(davive::unitTimeDisplayKey("  "), "Month");
  EXPECT_EQ(davive::unitTimeDisplayKey(" Year "), "Year");
  EXPECT_EQ(davive::resolveDaviveLanguage(), "zh-CN");  // no locale chosen in this program
  // The number 1 in the list is skipped, the text id "4" matches the number 4, and the first of
  // two matching rows wins. That is why the result has no x.
  auto found = davive::findSubscribeRowById(Json::parse(R"([1,{"id":"4"},{"id":4,"x":1}])"), 4);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->contains("x"));
}

// Wrong types are converted where possible: 1.9 is cut to 1, " 1000 " is trimmed and read as a
// number, and an object as content is kept as its JSON text.
TEST(PlanRecords, TheDetailReadsLooselyAndNeverFails) {
  PlanDetail d = PlanDetail::fromJson(Json::parse(
      R"({"id":"3","transfer_enable":1.9,"name":42,"show":true,"content":{"a":1},"month_price":" 1000 ",)"
      R"("reset_traffic_method":2,"unit_time":"Month","group_id":"x","billing_options":[{"price":0},{"quantity":"3",)"
      R"("price":2700,"list_price":3000},5]})"));
  EXPECT_EQ(d.id, 3);
  EXPECT_EQ(d.transferEnable, 1);
  EXPECT_EQ(d.name, "42");
  EXPECT_EQ(d.show, 1);
  EXPECT_EQ(d.content, R"({"a":1})");
  EXPECT_EQ(d.monthPrice, 1000);
  EXPECT_EQ(d.resetTrafficMethod, "2");
  ASSERT_TRUE(d.billingOptions);
  ASSERT_EQ(d.billingOptions->size(), 1u);  // the option of price 0 and the non-object dropped
  const PlanBillingOption& o = d.billingOptions->front();
  EXPECT_EQ(o.quantity, 3);
  // The option names no months and no type, so both are derived from its quantity of 3.
  EXPECT_EQ(o.months, 3);
  EXPECT_EQ(o.type, "davive_q_3");
  EXPECT_EQ(o.unitTime, "Month");
  // (3000 - 2700) / 3000 gives 10 percent.
  EXPECT_EQ(o.tierDiscountOffPercent, 10.0);  // from the prices
  // When no option survives, the field is unset rather than an empty list.
  EXPECT_FALSE(PlanDetail::fromJson(Json::parse(R"({"billing_options":[{"price":0}]})")).billingOptions);
  EXPECT_EQ(PlanDetail::fromJson(Json("text")), PlanDetail{});
}

// Numbers are still read loosely here, so the group id "1" becomes 1 and a renew of 2.7 becomes 2.
// Only a wrong type of name or content makes a plan fail.
TEST(PlanRecords, TheListPlanIsStrictAboutItsTexts) {
  Json plan =
      Json::parse(R"({"id":3,"group_id":"1","name":"Pro","show":1,"renew":2.7,"content":null,"month_price":1000,)"
                  R"("reset_traffic_method":"1","created_at":5})");
  auto p = Plan::fromJson(plan);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->groupId, 1);
  EXPECT_EQ(p->renew, 2);
  EXPECT_EQ(p->resetTrafficMethod, 1);
  Json written = p->toJson();
  EXPECT_EQ(written["show"], true);
  // Writing reduces renew to a boolean, so the 2 from above is lost and reads back as 1. The round
  // trip is therefore compared as JSON with JSON, not with the first record.
  EXPECT_EQ(written["renew"], true);
  EXPECT_TRUE(written["quarter_price"].is_null());
  auto back = Plan::fromJson(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toJson(), written);
  // The flags accept booleans and numbers but no texts, so "1" counts as 0.
  EXPECT_EQ(Plan::fromJson(Json::parse(R"({"id":1,"show":"1","renew":"1","name":"x"})"))->show, 0);
  // The three failures are a missing name, a name that is a number, and a content that is a
  // number.
  for (const char* bad : {R"({"id":1})", R"({"name":5})", R"({"name":"x","content":5})"}) {
    EXPECT_FALSE(Plan::fromJson(Json::parse(bad))) << bad;
  }
  auto list = PlanResponse::fromJson(Json{{"data", {plan, plan}}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->toJson()["data"].size(), 2u);
  // One bad plan fails the whole list, even after a good one.
  EXPECT_FALSE(PlanResponse::fromJson(Json{{"data", {plan, Json{{"name", 1}}}}}));
}

class PlanClientTest : public PanelSessionTest {};

TEST_P(PlanClientTest, ThePlanOfTheDetailPageFromThePanel) {
  PlanClient plans(*api_, *davive_);
  const auto& l = AppLocalizations::of();
  // No one is logged in yet, so the token check must answer before either route is taken.
  auto none = RunSync(plans.fetchPlanDetail(3)).value();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), l.notLoggedInCannotGetData());
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");

  auto plan = RunSync(plans.fetchPlanDetail(3)).value();
  ASSERT_TRUE(plan) << plan.error().Message();
  // These values are expected of both kinds, so the test panel's two sets of plans have to
  // describe the same plan 3.
  EXPECT_EQ(plan->id, 3);
  EXPECT_EQ(plan->name, "Pro");
  EXPECT_EQ(plan->monthPrice, 1000);
  EXPECT_EQ(plan->quarterPrice, 2700);
  EXPECT_EQ(plan->yearPrice, 9600);
  EXPECT_EQ(plan->resetPrice, 500);
  EXPECT_EQ(plan->content, "Fast lines");
  // The request slot must be free again once the fetch is done.
  EXPECT_EQ(api_->slotsInUse(), 0);
  if (Ppanel()) {
    ASSERT_TRUE(plan->billingOptions);
    EXPECT_EQ(plan->billingOptions->size(), 3u);
    EXPECT_EQ(plan->transferEnable, 107374182400);  // bytes on this kind
    EXPECT_EQ(plan->unitPrice, 1000);
    EXPECT_EQ(RequestTarget(panel_->lastTo("language=zh-CN")), "/v1/public/subscribe/list?language=zh-CN");
    // A hidden plan is still found through the panel.
    auto hidden = RunSync(plans.fetchPlanDetail(5)).value();
    ASSERT_TRUE(hidden) << hidden.error().Message();
    EXPECT_EQ(hidden->name, "Hidden");
    // A catalogue of this language answers without a request; one of another language does not.
    size_t asked = panel_->count("language=zh-CN");
    davive_->storeSubscribeCatalogue(Json::parse(R"([{"id":3,"name":"From the catalogue","month_price":1}])"), "zh-CN");
    // The name exists only in the stored catalogue, so seeing it proves where the plan came from.
    // The unchanged request count confirms it.
    EXPECT_EQ(RunSync(plans.fetchPlanDetail(3)).value()->name, "From the catalogue");
    EXPECT_EQ(panel_->count("language=zh-CN"), asked);
    // With the catalogue now marked en-US while the current language is zh-CN, the same id must go
    // back to the panel, and the count rises by exactly one.
    davive_->storeSubscribeCatalogue(Json::parse(R"([{"id":3,"name":"From the catalogue"}])"), "en-US");
    EXPECT_EQ(RunSync(plans.fetchPlanDetail(3)).value()->name, "Pro");
    EXPECT_EQ(panel_->count("language=zh-CN"), asked + 1);
  } else {
    EXPECT_FALSE(plan->billingOptions);
    EXPECT_EQ(plan->transferEnable, 100);  // whole gigabytes on this kind
    EXPECT_EQ(RequestTarget(panel_->lastTo("plan/fetch?id=3")), "/api/v1/user/plan/fetch?id=3");
  }
  // Both kinds must end in the same text by different ways: one finds no row with this id in the
  // list, the other recognizes the panel's own message.
  auto missing = RunSync(plans.fetchPlanDetail(77)).value();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), l.subscriptionPlanNotExist());
}

TEST_P(PlanClientTest, PanelRepliesThatAreNoPlan) {
  PlanClient plans(*api_, *davive_);
  const auto& l = AppLocalizations::of();
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  if (Ppanel()) {
    panel_->subscribeRows = Json::object();  // no list in the envelope
    EXPECT_EQ(RunSync(plans.fetchPlanDetail(3)).value().error().Message(), l.getPlanDetailFailedFormatError());
    // Changing the token on the panel's side makes the session's token stale, so the reply is a
    // 401 and its status is appended to the text.
    panel_->validToken = "other";
    EXPECT_EQ(RunSync(plans.fetchPlanDetail(3)).value().error().Message(), l.getPlanDetailFailed() + ": 401");
    return;
  }
  // Plan 3 exists here, so the failure below comes from the refused token and not from a missing
  // plan.
  panel_->plans = Json::parse(R"([{"id":3,"name":"Pro"}])");
  panel_->validToken = "other";  // the panel answers 403
  EXPECT_EQ(RunSync(plans.fetchPlanDetail(3)).value().error().Message(), l.getPlanDetailFailed() + ": 403");
}

INSTANTIATE_TEST_SUITE_P(BothPanels, PlanClientTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           // The returned text becomes part of the test's name, where GoogleTest
                           // allows only letters, digits and underscores.
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app
