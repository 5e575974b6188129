/*
 * Checks the reshaping of ppanel replies into the v2board form and the strictness of the readers,
 * on literal JSON without a service or a network.
 */
#include "app/panel/invite_client.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

using Json = ui::Json;

// The first case covers a skipped entry, a numbered row, both sets of field names and a total of 0
// replaced by 2. The others cover a text total without rows, a bare list under "data", and an
// envelope that is no object.
TEST(InviteRecordsTest, PpanelCommissionLogsReadAsV2boardRecords) {
  const struct {
    const char* envelope;
    const char* legacy;
  } cases[] = {
      {R"({"code":200,"data":{"list":[{"order_no":"A","order_amount":"100","amount":20,"timestamp":1700000000000},7,)"
       R"({"id":9,"trade_no":"B","get_amount":5,"created_at":1700000000}],"total":0}})",
       R"({"data":[{"id":1,"trade_no":"A","order_amount":100,"get_amount":20,"created_at":1700000000000},)"
       R"({"id":9,"trade_no":"B","order_amount":0,"get_amount":5,"created_at":1700000000}],"total":2})"},
      {R"({"code":200,"data":{"list":[],"total":"12"}})", R"({"data":[],"total":12})"},
      {R"({"code":200,"data":[{"amount":1}]})",
       R"({"data":[{"id":1,"trade_no":"","order_amount":0,"get_amount":1,"created_at":0}],"total":1})"},
      {R"([1,2])", R"({"data":[],"total":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(davive::commissionLogsEnvelopeToLegacyJson(Json::parse(c.envelope)), Json::parse(c.legacy));
  }
  // The expected form of the first case is fed to the reader, which ties the reshaping to what
  // fromJson accepts.
  auto read = CommissionRecordsResponse::fromJson(Json::parse(cases[0].legacy));
  ASSERT_TRUE(read);
  EXPECT_EQ(
      read->data[0],
      (CommissionRecord{.id = 1, .tradeNo = "A", .orderAmount = 100, .getAmount = 20, .createdAt = 1700000000000}));
  EXPECT_FALSE(CommissionRecordsResponse::fromJson(Json::parse(R"({"total":1})"))) << "no list";
}

TEST(InviteRecordsTest, APpanelHasItsReferralCodeAndTheSitesRateWhereTheUserHasNone) {
  const Json user = Json::parse(R"({"id":"5","refer_code":" R42 ","commission_balance":300,"created_at":1700000000})");
  const Json site = Json::parse(R"({"invite":{"referral_percentage":"15"}})");
  const Json legacy =
      davive::inviteCodeResponseToLegacyJson(Json::parse(R"({"registers":2,"total_commission":900})"), site, user);
  EXPECT_EQ(
      legacy,
      Json::parse(
          R"({"codes":[{"id":5,"user_id":5,"code":"R42","status":0,"pv":0,"created_at":1700000000,"updated_at":0}],)"
          R"("stat":[2,900,300,15]})"));
  // The copy overrides each fallback: the rate 30 beats the site's 15, commission 100 beats the
  // balance of 300, and a blank code gives no entry. Null affiliate counts become zeros.
  Json own = user;
  own["referral_percentage"] = 30;
  own["commission"] = 100;
  own["refer_code"] = "  ";
  EXPECT_EQ(davive::inviteCodeResponseToLegacyJson(Json(), site, own),
            Json::parse(R"({"codes":[],"stat":[0,0,100,30]})"));
}

TEST(InviteRecordsTest, CodesOfTheWrongKindFailTheReading) {
  // The tolerated oddities: 1.9 is cut to 1, a null code is empty, a text status is read.
  auto good = InviteCodeResponse::fromJson(
      Json::parse(R"({"codes":[{"id":1.9,"code":null,"status":"2"}],"stat":[1,2.5,3,4]})"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->codes[0], (InviteCode{.id = 1, .code = "", .status = 2}));
  EXPECT_EQ(good->stat, (std::vector<int64_t>{1, 2, 3, 4}));
  // Each input breaks one rule: a text id, a text statistic, no "codes", a numeric code.
  for (const char* bad : {R"({"codes":[{"id":"1"}],"stat":[]})", R"({"codes":[],"stat":["1"]})", R"({"stat":[]})",
                          R"({"codes":[{"code":5}],"stat":[]})"}) {
    EXPECT_FALSE(InviteCodeResponse::fromJson(Json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace zelk::app
