// How a checkout reaches the payment: the result a panel gives when an order's payment starts
// (a QR code to scan, a payment page to open, or "paid already"), read from either panel
// kind's reply, the headers a v2board checkout carries and the page a ppanel payment returns
// to. None of these fail on malformed input except where said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::app {

struct CheckoutResult {
  int64_t type = 1;  // 0: `data` is QR content; otherwise a payment page address
  std::string data;  // "true", "1" or "success" (any case): paid already
  bool paidAlready() const;
  bool operator==(const CheckoutResult&) const = default;
};

// An order created together with its payment method.
struct OrderWithCheckout {
  std::optional<CheckoutResult> checkout;  // none: the payment is still to be started
  std::string orderNo;
};

// "scheme://host[:port]" of an http(s) address (the port only when not the scheme's default);
// none without a scheme or a host.
std::optional<std::string> urlOrigin(const std::string& url);

// "Origin" and "Referer" from the API base URL, or nothing when it gives no origin.
std::vector<std::pair<std::string, std::string>> checkoutContextHeaders(const std::string& apiBase);

// A v2board checkout reply: the panel's message, the result, or the server-error text.
ui::Result<CheckoutResult> v2boardCheckoutFromReply(int64_t status, const ui::Json& body);

namespace davive {

// 0 for QR content, 1 for a page to open.
int64_t checkoutTypeToInt(const ui::Json& type, const std::string& text);
// The checkout a ppanel body carries, none when it has none; fails with the message of a
// refused envelope.
ui::Result<std::optional<CheckoutResult>> checkoutResultFromEnvelope(const ui::Json& body);
// The portal's origin for a ppanel API base (https assumed), empty when there is none.
std::string portalOriginFromApiBase(const std::string& apiBase);
// The portal's payment page of the order, none without an order number or origin.
std::optional<std::string> checkoutReturnUrl(const std::string& apiBase, const std::string& orderNo);
// The quantity when it is 1 or more, else the period's quantity (none when it has none).
std::optional<int64_t> resolvePurchaseQuantity(const std::string& period, std::optional<int64_t> quantity);

}  // namespace davive
}  // namespace zelk::app
