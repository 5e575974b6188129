// Carries out the checkout of an order whose payment method is chosen: paid already, a QR
// code in the checkout dialog, or a payment page in the desktop's browser (else the in-app web
// view) settled with the panel through the checkout dialog. Answers whether the order ended
// paid. Main loop only; `context` must outlive the call.
#pragma once

#include <gtkmm/widget.h>

#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/pages/shop/shop_links.h"
#include "app/panel/checkout_records.h"
#include "app/panel/order_records.h"
#include "app/panel/panel_account.h"

namespace zelk::app::shop {

// None: the payment is started here (`submitPayment`).
ui::Task<bool> runCheckout(Gtk::Widget& context, PanelAccount& account, const ShopLinks& links,
                           std::optional<CheckoutResult> checkout, int64_t methodId, std::string tradeNo);

// The account balance as a method: "balance" in any case, or id -1.
bool paymentMethodIsBalance(const PaymentMethod& method);
// The methods a top-up may be paid with: all but the balance.
std::vector<PaymentMethod> rechargeEligiblePaymentMethods(const std::vector<PaymentMethod>& methods);

}  // namespace zelk::app::shop
