// One order as its payment page reads it, from either panel kind (ppanel rows are reshaped
// into the v2board order first). Amounts are integer cents, times the panel's timestamps.
// Numbers are read leniently; only a "period" or "trade_no" that is no text fails the order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/error/error.h"
#include "app/panel/plan_records.h"

namespace zelk::app {

// The order states as the v2board panel numbers them.
enum OrderStatus : int64_t {
  kOrderWaiting = 0,
  kOrderOpening = 1,
  kOrderCancelled = 2,
  kOrderCompleted = 3,
  kOrderDeducted = 4
};

// The status's text in the current language ("Unknown" for any other number).
std::string orderStatusText(int64_t status);

struct OrderDetail {
  int64_t id = 0;
  std::optional<int64_t> inviteUserId;
  int64_t userId = 0, planId = 0;
  std::optional<int64_t> couponId, paymentId;
  int64_t type = 0;  // 3: a plan change
  std::string period;
  std::string tradeNo;
  std::optional<std::string> callbackNo;
  int64_t totalAmount = 0;
  std::optional<int64_t> handlingAmount, discountAmount, surplusAmount, refundAmount, balanceAmount;
  std::optional<std::vector<int64_t>> surplusOrderIds;
  int64_t status = 0;
  int64_t commissionStatus = 0, commissionBalance = 0;
  std::optional<int64_t> actualCommissionBalance, paidAt;
  int64_t createdAt = 0, updatedAt = 0;
  std::optional<Plan> plan;
  int64_t tryOutPlanId = 0;
  std::optional<std::string> paymentMethod, paymentUrl;

  static ui::Result<OrderDetail> fromJson(const ui::Json& object);
  ui::Json toJson() const;
  std::string statusText() const { return orderStatusText(status); }
  bool operator==(const OrderDetail&) const = default;
};

}  // namespace zelk::app
