// What the shop's pages need of the window around them: opening the next page of the
// purchase road, the payment web view and the desktop's browser, closing the current page,
// and the end of a paid purchase (the subscription reloads, the dashboard shows and every page
// above the home shell closes). Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/panel/plan_records.h"

namespace zelk::ui {
class ImageFileCache;
}

namespace zelk::app::shop {

// The payment page's inputs (amounts in cents).
struct PaymentArgs {
  std::string orderNo;  // empty: a ppanel purchase whose order the page creates
  int64_t planId = 0;
  std::string period;
  std::optional<int64_t> quantity;
  std::optional<std::string> couponCode;
  int64_t originalAmount = 0;
  int64_t payAmount = 0;
};

struct ShopLinks {
  std::function<void(PlanDetail, std::optional<std::string> periodType, std::optional<int64_t> months)> openPlanDetail;
  std::function<void(PaymentArgs)> openPayment;
  // The in-app payment page of the address; `done` gets true when the user reports it paid.
  std::function<void(std::string url, std::function<void(bool)> done)> openWebView;
  // The address in the desktop's browser; false when none can open it.
  std::function<bool(const std::string& url)> openExternal;
  std::function<void()> openOrders;
  std::function<void()> openRecharge;  // the balance top-up
  std::function<void()> close;         // the current page
  std::function<void()> paid;
  // The number of orders waiting for payment, after each load of the orders list.
  std::function<void(int64_t)> unpaidOrders;
  // Where the payment methods' pictures are kept; none shows their glyphs.
  ui::ImageFileCache* images = nullptr;
};

// "Exception: " taken out of a failure's text, as the pages show it.
std::string shownError(std::string text);

}  // namespace zelk::app::shop
