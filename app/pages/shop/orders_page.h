// The account's orders as cards (title, status, period and price, trade number to copy, the
// times), newest as the panel lists them; an unpaid order can be paid on the payment page or
// cancelled. A card whose order is as it was at the last render stays the same widget through a
// render, and with it a press held on its buttons. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/pages/page_router.h"
#include "app/pages/shop/shop_links.h"
#include "app/panel/order_records.h"
#include "app/panel/panel_account.h"

namespace zelk::app::shop {

// The title of an order: ppanel by its plan name or kind, v2board by its plan or top-up.
std::string orderTitle(const Order& order, bool davive);
std::string orderPeriodText(const std::string& period);
// "yyyy-MM-dd HH:mm:ss" local time of a Unix time in seconds or milliseconds.
std::string orderDateText(int64_t unixTime);

class OrdersPage : public pages::Page {
 public:
  OrdersPage(PanelAccount& account, ShopLinks links);
  ~OrdersPage() override;
  Gtk::Widget& widget() override { return root_; }

  bool loading() const { return loading_; }
  const std::vector<Order>& orders() const { return orders_; }
  Gtk::Button* payButtonOf(const std::string& tradeNo) const;
  Gtk::Button* cancelButtonOf(const std::string& tradeNo) const;
  void reload() { tasks_.Spawn(Load(false)); }

 private:
  ui::Task<void> Load(bool silent);
  ui::Task<void> Cancel(Order order);
  void Render();
  // One order's card as shown: built again only when what it shows changes.
  struct ShownCard {
    Order order;
    bool davive = false, cancelling = false;
    Gtk::Widget* card = nullptr;
    Gtk::Button *pay = nullptr, *cancel = nullptr;
    bool Same(const ShownCard& other) const {
      return order == other.order && davive == other.davive && cancelling == other.cancelling;
    }
  };
  void BuildCard(ShownCard& shown);
  void ShowOnly(Gtk::Widget& child);

  PanelAccount& account_;
  ShopLinks links_;
  Gtk::Box root_, bar_, list_;
  Gtk::Button back_, refresh_;
  Gtk::ScrolledWindow scroller_;
  std::vector<Order> orders_;
  bool loading_ = true;
  std::optional<std::string> error_;
  std::set<std::string> cancelling_;
  std::vector<ShownCard> cards_;
  ui::TaskScope tasks_;  // last: its tasks go first
};

}  // namespace zelk::app::shop
