// The shop's order calls for either panel kind: the order list, a new order for a plan and a
// period (never sent twice: the request is not replayed or failed over), and the payment
// methods an order can be paid with. Fails with the text the page shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"
#include "app/panel/davive_http.h"
#include "app/panel/order_records.h"

namespace zelk::app {

class OrderClient {
 public:
  OrderClient(ApiService& api, DaviveHttp& davive) : api_(api), davive_(davive) {}

  ui::Task<ui::Result<OrderResponse>> fetchOrders();
  // The trade number of the new order.
  ui::Task<ui::Result<std::string>> createOrder(int64_t planId, std::string period,
                                                std::optional<std::string> couponCode);
  ui::Task<ui::Result<std::vector<PaymentMethod>>> fetchPaymentMethods();

 private:
  ui::Task<ui::Result<OrderResponse>> FetchOrders();
  ui::Task<ui::Result<std::string>> CreateV2board(int64_t planId, std::string period, std::string coupon);
  ui::Task<ui::Result<std::string>> CreateDavive(int64_t planId, std::string period, std::string coupon);
  ui::Task<ui::Result<std::vector<PaymentMethod>>> FetchPaymentMethods();
  ui::Task<ui::Result<ui::Json>> LoadDavivePaymentRows(std::string path);

  ApiService& api_;
  DaviveHttp& davive_;
};

}  // namespace zelk::app
