// The subscription card's figures against the cases a user meets: no subscription, quotas at
// and past their thresholds, ends far, near, just past and long past, times in seconds and in
// milliseconds, and which actions each case offers.
#include "app/pages/dashboard/subscription_figures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <tuple>

namespace zelk::app::dashboard {
namespace {

// A whole number of seconds, so the division in Info loses nothing and an end exactly 30 days
// ahead counts as 30 days, not 29.
constexpr int64_t kNow = 1'750'000'000'000;  // 2025-06-15 15:06:40 UTC
constexpr int64_t kHour = 3'600'000, kDay = 24 * kHour;
constexpr int64_t kGiB = 1LL << 30;

// Builds a record with a plan unless `plan` is 0, which FiguresOf takes as nothing bought. The
// used bytes are split unevenly between u and d, the second taking the remainder, so the sum is
// exact and a figure that read just one of them would fail. The reset day stays unset, which keeps
// the reset line off until a test sets it.
SubscribeInfo Info(int64_t used, int64_t quota, std::optional<int64_t> endMillis, int64_t plan = 3) {
  SubscribeInfo info;
  info.u = used / 4;
  info.d = used - used / 4;
  info.transferEnable = quota;
  if (endMillis) info.expiredAt = *endMillis / 1000;  // the panels send seconds
  info.plan.id = plan;
  return info;
}

class SubscriptionFiguresTest : public ::testing::Test {
 protected:
  // The expiry date is formatted in local time, so the zone is pinned before each test; elsewhere
  // the expected dates could fall a day off.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(SubscriptionFiguresTest, WithoutASubscription) {
  const auto f = FiguresOf(std::nullopt, kNow, /*storeShown=*/true);
  EXPECT_FALSE(f.expiryMillis);
  EXPECT_EQ(f.expiry, FigureTone::error) << "Infinite, in the error colour";
  EXPECT_EQ(f.usedText + " / " + f.totalText, "0.00 GB / 0.00 GB");
  EXPECT_EQ(f.percentText, "0%");
  EXPECT_FALSE(f.showResetLine);
  EXPECT_TRUE(f.isBuy);
  EXPECT_TRUE(f.showRenewOrBuy) << "Buy a plan";
  EXPECT_FALSE(FiguresOf(std::nullopt, kNow, /*storeShown=*/false).showRenewOrBuy) << "no shop, no action";
}

// One row of the table: the record, then the figures expected of it at kNow with the shop shown.
struct Case {
  const char* name;
  SubscribeInfo info;
  int64_t days;
  bool urgent, pastExpiry;
  const char* percent;
  FigureTone status, progress, expiry;
  bool renewOrBuy, resetTraffic;
};

TEST_F(SubscriptionFiguresTest, TableOfCases) {
  using T = FigureTone;
  SubscribeInfo halfWithReset = Info(50 * kGiB, 100 * kGiB, kNow + 30 * kDay);
  halfWithReset.resetDay = 12;
  SubscribeInfo over = Info(120 * kGiB, 100 * kGiB, kNow + 30 * kDay);
  // Info would divide the end down to seconds, so this record is built without one and gets its
  // milliseconds directly.
  SubscribeInfo millis = Info(kGiB, 100 * kGiB, std::nullopt);
  millis.expiredAt = kNow + 3 * kDay;  // already in milliseconds
  SubscribeInfo noQuota = Info(5 * kGiB, 0, kNow + 30 * kDay);
  // The rows around the end show the truncation: 5 hours ahead and 5 hours ago both give day 0 and
  // stay urgent, differing in pastExpiry alone, while -30 hours over 24 is -1.25 and truncates to
  // -1. At 1% used the bar is still in the error tone there, since below its own limits it takes
  // the status tone.
  const Case cases[] = {
      {"30 days ahead, half used", halfWithReset, 30, false, false, "50%", T::accent, T::accent, T::accent, false,
       false},
      {"ratio exactly 0.9 is orange", Info(90 * kGiB, 100 * kGiB, kNow + 30 * kDay), 30, false, false, "90%", T::accent,
       T::warning, T::accent, false, true},
      {"ratio exactly 0.7 keeps the status colour", Info(70 * kGiB, 100 * kGiB, kNow + 30 * kDay), 30, false, false,
       "70%", T::accent, T::accent, T::accent, false, false},
      {"above the quota", over, 30, false, false, "100%", T::accent, T::error, T::accent, false, true},
      {"0.125 rounds half away from zero", Info(kGiB / 8, kGiB, kNow + 30 * kDay), 30, false, false, "13%", T::accent,
       T::accent, T::accent, false, false},
      {"3 days ahead", Info(kGiB, 100 * kGiB, kNow + 3 * kDay), 3, true, false, "1%", T::error, T::error, T::error,
       true, false},
      {"given in milliseconds", millis, 3, true, false, "1%", T::error, T::error, T::error, true, false},
      {"5 hours ahead", Info(kGiB, 100 * kGiB, kNow + 5 * kHour), 0, true, false, "1%", T::error, T::error, T::error,
       true, false},
      {"5 hours ago", Info(kGiB, 100 * kGiB, kNow - 5 * kHour), 0, true, true, "1%", T::error, T::error, T::error, true,
       false},
      {"30 hours ago", Info(kGiB, 100 * kGiB, kNow - 30 * kHour), -1, true, true, "1%", T::error, T::error, T::error,
       true, false},
      {"no quota", noQuota, 30, false, false, "0%", T::accent, T::accent, T::accent, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the shop on, a missing renew action can only come from the record: a plan is held and
    // its end is not near.
    const auto f = FiguresOf(c.info, kNow, /*storeShown=*/true);
    // Compared as tuples, so one failure prints all the values of the row side by side.
    EXPECT_EQ(std::tie(f.days, f.urgent, f.pastExpiry, f.percentText),
              std::make_tuple(c.days, c.urgent, c.pastExpiry, std::string(c.percent)));
    EXPECT_EQ(std::tie(f.status, f.progress, f.expiry), std::tie(c.status, c.progress, c.expiry));
    EXPECT_EQ(std::tie(f.showRenewOrBuy, f.showResetTraffic), std::tie(c.renewOrBuy, c.resetTraffic));
  }
}

TEST_F(SubscriptionFiguresTest, TextsAndTheResetLine) {
  // 1.5 GiB used, which shows that the gigabytes of the text are units of 2^30 bytes.
  SubscribeInfo info = Info(3 * kGiB / 2, 100 * kGiB, kNow + 30 * kDay);
  info.resetDay = 12;
  auto f = FiguresOf(info, kNow, true);
  EXPECT_EQ(f.usedText + " / " + f.totalText, "1.50 GB / 100.00 GB");
  EXPECT_EQ(f.expiryDate, "2025-07-15");
  EXPECT_TRUE(f.showResetLine);
  // 5 days left falls within the 7 that count as expiring soon, which hides the line although the
  // reset day is still set.
  info.expiredAt = (kNow + 5 * kDay) / 1000;
  EXPECT_FALSE(FiguresOf(info, kNow, true).showResetLine) << "not while the end is near";
  info.expiredAt.reset();
  EXPECT_FALSE(FiguresOf(info, kNow, true).showResetLine) << "not without an end";
  // The same instant in seconds and in milliseconds.
  SubscribeInfo seconds = Info(0, kGiB, std::nullopt), millis = seconds;
  // 1,700,000,000 lies below the limit of 100,000,000,000 and is multiplied by 1000; the other
  // value lies above it and is kept, so both give the same instant.
  seconds.expiredAt = 1'700'000'000;
  millis.expiredAt = 1'700'000'000'000;
  EXPECT_EQ(FiguresOf(seconds, kNow, true).expiryMillis, FiguresOf(millis, kNow, true).expiryMillis);
  EXPECT_EQ(FiguresOf(seconds, kNow, true).expiryDate, "2023-11-14");
}

TEST_F(SubscriptionFiguresTest, TheNextPeriodComesOnlyWithTheTrafficReset) {
  // 95% used with a plan and a distant end meets the conditions of the traffic reset; the
  // permission for a new period is then the one thing the next period still needs besides the
  // shop.
  SubscribeInfo low = Info(95 * kGiB, 100 * kGiB, kNow + 30 * kDay);
  low.allowNewPeriod = true;
  auto f = FiguresOf(low, kNow, true);
  EXPECT_TRUE(f.showResetTraffic);
  EXPECT_TRUE(f.showNextPeriod);
  EXPECT_FALSE(FiguresOf(low, kNow, false).showNextPeriod) << "not without the shop";
  EXPECT_TRUE(FiguresOf(low, kNow, false).showResetTraffic) << "the reset does not depend on the shop";
  // The permission alone is not enough: at 10% used there is no traffic reset, and the next period
  // depends on it.
  SubscribeInfo plenty = Info(10 * kGiB, 100 * kGiB, kNow + 30 * kDay);
  plenty.allowNewPeriod = true;
  EXPECT_FALSE(FiguresOf(plenty, kNow, true).showNextPeriod);
  // Same traffic and end as `low`, so the missing plan alone withdraws the reset and brings up
  // buying, even though the end is 30 days away.
  SubscribeInfo noPlan = low;
  noPlan.plan.id = 0;
  EXPECT_FALSE(FiguresOf(noPlan, kNow, true).showResetTraffic);
  EXPECT_TRUE(FiguresOf(noPlan, kNow, true).showRenewOrBuy) << "Buy a plan";
}

}  // namespace
}  // namespace zelk::app::dashboard
