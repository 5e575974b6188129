// The shop's pages over the home shell: "/plan_detail", "/payment", "/orders" and "/payment_web" on the
// window's router, each given what the page before it chose, and the links the shop's pages
// and the dashboard open them with. A paid order publishes the payment refresh (the home page
// reloads the subscription), shows the dashboard and closes every page above the home shell.
// Main loop only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/pages/page_router.h"
#include "app/pages/shop/shop_links.h"
#include "app/panel/panel_account.h"
#include "app/store/store.h"

namespace zelk::app::shop {

class ShopRoutes {
 public:
  // `openExternal`: the desktop's browser (none: the in-app web view only).
  ShopRoutes(pages::PageRouter& router, ui::store::Container& container, PanelAccount& account,
             std::function<bool(const std::string&)> openExternal);
  const ShopLinks& links() const { return links_; }
  // Where the pages keep the payment methods' pictures (it outlives the routes).
  void setImages(ui::ImageFileCache* images) { links_.images = images; }
  // Told the number of unpaid orders whenever the orders list has loaded.
  void setUnpaidOrders(std::function<void(int64_t)> count) { links_.unpaidOrders = std::move(count); }

 private:
  pages::PageRouter& router_;
  ui::store::Container& container_;
  PanelAccount& account_;
  ShopLinks links_;
  struct Pending;
  std::shared_ptr<Pending> pending_;
};

// Whether the desktop has an application for the address's scheme; opens it there.
bool openInDesktopBrowser(const std::string& url);

}  // namespace zelk::app::shop
