/*
 * Pins how loose panel JSON becomes the subscription and user records, and how a ppanel
 * subscription list is turned into the same record. The record tests feed small objects through
 * fromJson and compare single fields, then send a whole record through toJson and back to show
 * that the cached form loses nothing. The davive tests begin one step earlier, with raw panel
 * replies, and check which row is picked and which download URLs follow from it. The tests share
 * no fixture; each builds its own JSON.
 */
#include "app/panel/panel_records.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"
#include "app/panel/davive_subscribe.h"

namespace zelk::app {
namespace {

using ui::Json;

// Unwraps the result at once, so it suits only objects that parse; the failing "subscribe_url"
// case has to call fromJson itself.
SubscribeInfo Info(Json object) { return SubscribeInfo::fromJson(object).value(); }

TEST(SubscribeInfoRecord, LooseValuesAreCoerced) {
  // Null, zero and negative expiries all mean "never expires", so a panel that sends 0 does not
  // make the user look expired since 1970.
  for (Json v : {Json(), Json(0), Json(-5), Json("0")})
    EXPECT_EQ(Info({{"expired_at", v}}).expiredAt, std::nullopt) << v;
  EXPECT_EQ(Info({{"expired_at", " 1700000000 "}}).expiredAt, 1700000000);
  EXPECT_EQ(Info({{"expired_at", 1700000000.9}}).expiredAt, 1700000000);
  // A text must be a whole integer: "12.5" gives no value and the field falls back to 0, while the
  // JSON number 12.5 is cut to 12.
  EXPECT_EQ(Info({{"u", "12.5"}}).u, 0);
  EXPECT_EQ(Info({{"u", 12.5}}).u, 12);
  EXPECT_EQ(Info({{"u", true}}).u, 0);
  EXPECT_EQ(Info({{"u", "0x10"}}).u, 16);
  // The number 2 allows a new period but the text "2" does not: here a text is not read as a
  // number, unlike in "u".
  struct Allow {
    Json v;
    bool allow;
  } allows[] = {{" YeS ", true}, {2, true}, {"2", false}, {"on", false}, {Json::array(), false}};
  for (const auto& c : allows) EXPECT_EQ(Info({{"allow_new_period", c.v}}).allowNewPeriod, c.allow) << c.v;
  EXPECT_EQ(Info({{"plan", "Pro"}}).plan, SubscriptionPlan::empty());
  EXPECT_EQ(SubscriptionPlan::empty().name, AppLocalizations::of().unknownPlanName());
  EXPECT_FALSE(SubscribeInfo::fromJson({{"subscribe_url", 5}}));
  // An array where the object is expected reads as the empty record, not as a failure.
  EXPECT_EQ(SubscribeResponse::fromJson({{"data", Json::array()}}).value().data, SubscribeInfo::empty());
}

TEST(SubscribeInfoRecord, TrafficAndExpiry) {
  // Low begins at 90 percent of the quota: 900 of 1000 is low, 899 is not. With quota 0 neither
  // flag is set, however much was used.
  struct Case {
    int64_t quota, used;
    bool exhausted, low;
  } cases[] = {{0, 5000, false, false}, {1000, 1000, true, true}, {1000, 900, false, true}, {1000, 899, false, false}};
  for (const auto& c : cases) {
    // The use is split over both directions, 899 into 449 and 450, so a check that forgot "u" or
    // "d" would fail.
    SubscribeInfo s = Info({{"transfer_enable", c.quota}, {"u", c.used / 2}, {"d", c.used - c.used / 2}});
    EXPECT_EQ(s.isTrafficExhausted(), c.exhausted) << c.quota << " " << c.used;
    EXPECT_EQ(s.isLowOrExhaustedTraffic(), c.low) << c.quota << " " << c.used;
  }
  int64_t now = 1700000000000;
  EXPECT_FALSE(Info({{"expired_at", 1700000000}}).isExpired(now));  // the same millisecond
  EXPECT_TRUE(Info({{"expired_at", 1699999999}}).isExpired(now));
  // This expiry is already in milliseconds, one before now. Scaled by 1000 like the seconds above,
  // it would lie far in the future and not count as expired.
  EXPECT_TRUE(Info({{"expired_at", 1699999999999}}).isExpired(now));
  EXPECT_FALSE(Info({}).isExpired(now));
  // The numbers all differ, so two keys swapped between toJson and fromJson would show up in the
  // round trip.
  SubscribeInfo full = Info({{"expired_at", 1800000000},
                             {"u", 1},
                             {"d", 2},
                             {"transfer_enable", 3},
                             {"plan", {{"id", 4}, {"name", "P"}, {"month_price", "990"}}},
                             {"subscribe_url", "https://x/s"},
                             {"reset_day", 5},
                             {"device_limit", 6},
                             {"alive_ip", 7},
                             {"allow_new_period", 1}});
  EXPECT_EQ(Info(full.toJson()), full);
  EXPECT_EQ(Info(SubscribeInfo::empty().toJson()), SubscribeInfo::empty());
  EXPECT_DOUBLE_EQ(Info({{"transfer_enable", 200}, {"u", 150}, {"d", 150}}).usagePercentage(), 150.0);  // not clamped
  EXPECT_DOUBLE_EQ(Info({{"u", 5}}).usagePercentage(), 0.0);
}

TEST(UserInfoRecord, EmailAndAmounts) {
  // A null under the snake_case key does not hide the camelCase one: the commission comes out as
  // 500.
  UserInfo u = UserInfo::fromJson(
      {{"email", " a@b.c "}, {"balance", "150"}, {"commission_balance", nullptr}, {"commissionBalance", 500}});
  EXPECT_EQ(u.email, "a@b.c");
  EXPECT_EQ(u.balance, 150);
  EXPECT_EQ(u.commissionBalance, 500);
  EXPECT_EQ(UserInfo::fromJson(u.toJson()), u);
  EXPECT_EQ(u.toString(), "UserInfo(email: a@b.c, uuid: , balance: 150, commissionBalance: 500)");
  EXPECT_EQ(UserInfoResponse::fromJson({{"data", Json::array()}}).data, UserInfo{});
  Json phone = {{"auth_type", "mobile"}, {"auth_identifier", " 12345 "}};
  Json mail = {{"auth_type", "Email"}, {"auth_identifier", " me@example.com "}};
  // An empty "email" leads on to the sign-in methods, where the e-mail entry wins although the
  // phone comes first; its type is matched without regard to case.
  EXPECT_EQ(resolveUserEmailFromPanelJson({{"email", ""}, {"auth_methods", {phone, mail}}}), "me@example.com");
  EXPECT_EQ(resolveUserEmailFromPanelJson({{"email", ""}, {"authMethods", {phone}}}), "12345");
  EXPECT_EQ(resolveUserEmailFromPanelJson({{"email", ""}, {"identifier", "nobody"}}), "");
  EXPECT_EQ(resolveUserEmailFromPanelJson({{"identifier", "x@y.z"}}), "x@y.z");
}

TEST(DaviveSubscription, ThePanelsListBecomesTheSubscribeInfo) {
  // The first row with status 1 wins, so id 2 is chosen over ids 1 and 3. Its null "u" gives way
  // to "upload", and expire_time 0 means no expiry.
  Json rows = {{"code", 0},
               {"data", Json::array({{{"status", 3}, {"id", 1}},
                                     {{"status", 1}, {"id", 2}, {"upload", 10}, {"u", nullptr}, {"expire_time", 0}},
                                     {{"status", 1}, {"id", 3}}})}};
  auto converted = davive::userSubscribeListToSubscribeResponse(rows, "https://api.example/v1/", std::nullopt);
  ASSERT_TRUE(converted.response);
  EXPECT_EQ(converted.row.value()["id"], 2);
  EXPECT_EQ(converted.response->data.u, 10);
  EXPECT_EQ(converted.response->data.expiredAt, std::nullopt);
  EXPECT_EQ(converted.response->data.subscribeUrl, std::nullopt);  // no token, no URL keys
  // With no active row the first one is used, whatever its status.
  auto inactive = davive::userSubscribeListToSubscribeResponse(
      {{"data", Json::array({{{"status", 3}, {"id", 7}}, {{"status", 2}, {"id", 8}}})}}, "", std::nullopt);
  EXPECT_EQ(inactive.row.value()["id"], 7);
  auto empty = davive::userSubscribeListToSubscribeResponse({{"data", {{"list", Json::array()}}}}, "", std::nullopt);
  EXPECT_EQ(empty.row, std::nullopt);
  EXPECT_EQ(empty.response.value().data, SubscribeInfo::empty());
  auto single = davive::userSubscribeListToSubscribeResponse({{"data", {{"token", "T"}, {"id", 9}}}},
                                                             "https://c.example", std::nullopt);
  EXPECT_EQ(single.response.value().data.subscribeUrl, "https://c.example/v1/client/subscribe?token=T&type=vorta");
}

TEST(DaviveSubscription, DownloadUrlCandidates) {
  Json row = {{"token", " T "}};
  Json site = {{"subscribe", {{"subscribe_domain", "a.example, https://b.example/path;a.example"}}}};
  // The domain list is split at commas and semicolons, paths are cut off and the repeated
  // a.example is dropped. The API host comes after the configured domains.
  EXPECT_EQ(davive::resolveSubscribeUrlCandidates("https://c.example/v1/", {}, row, site, std::string("vorta")),
            (std::vector<std::string>{"https://a.example/v1/client/subscribe?token=T&type=vorta",
                                      "https://b.example/v1/client/subscribe?token=T&type=vorta",
                                      "https://c.example/v1/client/subscribe?token=T&type=vorta"}));
  // With "pan_domain" on, the token becomes the first host label and "subscribe_path" has no
  // effect.
  site["subscribe"]["pan_domain"] = "yes";
  site["subscribe"]["subscribe_path"] = "sub";
  EXPECT_EQ(davive::resolveSubscribeUrlCandidates("https://c.example/v1/", {"d.example"}, row, site),
            (std::vector<std::string>{"https://T.a.example", "https://T.b.example", "https://T.c.example",
                                      "https://T.d.example"}));
  site["subscribe"]["pan_domain"] = false;
  EXPECT_EQ(davive::resolveSubscribeUrlCandidates("c.example", {}, row, site).back(), "https://c.example/sub?token=T");
  // Without a token there is nothing to build a URL from, so the list is empty.
  EXPECT_TRUE(davive::resolveSubscribeUrlCandidates("https://c.example/v1/", {}, Json::object(), site).empty());
  EXPECT_EQ(davive::defaultSubscribeClientPath("https://c.example/api/v2"), "/api/v2/client/subscribe");
}

}  // namespace
}  // namespace zelk::app
