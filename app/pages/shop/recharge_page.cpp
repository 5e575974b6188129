/*
 * Runs the balance top-up page from loading to payment. Load gets the balance and the payment
 * methods, Render lays out the loading, error or form view, and RenderBar redraws just the fee
 * rows and the submit button. Submit checks the amount and method, places the order through the
 * call that fits the panel, and hands it to the checkout. loading_, error_, selected_ and
 * submitting_ drive what is drawn, so each change to them is followed by a render.
 */
#include "app/pages/shop/recharge_page.h"

#include <glibmm/main.h>

#include <cmath>
#include <cstdlib>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/shop/checkout_runner.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/order_client.h"
#include "app/panel/payment_client.h"
#include "app/panel/session_auth.h"
#include "app/panel/shop_money.h"
#include "app/state/global_state.h"
#include "app/widgets/boxorder/box_order.h"
#include "app/widgets/context/context.h"

namespace zelk::app::shop {

// Reads the whole trimmed text as a number and turns it into cents, so "12.34" gives 1234. Empty
// text, trailing characters as in "12a", and values that are not finite or not positive give
// nothing.
std::optional<int64_t> parseAmountCents(const std::string& text) {
  const std::string t = ui::Trim(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The upper bound keeps the cast below in range: 9e16 times 100 is 9e18, just under the int64_t
  // maximum of about 9.22e18.
  if (end != t.c_str() + t.size() || !std::isfinite(v) || v <= 0 || v >= 9e16) return std::nullopt;
  // Rounding is needed because decimals are inexact in binary: 0.29 * 100 comes out slightly below
  // 29, and a bare cast would give 28.
  return static_cast<int64_t>(std::round(v * 100));
}

RechargePage::RechargePage(PanelAccount& account, ShopLinks links)
    : account_(account),
      links_(std::move(links)),
      root_(Gtk::Orientation::VERTICAL, 0),
      bar_(Gtk::Orientation::HORIZONTAL, 8),
      body_(Gtk::Orientation::VERTICAL, 12),
      summary_(Gtk::Orientation::VERTICAL, 6),
      hero_(Gtk::Orientation::VERTICAL, 6),
      form_(Gtk::Orientation::VERTICAL, 8),
      field_(Gtk::Orientation::HORIZONTAL, 6),
      methods_box_(Gtk::Orientation::VERTICAL, 8),
      method_buttons_(links_.images, [this](const PaymentMethod& m) {
        // A full render, not just the bar, because the method buttons have to show the new choice
        // as well.
        selected_ = m;
        Render();
      }) {
  InstallShopCss();
  // The dialogs' host wraps root_, and widget() hands out the host, not root_.
  host_ = std::make_unique<widgets::ModalHost>(root_);
  const auto& l = AppLocalizations::of();
  root_.add_css_class("zk-shop");
  BuildPageBar(
      bar_, l.balanceRecharge(), &back_,
      [this] {
        if (links_.close) links_.close();
      },
      nullptr, nullptr);
  root_.append(bar_);
  BuildPageBody(scroller_, body_);
  root_.append(scroller_);
  summary_.set_margin_start(16);
  summary_.set_margin_end(16);
  summary_.set_margin_bottom(16);
  root_.append(summary_);
  hero_.add_css_class("zk-shop-info");
  hero_.append(*MakeLabel(l.balance(), "zk-bold"));
  balance_label_ = MakeLabel("", "zk-shop-big");
  hero_.append(*balance_label_);
  hero_.append(*MakeLabel(l.rechargeDescription(), "zk-dim"));
  form_.add_css_class("zk-shop-card");
  form_.append(*MakeLabel(l.rechargeAmount(), "zk-bold"));
  symbol_label_ = MakeLabel("", "zk-shop-big");
  field_.append(*symbol_label_);
  amount_.set_hexpand(true);
  field_.append(amount_);
  form_.append(field_);
  minimum_label_ = MakeLabel("", "zk-dim");
  form_.append(*minimum_label_);
  form_.append(*MakeLabel(l.selectPaymentMethod(), "zk-bold"));
  form_.append(methods_box_);
  amount_.set_placeholder_text(l.enterRechargeAmount());
  amount_.set_input_purpose(Gtk::InputPurpose::NUMBER);
  widgets::SetAccessibleName(amount_, l.rechargeAmount());
  // Digits with at most one point and two decimals.
  amount_.signal_changed().connect([this] {
    // Builds the text again from the characters allowed: "1a.2.345" becomes "1.23", losing the
    // letter, the second point and the digits past two decimals.
    const std::string t = amount_.get_text().raw();
    std::string kept;
    bool point = false;
    int decimals = 0;
    for (char c : t) {
      if (c == '.' && !point) {
        point = true;
        kept += c;
      } else if (std::isdigit(static_cast<unsigned char>(c)) && (!point || decimals < 2)) {
        // Adds 1 only once the point has been seen, so digits before it are not limited.
        decimals += point;
        kept += c;
      }
    }
    // Setting the text raises this signal again. That pass finds nothing to remove and draws the
    // bar, which is why this one returns early.
    if (kept != t) {
      amount_.set_text(kept);
      amount_.set_position(-1);
      return;
    }
    RenderBar();
  });
  error_label_.set_wrap(true);
  error_label_.add_css_class("zk-error");
  retry_.set_label(l.retry());
  retry_.add_css_class("zk-filled");
  retry_.signal_clicked().connect([this] { tasks_.Spawn(Load()); });
  submit_.add_css_class("zk-filled");
  submit_.signal_clicked().connect([this] { tasks_.Spawn(Submit()); });
  Render();
  tasks_.Spawn(Load());
}

RechargePage::~RechargePage() = default;

// Loads what the form needs; also run by the retry button, so it first clears the old error and
// shows the loading view.
ui::Task<void> RechargePage::Load() {
  loading_ = true;
  error_.reset();
  Render();
  // The user is fetched only if not yet known, and a failure here is not reported: the balance
  // then keeps its last value, 0 at first.
  if (!account_.data().userInfo()) (void)co_await account_.refreshUserInfo();
  auto methods = co_await OrderClient(account_.api(), account_.davive()).fetchPaymentMethods();
  if (!methods) {
    if (isSessionInvalidApiError(methods.error())) {
      co_await account_.session().navigateToLoginAfterSessionExpired();
      co_return;
    }
    error_ = shownError(methods.error().Message());
  } else {
    methods_ = rechargeEligiblePaymentMethods(*methods);
  }
  if (const auto& user = account_.data().userInfo()) balance_ = user->balance;
  // The choice belonged to the previous list of methods, so it has to be made again.
  selected_.reset();
  loading_ = false;
  Render();
}

// Every change of state comes here; the amount, the method buttons that did not change and
// "Top up now" stay where they are, so typing goes on and a click about to land on one is not
// lost to the render.
void RechargePage::Render() {
  const auto& l = AppLocalizations::of();
  if (loading_ || error_) {
    method_buttons_.Forget();
    widgets::SetChildrenInOrder(methods_box_, {});
    if (loading_) {
      widgets::SetChildrenInOrder(body_, {MakeLabel(l.loading(), "zk-dim")});
    } else {
      // error_ is certain to be set here, as the outer test passed without loading_.
      error_label_.set_text(*error_);
      widgets::SetChildrenInOrder(body_, {&error_label_, &retry_});
    }
    RenderBar();
    return;
  }
  balance_label_->set_text(formatMoney(balance_));
  symbol_label_->set_text(currentCurrencySymbol());
  minimum_label_->set_text(l.rechargeMinAmount(formatMoney(kMinimumCents)));
  std::vector<Gtk::Widget*> methods;
  if (methods_.empty()) {
    auto* none = MakeLabel(l.noPaymentMethod(), "zk-error");
    none->add_css_class("zk-shop-warn");
    methods.push_back(none);
  }
  const auto buttons = method_buttons_.List(
      methods_, selected_ ? std::optional(selected_->id) : std::nullopt, account_.api().apiBaseUrl());
  methods.insert(methods.end(), buttons.begin(), buttons.end());
  widgets::SetChildrenInOrder(methods_box_, methods);
  widgets::SetChildrenInOrder(body_, {&hero_, &form_});
  RenderBar();
}

// Kept apart from Render so that typing an amount redraws only the summary and the button, not the
// entry being typed in.
void RechargePage::RenderBar() {
  const auto& l = AppLocalizations::of();
  if (loading_ || error_) {
    widgets::SetChildrenInOrder(summary_, {});
    return;
  }
  const auto amount = parseAmountCents(amount_.get_text().raw());
  const bool valid = amount && *amount >= kMinimumCents;
  const PaymentMethod* method = selected_ ? &*selected_ : nullptr;
  // The fee stays 0 until there is both a valid amount and a method, and the fee and total rows
  // appear only when it is above 0.
  const int64_t fee = valid && method ? calculateHandlingFeeCents(*amount, *method) : 0;
  std::vector<Gtk::Widget*> order;
  if (valid) {
    order.push_back(MakeRow(l.rechargeAmount(), formatMoney(*amount), "zk-bold"));
    if (fee > 0) {
      order.push_back(MakeRow(l.handlingAmount(), formatMoney(fee), "zk-dim"));
      order.push_back(
          MakeRow(l.amountToPay(), formatMoney(calculatePayAmountWithHandlingFee(*amount, method)), "zk-shop-big"));
    }
  }
  submit_.set_label(submitting_ ? l.loading()
                    : valid ? l.rechargeNow() + " " + formatMoney(calculatePayAmountWithHandlingFee(*amount, method))
                            : l.rechargeNow());
  widgets::SetAccessibleName(submit_, l.rechargeNow());
  // A missing method does not disable the button; Submit answers that press with a notice asking
  // for one.
  submit_.set_sensitive(!submitting_ && valid);
  order.push_back(&submit_);
  widgets::SetChildrenInOrder(summary_, order);
}

// Places the order and runs its checkout. The amount is parsed and checked again here instead of
// relying on what the bar last showed.
ui::Task<void> RechargePage::Submit() {
  const auto& l = AppLocalizations::of();
  if (submitting_) co_return;
  const auto amount = parseAmountCents(amount_.get_text().raw());
  if (!amount || *amount < kMinimumCents) {
    globalState().showNotifier(l.rechargeMinAmount(formatMoney(kMinimumCents)));
    co_return;
  }
  if (!selected_) {
    globalState().showNotifier(methods_.empty() ? l.noPaymentMethod() : l.selectPaymentMethod());
    co_return;
  }
  // Set before the first await, so that a second press meanwhile returns at the top; every later
  // way out has to reset it and redraw the bar.
  submitting_ = true;
  RenderBar();
  // Copied now, because another method may be picked during the awaits, and the order and its
  // checkout must use the same one.
  const int64_t methodId = selected_->id;
  PaymentClient payments(account_.api());
  // Filled only on the davive path, whose order reply already carries the checkout; on the other
  // path runCheckout gets it empty, with just the order number.
  std::optional<CheckoutResult> checkout;
  std::string tradeNo;
  if (account_.api().isDavive()) {
    auto order = co_await payments.createDaviveBalanceRechargeOrder(*amount, methodId);
    if (order) {
      checkout = order->checkout;
      tradeNo = order->orderNo;
    } else {
      submitting_ = false;
      RenderBar();
      globalState().showNotifier(shownError(order.error().Message()));
      co_return;
    }
  } else {
    auto order = co_await payments.createBalanceRechargeOrder(*amount, methodId);
    if (!order) {
      submitting_ = false;
      RenderBar();
      globalState().showNotifier(shownError(order.error().Message()));
      co_return;
    }
    tradeNo = *order;
  }
  const bool paid = co_await runCheckout(root_, account_, links_, checkout, methodId, tradeNo);
  submitting_ = false;
  RenderBar();
  // Unpaid, the page stays open with the amount and method as they were, ready for another try.
  if (!paid) co_return;
  account_.data().notify(PanelRefreshKind::payment);
  // Spawned, not awaited, so the notice and closing do not wait for it. The account goes in as a
  // parameter because a coroutine keeps its parameters, while a lambda's captures would vanish
  // with the temporary lambda.
  tasks_.Spawn([](PanelAccount& a) -> ui::Task<void> { (void)co_await a.refreshUserInfo(); }(account_));
  globalState().showNotifier(l.paymentSuccess());
  // Closing may destroy the page and with it this coroutine, so it is left to the idle loop, with
  // a copy of the callback that needs nothing from the page.
  if (links_.close) Glib::signal_idle().connect_once([close = links_.close] { close(); });
}

}  // namespace zelk::app::shop
