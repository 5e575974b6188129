/*
 * Turns integer cents into shown text and works out payment fees and coupon discounts. Fee
 * settings arrive as text, so the fee arithmetic goes through two strict parsers, and text that
 * fails to parse adds nothing. The currency symbol is shared by the whole process: the
 * one-argument formatMoney and Coupon::description use whatever was set last, so it has to be set
 * before text is built. A coupon is filled once from JSON, and its price and description then
 * depend on type and value alone.
 */
#include "app/panel/shop_money.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

// Built on first use, so it does not depend on the order of static initialisation. Callers get a
// reference to the one slot, so text read through an earlier reference changes with the next set.
std::string& CurrencySymbolSlot() {
  static std::string symbol = "¥";
  return symbol;
}

// The text as a finite number, the whole text read; none otherwise.
std::optional<double> MoneyReal(const std::string& text) {
  const std::string t = ui::Trim(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // "2.5%" stops at the percent sign and is refused. strtod also accepts "inf" and turns "1e999"
  // into infinity, which the finite check keeps out.
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> MoneyWhole(const std::string& text) {
  const std::string t = ui::Trim(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a leftover ERANGE would make a good
  // number look out of range.
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
  return v;
}

bool MoneyGiven(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

const std::string& currentCurrencySymbol() { return CurrencySymbolSlot(); }
void setCurrentCurrencySymbol(std::string symbol) { CurrencySymbolSlot() = symbol.empty() ? "¥" : std::move(symbol); }

std::string formatMoney(int64_t cents) { return formatMoney(cents, currentCurrencySymbol()); }

std::string formatAmount(int64_t cents) {
  const bool negative = cents < 0;
  // Negated as unsigned, because -cents would overflow for INT64_MIN, whose magnitude only fits in
  // uint64_t.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::string fraction = std::to_string(magnitude % 100);
  // 1205 leaves a fraction of "5", which must become "05" to give "12.05" and not "12.5".
  if (fraction.size() < 2) fraction.insert(0, "0");
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + "." + fraction;
}

std::string formatMoney(int64_t cents, const std::string& symbol) {
  std::string amount = formatAmount(cents);
  // The sign moves ahead of the symbol: "-0.50" becomes "-¥0.50".
  return amount.starts_with("-") ? "-" + symbol + amount.substr(1) : symbol + amount;
}

int64_t calculateHandlingFeeCents(int64_t amount, const PaymentMethod& method) {
  int64_t percentPart = 0;
  if (MoneyGiven(method.handlingFeePercent)) {
    double p = MoneyReal(*method.handlingFeePercent).value_or(0);
    if (p > 0) {
      double fee = std::round(static_cast<double>(amount) * p / 100);
      // The bound stays below INT64_MAX (about 9.22e18), so the cast is defined; a larger fee
      // counts as 0.
      percentPart = std::fabs(fee) < 9e18 ? static_cast<int64_t>(fee) : 0;
    }
  }
  int64_t fixedPart = MoneyGiven(method.handlingFeeFixed) ? MoneyWhole(*method.handlingFeeFixed).value_or(0) : 0;
  return percentPart + fixedPart;
}

int64_t calculatePayAmountWithHandlingFee(int64_t amount, const PaymentMethod* method) {
  return method ? amount + calculateHandlingFeeCents(amount, *method) : amount;
}

bool paymentMethodHasHandlingFee(const PaymentMethod& method) {
  // A given percentage other than "0" settles the answer alone. The fixed part is looked at only
  // when the percentage is missing, empty or exactly "0".
  if (MoneyGiven(method.handlingFeePercent) && *method.handlingFeePercent != "0") {
    return MoneyReal(*method.handlingFeePercent).value_or(0) > 0;
  }
  return MoneyGiven(method.handlingFeeFixed) && *method.handlingFeeFixed != "0" &&
         MoneyWhole(*method.handlingFeeFixed).value_or(0) > 0;
}

std::string formatPaymentHandlingFeeLabel(const PaymentMethod& method,
                                          const std::function<std::string(int64_t)>& price) {
  const auto& l = AppLocalizations::of();
  std::vector<std::string> parts;
  // The percentage is shown as the text given, without parsing, so "0.00" yields "0.00%".
  if (MoneyGiven(method.handlingFeePercent) && *method.handlingFeePercent != "0")
    parts.push_back(*method.handlingFeePercent + "%");
  if (MoneyGiven(method.handlingFeeFixed) && *method.handlingFeeFixed != "0") {
    if (int64_t fixed = MoneyWhole(*method.handlingFeeFixed).value_or(0); fixed > 0) parts.push_back(price(fixed));
  }
  std::string label = l.handlingAmount() + ":";
  if (parts.empty()) return label + l.noAvailable();
  for (size_t i = 0; i < parts.size(); ++i) label += (i ? " + " : "") + parts[i];
  return label;
}

Coupon Coupon::fromJson(const ui::Json& object, std::string code) {
  Coupon c;
  c.code = std::move(code);
  c.id = davive::ni(panel_json::Field(object, "id"));
  c.name = panel_json::TextForm(panel_json::Field(object, "name"));
  // A type that cannot be read becomes 0, which leaves prices unchanged and the description empty.
  c.type = davive::ni(panel_json::Field(object, "type")).value_or(0);
  c.value = davive::ni(panel_json::Field(object, "value")).value_or(0);
  return c;
}

int64_t Coupon::discountedPrice(int64_t price) const {
  if (type == 1) {
    int64_t out = 0;
    // On overflow the sign of value tells the direction: a positive one would fall below the range
    // and gives 0, a negative one would rise above it and gives INT64_MAX.
    if (__builtin_sub_overflow(price, value, &out)) return value > 0 ? 0 : INT64_MAX;
    return std::max<int64_t>(out, 0);
  }
  if (type == 2) {
    // 15 percent off 999 is 999 × 85 / 100 = 849.15, so 849; half off 1005 is 502.5, so 503.
    double r = std::round(static_cast<double>(price) * (100.0 - static_cast<double>(value)) / 100);
    if (r <= 0) return 0;
    return r >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(r);
  }
  return price;
}

std::string Coupon::description() const {
  if (type == 1) return "-" + currentCurrencySymbol() + formatAmount(value);
  if (type != 2) return "";
  // (100 − value) ÷ 10, kept in tenths so that it is exact.
  const double tenths = 100.0 - static_cast<double>(value);
  // The sign is printed apart, since −5 tenths divided by 10 would lose it: value 105 gives
  // "-0.5折". Value 15 leaves 85 tenths, "8.5折", and value 20 leaves 80, "8折" without a decimal.
  const uint64_t magnitude = static_cast<uint64_t>(std::fabs(tenths));
  std::string text = (tenths < 0 ? "-" : "") + std::to_string(magnitude / 10);
  if (magnitude % 10 != 0) text += "." + std::to_string(magnitude % 10);
  return text + "折";
}

}  // namespace zelk::app
