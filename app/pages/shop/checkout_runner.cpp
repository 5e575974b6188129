/*
 * Takes an order from submission to a yes or no on whether it was paid. Payments that are not
 * settled at once or reported paid by the web view end in SettleInDialog, which ties the checkout
 * dialog's callbacks to the panel's payment calls.
 */
#include "app/pages/shop/checkout_runner.h"

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/shop/checkout_dialog.h"
#include "app/panel/payment_client.h"
#include "app/state/global_state.h"

namespace zelk::app::shop {
namespace {

ui::Task<bool> SettleInDialog(Gtk::Widget& context, PanelAccount& account, bool qr, std::optional<std::string> qrText,
                              std::string tradeNo) {
  // Shared with the `paid` callback, which is moved into the dialog; the dialog's own result says
  // only that it closed.
  auto paid = std::make_shared<bool>(false);
  CheckoutDialogLinks links;
  links.paid = [paid] { *paid = true; };
  // The dialog starts this after closing, so it can outlast the surrounding coroutine: tradeNo is
  // copied, and the account has to live on until the call ends.
  links.cancelOrder = [&account, tradeNo]() -> ui::Task<bool> {
    const auto& l = AppLocalizations::of();
    auto r = co_await PaymentClient(account.api()).cancelOrder(tradeNo);
    if (!r) {
      globalState().showNotifier(l.cancelOrderFailed() + ": " + shownError(r.error().Message()));
      co_return false;
    }
    globalState().showNotifier(*r ? l.orderCanceled() : l.orderCancelFailed());
    co_return *r;
  };
  links.status = [&account](std::string trade) -> ui::Task<int64_t> {
    auto r = co_await PaymentClient(account.api()).checkOrderStatus(trade);
    // A failed query becomes -1, which matches no known status, so the dialog stays open for
    // another try.
    co_return r ? *r : -1;
  };
  (void)co_await showCheckoutDialog(context, tradeNo, qr, std::move(qrText), std::move(links));
  co_return *paid;
}

}  // namespace

bool paymentMethodIsBalance(const PaymentMethod& method) {
  return ui::Lower(method.payment) == "balance" || method.id == -1;
}

std::vector<PaymentMethod> rechargeEligiblePaymentMethods(const std::vector<PaymentMethod>& methods) {
  std::vector<PaymentMethod> kept;
  for (const auto& m : methods) {
    if (!paymentMethodIsBalance(m)) kept.push_back(m);
  }
  return kept;
}

ui::Task<bool> runCheckout(Gtk::Widget& context, PanelAccount& account, const ShopLinks& links,
                           std::optional<CheckoutResult> checkout, int64_t methodId, std::string tradeNo) {
  const auto& l = AppLocalizations::of();
  if (!checkout) {
    auto r = co_await PaymentClient(account.api()).submitPayment(tradeNo, methodId);
    if (!r) {
      globalState().showNotifier(l.paymentFailed() + ": " + shownError(r.error().Message()));
      co_return false;
    }
    checkout = *r;
  }
  if (checkout->paidAlready()) co_return true;
  // Type 0 carries the text of a QR code in `data`; for other types the same field is taken as the
  // payment page's URL.
  if (checkout->type == 0) co_return co_await SettleInDialog(context, account, true, checkout->data, tradeNo);
  const std::string url = checkout->data;
  if (ui::Trim(url).empty()) {
    globalState().showNotifier(l.openPaymentPageFailed() + " " + url);
    co_return false;
  }
  // The web view is the fallback when the browser is not offered or refuses. If neither opens, the
  // dialog below still lets the user check the order.
  if (links.openExternal && links.openExternal(url)) {
    globalState().showNotifier(l.redirectingToPayment());
  } else if (links.openWebView) {
    globalState().showNotifier(l.openInAppBrowser());
    ui::Completer<bool> answer;
    links.openWebView(url, [answer](bool paid) { answer.Complete(paid); });
    // A false answer is not final: the dialog then asks the panel for the order's status.
    if (co_await answer.future()) co_return true;
  }
  co_return co_await SettleInDialog(context, account, false, std::nullopt, tradeNo);
}

}  // namespace zelk::app::shop
