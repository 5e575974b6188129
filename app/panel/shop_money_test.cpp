/*
 * Checks fees, fee labels, price text and coupons, mostly through tables of inputs and expected
 * results. The price test changes the process-wide currency symbol and puts the default back
 * before its coupon rows, whose descriptions contain "¥". Exact cents are expected throughout, so
 * a change in rounding or clamping shows up here.
 */
#include "app/panel/shop_money.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"

namespace zelk::app {
namespace {

PaymentMethod FeeMethod(std::optional<std::string> percent, std::optional<std::string> fixed) {
  PaymentMethod m;
  m.handlingFeePercent = std::move(percent);
  m.handlingFeeFixed = std::move(fixed);
  return m;
}

TEST(ShopMoney, HandlingFees) {
  // fee and shown are expected separately, because the amount and the yes-or-no answer come from
  // different functions and can differ, as in the "0.00" row. An empty percentage counts as not
  // given, so there the fixed part decides.
  struct Case {
    std::optional<std::string> percent, fixed;
    int64_t amount, fee;
    bool shown;
  } cases[] = {
      {"2.5", "100", 1000, 125, true},
      {"50", std::nullopt, 1, 1, true},       // 0.5 rounds away from zero
      {"50", std::nullopt, 3, 2, true},       // 1.5
      {"1.5", std::nullopt, 1999, 30, true},  // 29.985
      {"0", "0", 1000, 0, false},
      {std::nullopt, "0", 1000, 0, false},
      {"0.00", "100", 1000, 100, false},  // the percentage text alone decides the label
      {std::nullopt, "1.5", 1000, 0, false},
      {std::nullopt, "abc", 1000, 0, false},
      {"abc", "100", 1000, 100, false},
      {"", "100", 1000, 100, true},
      {"inf", std::nullopt, 1000, 0, false},
      {"-5", std::nullopt, 1000, 0, false},
      {"1.5", "20", -1000, 5, true},  // −15 + 20
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.percent.value_or("<none>") + " / " + c.fixed.value_or("<none>"));
    PaymentMethod m = FeeMethod(c.percent, c.fixed);
    EXPECT_EQ(calculateHandlingFeeCents(c.amount, m), c.fee);
    EXPECT_EQ(calculatePayAmountWithHandlingFee(c.amount, &m), c.amount + c.fee);
    EXPECT_EQ(paymentMethodHasHandlingFee(m), c.shown);
  }
  // Without a method the amount passes through with no fee.
  EXPECT_EQ(calculatePayAmountWithHandlingFee(1000, nullptr), 1000);
}

TEST(ShopMoney, FeeLabels) {
  const auto& l = AppLocalizations::of();
  // A fixed symbol keeps these labels independent of the process-wide one.
  auto price = [](int64_t cents) { return formatMoney(cents, "¥"); };
  EXPECT_EQ(formatPaymentHandlingFeeLabel(FeeMethod("2.5", "100"), price), l.handlingAmount() + ":2.5% + ¥1.00");
  EXPECT_EQ(formatPaymentHandlingFeeLabel(FeeMethod("0", "0"), price), l.handlingAmount() + ":" + l.noAvailable());
  // "1.5" is not a whole number of cents, so it adds no part and the label falls back to the
  // not-available text.
  EXPECT_EQ(formatPaymentHandlingFeeLabel(FeeMethod(std::nullopt, "1.5"), price),
            l.handlingAmount() + ":" + l.noAvailable());
  EXPECT_EQ(formatPaymentHandlingFeeLabel(FeeMethod("0.00", std::nullopt), price), l.handlingAmount() + ":0.00%");
  EXPECT_EQ(formatPaymentHandlingFeeLabel(FeeMethod(std::nullopt, "250"), price), l.handlingAmount() + ":¥2.50");
}

TEST(ShopMoney, PricesAndCoupons) {
  EXPECT_EQ(formatMoney(1205, "$"), "$12.05");
  EXPECT_EQ(formatMoney(0, "¥"), "¥0.00");
  EXPECT_EQ(formatMoney(-50, "¥"), "-¥0.50");
  // The smallest int64_t has no positive counterpart, so this row fails if the magnitude is taken
  // with a signed negation.
  EXPECT_EQ(formatMoney(INT64_MIN, "¥"), "-¥92233720368547758.08");
  // An empty symbol selects the default "¥".
  setCurrentCurrencySymbol("");
  EXPECT_EQ(formatMoney(100), "¥1.00");
  setCurrentCurrencySymbol("€");
  EXPECT_EQ(formatMoney(100), "€1.00");
  // Puts the default back, since the descriptions below, and any test after this one in the
  // process, read the same symbol.
  setCurrentCurrencySymbol("");

  // The rows cover rounding (1005 at half price gives 503), discounts larger than the price, which
  // stop at 0, an unknown type that changes nothing, and a subtraction past the top of the range,
  // which stops at INT64_MAX.
  struct Case {
    int64_t type, value, price, discounted;
    const char* description;
  } cases[] = {
      {2, 15, 999, 849, "8.5折"},    {2, 50, 1005, 503, "5折"}, {1, 800, 500, 0, "-¥8.00"},
      {1, 500, 1200, 700, "-¥5.00"}, {2, 20, 1000, 800, "8折"}, {2, 150, 1000, 0, "-5折"},
      {2, 105, 1000, 0, "-0.5折"},   {3, 10, 1000, 1000, ""},   {1, INT64_MIN, 5, INT64_MAX, "-¥-92233720368547758.08"},
  };
  for (const auto& c : cases) {
    Coupon coupon = Coupon::fromJson(ui::Json{{"type", c.type}, {"value", c.value}}, "X");
    EXPECT_EQ(coupon.discountedPrice(c.price), c.discounted) << c.type << "/" << c.value;
    EXPECT_EQ(coupon.description(), c.description) << c.type << "/" << c.value;
  }
  // Numbers sent as text, even with spaces around them, must read like plain numbers: " 15 "
  // percent off 999 still gives 849.
  Coupon text = Coupon::fromJson(ui::Json::parse(R"({"id":"9","type":"2","value":" 15 ","name":"Spring"})"), "SPRING");
  EXPECT_EQ(text.id, 9);
  EXPECT_EQ(text.discountedPrice(999), 849);
  EXPECT_EQ(text.name, "Spring");
}

}  // namespace
}  // namespace zelk::app
