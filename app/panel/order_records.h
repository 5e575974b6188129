// The shop's orders as the v2board panel sends them (ppanel order rows are reshaped into the
// same form first) and the payment methods an order can be paid with. The order reader is
// strict: a value of the wrong kind fails the order, and with it the whole list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/error/error.h"
#include "app/panel/plan_records.h"

namespace zelk::app {

struct Order {
  std::optional<int64_t> inviteUserId;
  int64_t planId = 0;
  std::optional<int64_t> couponId, paymentId;
  int64_t type = 0;
  std::string period;
  std::string tradeNo;  // the number an order is paid, checked and cancelled by
  std::optional<std::string> callbackNo;
  int64_t totalAmount = 0;  // cents
  std::optional<int64_t> handlingAmount, discountAmount, surplusAmount, refundAmount, balanceAmount;
  std::optional<std::vector<int64_t>> surplusOrderIds;
  int64_t status = 0;  // 0 waiting, 1 opening, 2 cancelled, 3 completed, 4 deducted
  int64_t commissionStatus = 0, commissionBalance = 0;
  std::optional<int64_t> actualCommissionBalance, paidAt;
  int64_t createdAt = 0, updatedAt = 0;
  Plan plan;

  static ui::Result<Order> fromJson(const ui::Json& object);
  ui::Json toJson() const;
  bool operator==(const Order&) const = default;
};

struct OrderResponse {
  std::vector<Order> data;
  static ui::Result<OrderResponse> fromJson(const ui::Json& object);
  ui::Json toJson() const;
};

// Integers, truncated numbers and integer texts (blanks allowed); none otherwise.
std::optional<int64_t> paymentSafeParseInt(const ui::Json& value);

struct PaymentMethod {
  int64_t id = 0;
  std::string name;
  std::string payment;  // the payment channel
  std::optional<std::string> icon, handlingFeeFixed, handlingFeePercent;

  // Fails when "name" or "payment" is there and no text.
  static ui::Result<PaymentMethod> fromJson(const ui::Json& object);
  bool operator==(const PaymentMethod&) const = default;
};

}  // namespace zelk::app
