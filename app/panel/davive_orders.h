// ppanel orders reshaped into the v2board order JSON, the periods of an order as both panel
// kinds name them, the order number of a purchase reply and the payment-method rows of a
// ppanel panel. None of these fail on malformed rows except where said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/common/error/error.h"

namespace zelk::app {

// The panel's text about an order with a leading "Exception:" gone; the phrases for a plan
// that cannot be renewed, an expired plan, a sold-out plan and a missing plan become the
// messages of the current language.
std::string localizePanelOrderMessage(const std::string& text);

namespace davive {

ui::Json orderRowToLegacyOrderJson(const ui::Json& row);
// type 1 and 2 "davive_q_<n>" (else "davive_new" / "davive_renew"), 3 "reset_price",
// 4 "davive_recharge", others "davive_q_<n>" for n ≥ 1, else "".
std::string orderTypeToPeriod(int64_t type, std::optional<int64_t> quantity);
// n of "davive_q_<n>" when n > 0.
std::optional<int64_t> davivePeriodTypeToQuantity(const std::string& period);
// That, else the months of a fixed v2board period.
std::optional<int64_t> periodTypeToQuantity(const std::string& period);
std::string orderPaymentFieldValue(int64_t id);
// The order number of a purchase reply: "data"."order_no", else "data" as text; fails with the
// panel's message (localised) or the server-error text.
ui::Result<std::string> orderNoFromResponse(int64_t status, const ui::Json& body);
// "payment" from "platform", a blank "icon" removed, the fee fields from their ppanel names.
ui::Json normalizeDavivePaymentMethodRow(const ui::Json& row);

}  // namespace davive
}  // namespace zelk::app
