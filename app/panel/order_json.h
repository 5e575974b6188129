// The JSON of the fields from "plan_id" to "updated_at" that an order of the list and an
// order's detail both carry, under the panel's keys and in its order (the JSON keeps it).
#pragma once

#include "app/panel/json_fields.h"

namespace zelk::app {

template <class Record>
void WriteOrderFields(const Record& o, ui::Json& j) {
  using panel_json::OrNull;
  j["plan_id"] = o.planId;
  j["coupon_id"] = OrNull(o.couponId);
  j["payment_id"] = OrNull(o.paymentId);
  j["type"] = o.type;
  j["period"] = o.period;
  j["trade_no"] = o.tradeNo;
  j["callback_no"] = o.callbackNo ? ui::Json(*o.callbackNo) : ui::Json();
  j["total_amount"] = o.totalAmount;
  j["handling_amount"] = OrNull(o.handlingAmount);
  j["discount_amount"] = OrNull(o.discountAmount);
  j["surplus_amount"] = OrNull(o.surplusAmount);
  j["refund_amount"] = OrNull(o.refundAmount);
  j["balance_amount"] = OrNull(o.balanceAmount);
  j["surplus_order_ids"] = o.surplusOrderIds ? ui::Json(*o.surplusOrderIds) : ui::Json();
  j["status"] = o.status;
  j["commission_status"] = o.commissionStatus;
  j["commission_balance"] = o.commissionBalance;
  j["actual_commission_balance"] = OrNull(o.actualCommissionBalance);
  j["paid_at"] = OrNull(o.paidAt);
  j["created_at"] = o.createdAt;
  j["updated_at"] = o.updatedAt;
}

}  // namespace zelk::app
