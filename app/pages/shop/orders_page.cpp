/*
 * Shows the account's orders as cards with pay, cancel and copy buttons. Load fetches them into
 * orders_, and Render draws the list from the shared state, looking at loading_ first, then
 * error_, then orders_. Cancel marks the order in cancelling_ while the panel is asked and reloads
 * the list on success, whereas paying is handed out through links_.openPayment. State changes show
 * only after a Render, and the coroutines started from the buttons run in tasks_.
 */
#include "app/pages/shop/orders_page.h"

#include <algorithm>

#include <gdkmm/clipboard.h>
#include <gdkmm/display.h>
#include <glibmm/datetime.h>

#include <cstdlib>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/order_client.h"
#include "app/panel/payment_client.h"
#include "app/panel/shop_money.h"
#include "app/state/global_state.h"
#include "app/widgets/boxorder/box_order.h"
#include "app/widgets/context/context.h"

namespace zelk::app::shop {

// On a davive panel the plan's name wins and the order type is the substitute. Elsewhere the
// recharge test comes first, so a deposit is titled as one whatever its plan is called, and a plan
// named "deposit" in any case counts as having no name.
std::string orderTitle(const Order& order, bool davive) {
  const auto& l = AppLocalizations::of();
  const std::string name = ui::Trim(order.plan.name);
  if (davive) {
    if (!name.empty()) return name;
    switch (order.type) {
      case 1:
        return l.daviveOrderTypeNew();
      case 2:
        return l.daviveOrderTypeRenew();
      case 3:
        return l.resetPrice();
      case 4:
        return l.daviveOrderTypeRecharge();
      default:
        return l.unknownPlanName();
    }
  }
  if (order.period == "deposit" || order.type == 9) return l.balanceRecharge();
  if (!name.empty() && ui::Lower(name) != "deposit") return name;
  return l.unknownPlanName();
}

std::string orderPeriodText(const std::string& period) {
  const auto& l = AppLocalizations::of();
  // Pairs each key with a member function, so only the matching text is looked up, in the current
  // language.
  const std::pair<const char*, std::string (AppLocalizations::*)() const> table[] = {
      {"deposit", &AppLocalizations::balanceRecharge},
      {"davive_recharge", &AppLocalizations::daviveOrderTypeRecharge},
      {"davive_new", &AppLocalizations::daviveOrderTypeNew},
      {"davive_renew", &AppLocalizations::daviveOrderTypeRenew},
      {"month_price", &AppLocalizations::monthPrice},
      {"quarter_price", &AppLocalizations::quarterPrice},
      {"half_year_price", &AppLocalizations::halfYearPrice},
      {"year_price", &AppLocalizations::yearPrice},
      {"two_year_price", &AppLocalizations::twoYearPrice},
      {"three_year_price", &AppLocalizations::threeYearPrice},
      {"onetime_price", &AppLocalizations::oneTimePrice},
      {"reset_price", &AppLocalizations::resetPrice},
  };
  for (const auto& [key, text] : table) {
    if (period == key) return (l.*text)();
  }
  // The prefix is 9 characters long, so "davive_q_3" leaves "3" and yields 3 followed by the month
  // text.
  if (period.starts_with("davive_q_")) {
    const std::string n = period.substr(9);
    char* end = nullptr;
    const long long q = n.empty() ? 0 : std::strtoll(n.c_str(), &end, 10);
    // The whole rest must be a number: "davive_q_" and "davive_q_3x" both end as an unknown
    // period.
    if (!n.empty() && end == n.c_str() + n.size()) return std::to_string(q) + l.month();
  }
  return l.unknownPeriod();
}

std::string orderDateText(int64_t unixTime) {
  // Values beyond 99,999,999,999 either way are taken as milliseconds: 1,700,000,000,000 becomes
  // 1,700,000,000, while 1,700,000,000 is left as it is.
  const int64_t seconds = (unixTime > 99'999'999'999 || unixTime < -99'999'999'999) ? unixTime / 1000 : unixTime;
  auto t = Glib::DateTime::create_now_local(seconds);
  // A time outside the range GLib can represent gives an empty DateTime, and so an empty text.
  return t ? t.format("%Y-%m-%d %H:%M:%S") : "";
}

OrdersPage::OrdersPage(PanelAccount& account, ShopLinks links)
    : account_(account),
      links_(std::move(links)),
      root_(Gtk::Orientation::VERTICAL, 0),
      bar_(Gtk::Orientation::HORIZONTAL, 8),
      list_(Gtk::Orientation::VERTICAL, 12) {
  InstallShopCss();
  const auto& l = AppLocalizations::of();
  root_.add_css_class("zk-shop");
  // The refresh button loads silently, so the present cards stay in view while it runs and also
  // when it fails.
  BuildPageBar(
      bar_, l.orders(), &back_,
      [this] {
        if (links_.close) links_.close();
      },
      &refresh_, [this] { tasks_.Spawn(Load(true)); });
  root_.append(bar_);
  list_.set_margin_top(16);
  BuildPageBody(scroller_, list_);
  list_.set_margin_bottom(32);
  root_.append(scroller_);
  Render();
  reload();
}

OrdersPage::~OrdersPage() = default;

// Searches the cards on show, not orders_, so it finds nothing while the loader or an error fills
// the list. BuildCard sets the button for orders of status 0 alone.
Gtk::Button* OrdersPage::payButtonOf(const std::string& tradeNo) const {
  auto it = std::find_if(cards_.begin(), cards_.end(), [&](const ShownCard& c) { return c.order.tradeNo == tradeNo; });
  return it == cards_.end() ? nullptr : it->pay;
}

Gtk::Button* OrdersPage::cancelButtonOf(const std::string& tradeNo) const {
  auto it = std::find_if(cards_.begin(), cards_.end(), [&](const ShownCard& c) { return c.order.tradeNo == tradeNo; });
  return it == cards_.end() ? nullptr : it->cancel;
}

// A loud load replaces the list with the loader and then with the orders or an error; a silent one
// changes the view only on success.
ui::Task<void> OrdersPage::Load(bool silent) {
  if (!silent) {
    loading_ = true;
    error_.reset();
    Render();
  }
  OrderClient orders(account_.api(), account_.davive());
  auto r = co_await orders.fetchOrders();
  if (!r) {
    if (silent) co_return;
    error_ = AppLocalizations::of().failedGetOrderInfo() + shownError(r.error().Message());
    loading_ = false;
    Render();
    co_return;
  }
  orders_ = std::move(r->data);
  // Reported after each successful load, silent ones included, so the receiver's count of unpaid
  // orders follows the list.
  if (links_.unpaidOrders) {
    links_.unpaidOrders(std::count_if(orders_.begin(), orders_.end(), [](const Order& o) { return o.status == 0; }));
  }
  loading_ = false;
  // A silent load can succeed while an earlier error is on show; Render would go on drawing that
  // error if it were kept.
  error_.reset();
  Render();
}

// The order is taken by value because Render may replace the card, and the click handler's copy
// with it, during the wait.
ui::Task<void> OrdersPage::Cancel(Order order) {
  const auto& l = AppLocalizations::of();
  // Keyed by trade number: a second press on the same order does nothing, while different orders
  // can be cancelled side by side.
  if (cancelling_.contains(order.tradeNo)) co_return;
  cancelling_.insert(order.tradeNo);
  Render();
  PaymentClient payments(account_.api());
  auto r = co_await payments.cancelOrder(order.tradeNo);
  cancelling_.erase(order.tradeNo);
  Render();
  // Two kinds of failure: the call itself failed and has an error to show, or the panel answered
  // false. Neither reloads the list.
  if (!r) {
    globalState().showNotifier(l.orderCancelFailed() + ": " + shownError(r.error().Message()));
  } else if (!*r) {
    globalState().showNotifier(l.orderCancelFailed());
  } else {
    globalState().showNotifier(l.orderCancelSuccess());
    co_await Load(false);
  }
}

// The list holds this one child alone (the loader, the error, the empty text): no card stays.
void OrdersPage::ShowOnly(Gtk::Widget& child) {
  while (Gtk::Widget* old = list_.get_first_child()) list_.remove(*old);
  // The entries point to widgets just taken out of the list, so they must not be used for lookups
  // or reuse any more.
  cards_.clear();
  list_.append(child);
}

void OrdersPage::Render() {
  const auto& l = AppLocalizations::of();
  if (loading_) {
    ShowOnly(*MakeLabel(l.loading(), "zk-dim"));
    return;
  }
  if (error_) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    box->append(*MakeLabel(*error_, "zk-error"));
    auto* retry = MakeButton(l.retry(), "zk-outlined");
    retry->set_halign(Gtk::Align::CENTER);
    retry->signal_clicked().connect([this] { reload(); });
    box->append(*retry);
    ShowOnly(*box);
    return;
  }
  if (orders_.empty()) {
    auto* none = MakeLabel(l.noOrderRecord(), "zk-dim");
    none->set_xalign(0.5);
    ShowOnly(*none);
    return;
  }
  // The panel kind is asked only when a current config exists; without one the orders are shown as
  // not davive.
  const bool davive = account_.config().current() && account_.api().isDavive();
  std::vector<ShownCard> wanted;
  // Order, panel kind and running cancel are what BuildCard draws from. A further input has to be
  // added to the entry too, so that a card kept from the last Render is not left showing an old
  // value.
  for (const auto& o : orders_) wanted.push_back({o, davive, cancelling_.contains(o.tradeNo)});
  widgets::SetChildrenInOrder(
      list_, widgets::KeepUnchangedCards(cards_, std::move(wanted), [this](ShownCard& card) { BuildCard(card); }));
}

// Fills in the entry's widget pointers: the card for each order, pay and cancel only for an unpaid
// one.
void OrdersPage::BuildCard(ShownCard& shown) {
  const auto& l = AppLocalizations::of();
  const Order& o = shown.order;
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  card->add_css_class("zk-shop-card");
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* title = MakeLabel(orderTitle(o, shown.davive), "zk-bold");
  title->set_hexpand(true);
  title->set_wrap(false);
  title->set_ellipsize(Pango::EllipsizeMode::END);
  head->append(*title);
  const char* colour = o.status == 0 ? "zk-primary" : o.status == 3 ? "zk-green" : o.status == 2 ? "zk-dim" : "";
  head->append(*MakeLabel(orderStatusText(o.status), std::string("zk-badge ") + colour));
  card->append(*head);
  card->append(*MakeRow(orderPeriodText(o.period), formatMoney(o.totalAmount), "zk-shop-price"));
  auto* copy = MakeButton(l.tradeNo() + ": " + o.tradeNo, "zk-text");
  copy->set_halign(Gtk::Align::START);
  copy->signal_clicked().connect([trade = o.tradeNo] {
    Gdk::Display::get_default()->get_clipboard()->set_text(trade);
    globalState().showNotifier(AppLocalizations::of().copyTradeNo());
  });
  card->append(*copy);
  card->append(*MakeLabel(l.createTime() + orderDateText(o.createdAt), "zk-dim"));
  if (o.paidAt) card->append(*MakeLabel(l.paidTime() + orderDateText(*o.paidAt), "zk-dim"));
  if (o.status == 0) {
    auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    actions->set_halign(Gtk::Align::END);
    auto* cancel = MakeButton(shown.cancelling ? l.loading() : l.cancel(), "zk-outlined");
    // The accessible name stays "cancel" while the visible label shows the loading text.
    widgets::SetAccessibleName(*cancel, l.cancel());
    cancel->set_sensitive(!shown.cancelling);
    // `o` is captured as a copy, since the entry it refers to can move or vanish while the button
    // lives.
    cancel->signal_clicked().connect([this, o] { tasks_.Spawn(Cancel(o)); });
    auto* pay = MakeButton(l.pay(), "zk-filled");
    pay->signal_clicked().connect([this, o] {
      if (!links_.openPayment) return;
      PaymentArgs args;
      args.orderNo = o.tradeNo;
      args.planId = o.planId;
      args.period = o.period;
      // The total already has the discount taken off, so it is added back: a total of 1500 with a
      // discount of 500 gives 2000, and without a discount both amounts are equal.
      args.originalAmount = o.totalAmount + o.discountAmount.value_or(0);
      args.payAmount = o.totalAmount;
      links_.openPayment(std::move(args));
    });
    actions->append(*cancel);
    actions->append(*pay);
    card->append(*actions);
    shown.pay = pay;
    shown.cancel = cancel;
  }
  shown.card = card;
}

}  // namespace zelk::app::shop
