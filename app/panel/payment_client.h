// Paying an order, for either panel kind: one order's detail and status, cancelling an unpaid
// order, starting the payment (the checkout), and the orders that carry their payment method
// from the start (a balance top-up; a ppanel plan bought with a method). Every call that
// changes the panel is sent once: never replayed, never failed over to another host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"
#include "app/panel/checkout_records.h"
#include "app/panel/order_detail.h"

namespace zelk::app {

class PaymentClient {
 public:
  explicit PaymentClient(ApiService& api) : api_(api) {}

  ui::Task<ui::Result<OrderDetail>> fetchOrderDetail(std::string tradeNo);
  ui::Task<ui::Result<int64_t>> checkOrderStatus(std::string tradeNo);
  // Whether the panel reports the order closed.
  ui::Task<ui::Result<bool>> cancelOrder(std::string tradeNo);
  // ppanel sends no method: its order holds one.
  ui::Task<ui::Result<CheckoutResult>> submitPayment(std::string tradeNo, int64_t methodId);
  // The order number of a new top-up order.
  ui::Task<ui::Result<std::string>> createBalanceRechargeOrder(int64_t amountCents, int64_t methodId);
  // ppanel only; failures as raised.
  ui::Task<ui::Result<OrderWithCheckout>> createDaviveBalanceRechargeOrder(int64_t amountCents, int64_t methodId);
  ui::Task<ui::Result<OrderWithCheckout>> createDavivePlanOrderWithPayment(std::optional<std::string> coupon,
                                                                           int64_t methodId, std::string period,
                                                                           int64_t planId,
                                                                           std::optional<int64_t> quantity);

 private:
  ui::Task<ui::Result<OrderDetail>> FetchOrderDetail(std::string tradeNo, bool forStatus);
  ui::Task<ui::Result<int64_t>> CheckOrderStatus(std::string tradeNo);
  ui::Task<ui::Result<bool>> CancelOrder(std::string tradeNo);
  ui::Task<ui::Result<CheckoutResult>> SubmitPayment(std::string tradeNo, int64_t methodId);
  ui::Task<ui::Result<std::string>> CreateBalanceRechargeOrder(int64_t amountCents);
  ui::Task<ui::Result<OrderWithCheckout>> DaviveRecharge(int64_t amountCents, int64_t methodId);
  std::string ApiBase() const;

  ApiService& api_;
};

}  // namespace zelk::app
