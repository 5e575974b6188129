/*
 * Shows one order, lets a method be chosen and takes the payment to its end. The constructor
 * starts LoadInitial, which fetches detail and methods side by side; the results land in fields
 * from which Render rebuilds the body. Submit places a ppanel order first if there is none yet,
 * starts the checkout and hands its answer to DirectSuccess, ShowCheckout or ExternalPayment. The
 * checkout dialog calls back into CheckStatus, CancelFromDialog and OnPaid. The flags loading_,
 * submitting_ and refreshing_ keep overlapping coroutines apart, and leaving is put off to an idle
 * handler so that the running coroutine can end first.
 */
#include "app/pages/shop/payment_page.h"

#include <glibmm/main.h>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/shop/checkout_dialog.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/davive_orders.h"
#include "app/panel/order_client.h"
#include "app/panel/payment_client.h"
#include "app/panel/session_auth.h"
#include "app/panel/shop_money.h"
#include "app/state/global_state.h"
#include "app/widgets/boxorder/box_order.h"
#include "app/widgets/context/context.h"

namespace zelk::app::shop {
namespace {

// Amounts without their sign: the rows put "-" or "+" in front themselves.
std::string Price(std::optional<int64_t> cents) {
  if (!cents) return AppLocalizations::of().noAvailable();
  return formatMoney(*cents < 0 ? -*cents : *cents);
}

}  // namespace

// The later initialisers read args_ and links_, because the parameters are already moved from.
// This relies on both being declared before order_no_ and method_buttons_ in the class.
PaymentPage::PaymentPage(PanelAccount& account, PaymentArgs args, ShopLinks links)
    : account_(account),
      args_(std::move(args)),
      links_(std::move(links)),
      root_(Gtk::Orientation::VERTICAL, 0),
      bar_(Gtk::Orientation::HORIZONTAL, 8),
      body_(Gtk::Orientation::VERTICAL, 16),
      order_no_(args_.orderNo),
      method_buttons_(links_.images, [this](const PaymentMethod& m) {
        selected_ = m;
        if (!detail_) tasks_.Spawn(FetchDetail(std::nullopt));
        Render();
      }) {
  InstallShopCss();
  host_ = std::make_unique<widgets::ModalHost>(root_);
  const auto& l = AppLocalizations::of();
  root_.add_css_class("zk-shop");
  BuildPageBar(
      bar_, l.orderPayment(), &back_, [this] { goBack(); }, &refresh_, [this] { tasks_.Spawn(Refresh()); });
  root_.append(bar_);
  BuildPageBody(scroller_, body_);
  root_.append(scroller_);
  pay_.add_css_class("zk-filled");
  pay_.set_size_request(-1, 50);
  pay_.signal_clicked().connect([this] { tasks_.Spawn(Submit()); });
  retry_.set_label(l.retry());
  retry_.add_css_class("zk-outlined");
  retry_.set_halign(Gtk::Align::CENTER);
  retry_.signal_clicked().connect([this] {
    loading_ = true;
    // Without this reset the old message would come back after a successful retry, since the
    // fetches set error_text_ but do not clear it.
    error_text_.reset();
    Render();
    tasks_.Spawn(LoadInitial());
  });
  error_.set_wrap(true);
  error_.add_css_class("zk-error");
  Render();
  tasks_.Spawn(LoadInitial());
}

PaymentPage::~PaymentPage() = default;

// The API is asked for its kind only when there is a current config; without one the answer is
// false.
bool PaymentPage::Davive() const { return account_.config().current() && account_.api().isDavive(); }

// order_no_ starts as the number from args_ and is replaced once Submit has placed an order, so it
// comes first. The detail's number fills in when that is empty. An empty result means that no
// number is known yet.
std::string PaymentPage::EffectiveOrderNo() const {
  if (!order_no_.empty()) return order_no_;
  if (detail_ && !detail_->tradeNo.empty()) return detail_->tradeNo;
  return args_.orderNo;
}

// Before a detail has arrived the amount comes from the page's arguments. With no method chosen a
// null pointer is passed in place of the method.
int64_t PaymentPage::finalPayAmount() const {
  const int64_t total = detail_ ? detail_->totalAmount : args_.payAmount;
  return calculatePayAmountWithHandlingFee(total, selected_ ? &*selected_ : nullptr);
}

// The page leaves its loading state once both the order's detail and the methods are in: a
// detail coming after the methods would lengthen the order's card and move the methods and
// "Pay now" under a press already on its way to one of them.
ui::Task<void> PaymentPage::LoadInitial() {
  // Started without waiting, so both requests run at the same time; the co_await further down
  // joins this one.
  auto detail = tasks_.Start(FetchDetail(std::nullopt));
  co_await FetchMethods();
  co_await std::move(detail);
  // Until here Render shows the loading text, even if one of the fetches has already set
  // error_text_; the message appears with the Render that follows.
  loading_ = false;
  Render();
}

// Without an argument the number comes from EffectiveOrderNo. Submit passes the number of the
// order it has just placed.
ui::Task<void> PaymentPage::FetchDetail(std::optional<std::string> orderNo) {
  const std::string n = orderNo ? *orderNo : EffectiveOrderNo();
  if (n.empty()) {
    if (Davive()) {
      OrderDetail pending;
      pending.planId = args_.planId;
      pending.type = 1;
      pending.period = args_.period;
      pending.totalAmount = args_.payAmount;
      pending.createdAt = pending.updatedAt = account_.nowMillis();
      detail_ = pending;
      Render();
    }
    co_return;
  }
  PaymentClient payments(account_.api());
  auto r = co_await payments.fetchOrderDetail(n);
  if (r) {
    detail_ = std::move(*r);
  } else {
    // An earlier detail_ is kept, but Render shows the message and the retry button instead of the
    // order as long as error_text_ is set. If both fetches fail, the later one's message stays.
    error_text_ = AppLocalizations::of().failedGetOrderInfo() + shownError(r.error().Message());
  }
  Render();
}

ui::Task<void> PaymentPage::FetchMethods() {
  const auto& l = AppLocalizations::of();
  OrderClient orders(account_.api(), account_.davive());
  auto methods = co_await orders.fetchPaymentMethods();
  if (!methods) {
    error_text_ = l.failedGetPaymentMethod() + shownError(methods.error().Message());
  } else if (methods->empty()) {
    // An empty list is no error: the order stays visible and methods_ is left alone. On a first
    // load that leaves it empty, so Render shows the hint and disables "Pay now".
    globalState().showNotifier(l.noPaymentMethod());
  } else {
    methods_ = std::move(*methods);
  }
  Render();
}

ui::Task<void> PaymentPage::Refresh() {
  const auto& l = AppLocalizations::of();
  if (refreshing_ || submitting_) co_return;
  if (RefreshTooSoon(last_refresh_)) co_return;
  refreshing_ = true;
  // loading_ stays false, so the body is not replaced by the loading text meanwhile. Clearing the
  // error first lets the notice at the end tell whether this refresh failed.
  error_text_.reset();
  refresh_.set_sensitive(false);
  auto detail = tasks_.Start(FetchDetail(std::nullopt));
  co_await FetchMethods();
  co_await std::move(detail);
  refreshing_ = false;
  refresh_.set_sensitive(true);
  // Set after both fetches have ended, whether they succeeded or not, so a failed refresh counts
  // for RefreshTooSoon as well.
  last_refresh_ = std::chrono::steady_clock::now();
  globalState().showNotifier(error_text_ ? l.refreshFailed(*error_text_) : l.refreshSuccess());
  Render();
}

Gtk::Widget* PaymentPage::OrderInfo() {
  const auto& l = AppLocalizations::of();
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  card->add_css_class("zk-shop-info");
  card->append(*MakeLabel(l.orderInfo(), "zk-bold"));
  if (const std::string n = EffectiveOrderNo(); !n.empty()) card->append(*MakeRow(l.tradeNo(), n, "zk-bold"));
  if (args_.couponCode) card->append(*MakeRow(l.couponCode(), *args_.couponCode, "zk-bold"));
  const int64_t total = detail_ ? detail_->totalAmount : args_.payAmount;
  // With an original amount of 2000 and a total of 1500 the row shows 2000 struck through. If the
  // total is 2000 or more, the total itself is shown in bold.
  card->append(*MakeRow(l.originalPrice(), Price(total < args_.originalAmount ? args_.originalAmount : total),
                        total < args_.originalAmount ? "zk-strike" : "zk-bold"));
  auto deduction = [&](const std::string& label, int64_t amount) {
    card->append(*MakeRow(label, "-" + Price(amount), "zk-green"));
  };
  // This discount comes from the arguments, not the detail: 2000 originally and 1500 to pay give a
  // deduction of 500, which gets its minus sign from the lambda above.
  if (Davive() && args_.payAmount < args_.originalAmount)
    deduction(l.discountAmount(), args_.originalAmount - args_.payAmount);
  // An absent amount counts as 0, so neither a missing nor a zero deduction gets a row, here and
  // in the rows below.
  if (detail_ && detail_->surplusAmount.value_or(0) > 0) deduction(l.oldPlanDeduction() + ":", *detail_->surplusAmount);
  if (detail_ && detail_->discountAmount.value_or(0) > 0) deduction(l.couponDeduction(), *detail_->discountAmount);
  if (detail_ && detail_->balanceAmount.value_or(0) > 0) deduction(l.balanceDeduction(), *detail_->balanceAmount);
  if (detail_ && detail_->handlingAmount.value_or(0) > 0) {
    card->append(*MakeRow(l.handlingAmount(), "+" + Price(*detail_->handlingAmount), "zk-error"));
  }
  // The final row appears when the two amounts in the arguments differ, or when the detail has a
  // positive total or carries one of the optional amounts. An order of 0 against 0 with none of
  // these shows no such row.
  bool showFinal = args_.originalAmount != args_.payAmount;
  if (!showFinal && detail_) {
    showFinal = detail_->totalAmount > 0 || detail_->surplusAmount || detail_->discountAmount ||
                detail_->balanceAmount || detail_->handlingAmount;
  }
  if (showFinal) card->append(*MakeRow(l.amountToPay() + ":", Price(finalPayAmount()), "zk-shop-big"));
  if (detail_) {
    const char* colour = detail_->status == 0   ? "zk-primary"
                         : detail_->status == 2 ? "zk-red"
                         : detail_->status == 3 ? "zk-green"
                                                : "";
    card->append(*MakeRow(l.status(), detail_->statusText(), colour));
  }
  return card;
}

// Every change of state comes here; the method buttons that did not change and "Pay now" stay
// where they are, so a click about to land on one is not lost to the render.
void PaymentPage::Render() {
  const auto& l = AppLocalizations::of();
  if (loading_ || error_text_) {
    // The body is about to drop the method buttons, which frees them, so their pointers must be
    // forgotten before the next List could return them.
    method_buttons_.Forget();
    if (loading_) {
      widgets::SetChildrenInOrder(body_, {MakeLabel(l.loading(), "zk-dim")});
    } else {
      error_.set_text(*error_text_);
      // error_, retry_ and pay_ are members of the page, so they outlive being taken out of the
      // body and can be put back by a later render.
      widgets::SetChildrenInOrder(body_, {&error_, &retry_});
    }
    return;
  }
  std::vector<Gtk::Widget*> order{OrderInfo(), MakeLabel(l.selectPaymentMethod(), "zk-bold")};
  if (methods_.empty()) {
    auto* hint = MakeLabel("ⓘ " + l.noPaymentMethod(), "zk-error");
    hint->add_css_class("zk-shop-warn");
    order.push_back(hint);
  }
  const auto buttons = method_buttons_.List(
      methods_, selected_ ? std::optional(selected_->id) : std::nullopt, account_.api().apiBaseUrl());
  order.insert(order.end(), buttons.begin(), buttons.end());  // the buttons left over go with the render below
  pay_.set_sensitive(selected_.has_value() && !methods_.empty() && !submitting_);
  const std::string label = submitting_        ? l.loading()
                            : methods_.empty() ? l.noPaymentMethod()
                                               : l.immediatelyPay() + " " + Price(finalPayAmount());
  pay_.set_label(label);
  // The label changes with the amount and the state, while the accessible name stays the same.
  widgets::SetAccessibleName(pay_, l.immediatelyPay());
  order.push_back(&pay_);
  auto* help = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  help->add_css_class("zk-shop-note");
  help->append(*MakeLabel("ⓘ " + l.paymentInstructions(), "zk-bold"));
  for (const auto& line : {l.paymentInstructions1(), l.paymentInstructions2(), l.paymentInstructions3()}) {
    help->append(*MakeLabel(line, "zk-dim"));
  }
  order.push_back(help);
  widgets::SetChildrenInOrder(body_, order);
}

ui::Task<void> PaymentPage::Submit() {
  const auto& l = AppLocalizations::of();
  if (submitting_ || loading_) co_return;
  if (!selected_) {
    globalState().showNotifier(l.selectPaymentMethod());
    co_return;
  }
  // Set before the first co_await, so a second press or a refresh begun meanwhile returns at its
  // own check. Each way out below has to clear it, or the page would stay blocked.
  submitting_ = true;
  Render();
  // The method buttons still react during the calls and may change selected_; placing the order
  // and starting the checkout both use this copy.
  const PaymentMethod method = *selected_;
  PaymentClient payments(account_.api());
  std::string n = args_.orderNo;
  if (Davive() && n.empty()) {
    // The order this page placed already is paid again, never placed a second time.
    if (!order_no_.empty()) {
      n = order_no_;
    } else {
      auto created = co_await payments.createDavivePlanOrderWithPayment(args_.couponCode, method.id, args_.period,
                                                                        args_.planId, args_.quantity);
      if (!created) {
        submitting_ = false;
        Render();
        globalState().showNotifier(l.paymentFailed() + ": " +
                                   localizePanelOrderMessage(shownError(created.error().Message())));
        co_return;
      }
      n = created->orderNo;
      // Stored before the checkout can fail. If the order gets number "A1" and submitPayment then
      // fails, the next press finds "A1" here and goes straight to submitPayment.
      order_no_ = n;
      co_await FetchDetail(n);
    }
  }
  auto checkout = co_await payments.submitPayment(n, method.id);
  // Cleared before a dialog opens, because CheckStatus answers -1 for as long as submitting_ is
  // set.
  submitting_ = false;
  Render();
  if (!checkout) {
    if (isSessionInvalidApiError(checkout.error())) {
      co_await account_.session().navigateToLoginAfterSessionExpired();
      co_return;
    }
    globalState().showNotifier(l.paymentFailed() + ": " +
                               localizePanelOrderMessage(shownError(checkout.error().Message())));
    co_return;
  }
  // An order that is already paid needs no further step, whatever its type. Otherwise the data of
  // type 0 is passed on as the QR code's text, and that of other types as an address to open.
  if (checkout->paidAlready()) {
    DirectSuccess();
  } else if (checkout->type == 0) {
    ShowCheckout(true, checkout->data);
  } else {
    co_await ExternalPayment(checkout->data);
  }
}

ui::Task<void> PaymentPage::ExternalPayment(std::string url) {
  const auto& l = AppLocalizations::of();
  if (ui::Trim(url).empty()) {
    globalState().showNotifier(l.openPaymentPageFailed() + " " + url);
    co_return;
  }
  // The desktop's browser is tried first. If it is not offered or reports false, the in-app view
  // is next; without that the checkout dialog still opens, so the order can be followed or
  // cancelled.
  if (links_.openExternal && links_.openExternal(url)) {
    globalState().showNotifier(l.redirectingToPayment());
    ShowCheckout(false, std::nullopt);
    co_return;
  }
  globalState().showNotifier(l.openInAppBrowser());
  if (!links_.openWebView) {
    ShowCheckout(false, std::nullopt);
    co_return;
  }
  // Joins the callback to this coroutine: the callback keeps its own copy of the completer, and
  // the co_await resumes once the web view has given its answer. An answer of false is not final,
  // it leads to the checkout dialog.
  ui::Completer<bool> answer;
  links_.openWebView(url, [answer](bool paid) { answer.Complete(paid); });
  const bool paid = co_await answer.future();
  if (paid) {
    OnPaid();
  } else {
    ShowCheckout(false, std::nullopt);
  }
}

// The result of showing the dialog is dropped, so callers do not wait for it to close. The
// callbacks hold `this` and may run only while the page exists.
void PaymentPage::ShowCheckout(bool qr, std::optional<std::string> qrText) {
  CheckoutDialogLinks links;
  links.paid = [this] { OnPaid(); };
  links.cancelOrder = [this] { return CancelFromDialog(); };
  links.status = [this](std::string tradeNo) { return CheckStatus(std::move(tradeNo)); };
  (void)showCheckoutDialog(root_, EffectiveOrderNo(), qr, std::move(qrText), std::move(links));
}

// Returns -1 when there is no status to tell: during a submission or cancellation, without an
// order number, or when the request fails. A blank tradeNo stands for the page's own order.
ui::Task<int64_t> PaymentPage::CheckStatus(std::string tradeNo) {
  if (submitting_) co_return -1;
  if (ui::Trim(tradeNo).empty()) tradeNo = EffectiveOrderNo();
  if (tradeNo.empty()) co_return -1;
  PaymentClient payments(account_.api());
  auto status = co_await payments.checkOrderStatus(tradeNo);
  co_return status ? *status : -1;
}

ui::Task<bool> PaymentPage::CancelFromDialog() {
  const auto& l = AppLocalizations::of();
  // Blocks paying, refreshing and status checks while the order is being cancelled.
  submitting_ = true;
  Render();
  PaymentClient payments(account_.api());
  auto cancelled = co_await payments.cancelOrder(EffectiveOrderNo());
  submitting_ = false;
  Render();
  if (!cancelled) {
    globalState().showNotifier(l.cancelOrderFailed() + ": " + shownError(cancelled.error().Message()));
    co_return false;
  }
  // The request can succeed and still carry a refusal by the panel, which is told apart from a
  // failed request above. Both return false and leave the page open.
  if (!*cancelled) {
    globalState().showNotifier(l.orderCancelFailed());
    co_return false;
  }
  globalState().showNotifier(l.orderCanceled());
  co_await ui::Delay(std::chrono::milliseconds(300));
  // Closing may destroy this page and its tasks, so it waits for the main loop. The handler holds
  // a copy of the callback rather than `this`.
  if (links_.close) Glib::signal_idle().connect_once([close = links_.close] { close(); });
  co_return true;
}

ui::Task<void> PaymentPage::HandleBack() {
  const auto& l = AppLocalizations::of();
  auto leave = [this] {
    if (links_.close) Glib::signal_idle().connect_once([close = links_.close] { close(); });
  };
  if (loading_ || error_text_) {
    leave();
    co_return;
  }
  if (submitting_) co_return;
  // Only an order whose detail has status 0 leads to the question; without a detail, or with
  // another status, the page is left at once.
  if (!detail_ || detail_->status != 0) {
    leave();
    co_return;
  }
  auto confirmed = co_await showCancelOrderConfirm(root_);
  // A dialog that ended without an answer is treated like a "no": the page stays and the order is
  // untouched.
  if (!confirmed || !*confirmed) co_return;
  PaymentClient payments(account_.api());
  auto cancelled = co_await payments.cancelOrder(EffectiveOrderNo());
  if (!cancelled) {
    globalState().showNotifier(l.cancelOrderFailed() + ": " + shownError(cancelled.error().Message()));
    co_return;
  }
  if (!*cancelled) {
    globalState().showNotifier(l.orderCancelFailed());
    co_return;
  }
  globalState().showNotifier(l.orderCanceled());
  leave();
}

void PaymentPage::DirectSuccess() {
  globalState().showNotifier(AppLocalizations::of().paymentSuccess());
  OnPaid();
}

void PaymentPage::OnPaid() {
  // The callback is copied into the handler, so it can run even if the page is gone by then. The
  // dialog, the web view's answer and an order paid at once all arrive here.
  if (links_.paid) Glib::signal_idle().connect_once([paid = links_.paid] { paid(); });
}

}  // namespace zelk::app::shop
