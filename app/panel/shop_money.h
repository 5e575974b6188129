// The shop's arithmetic in the panel's integer cents: prices as shown, the handling fee of a
// payment method, and what a coupon takes off a price. Every page that charges uses these, so
// the same method and coupon always give the same amount.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/common/error/error.h"
#include "app/panel/order_records.h"

namespace zelk::app {

// The panel's currency symbol ("¥" while the panel gave none).
const std::string& currentCurrencySymbol();
void setCurrentCurrencySymbol(std::string symbol);
// The symbol and cents ÷ 100 with two decimals ("¥12.05", "-¥0.50" for −50).
std::string formatMoney(int64_t cents);
std::string formatMoney(int64_t cents, const std::string& symbol);
// Cents ÷ 100 with two decimals and its sign ("12.05", "-0.50").
std::string formatAmount(int64_t cents);

// The fee of paying `amount` by the method: its percentage (rounded half away from zero) plus
// its fixed cents.
int64_t calculateHandlingFeeCents(int64_t amount, const PaymentMethod& method);
int64_t calculatePayAmountWithHandlingFee(int64_t amount, const PaymentMethod* method);
bool paymentMethodHasHandlingFee(const PaymentMethod& method);
// "Handling amount:2.5% + ¥1.00", or "Handling amount:Not available".
std::string formatPaymentHandlingFeeLabel(const PaymentMethod& method,
                                          const std::function<std::string(int64_t)>& price);

// A coupon as the panel describes it: type 1 takes `value` cents off, type 2 `value` percent.
struct Coupon {
  std::optional<int64_t> id;
  std::string code;
  std::string name;
  int64_t type = 0;
  int64_t value = 0;
  static Coupon fromJson(const ui::Json& object, std::string code);
  // The price after the coupon, never below 0; other types leave it.
  int64_t discountedPrice(int64_t price) const;
  // "-¥5.00" or "8.5折"; empty for other types.
  std::string description() const;
};

}  // namespace zelk::app
