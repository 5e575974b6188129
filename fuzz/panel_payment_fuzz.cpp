// A panel's payment replies as the shop reads them: a checkout of either kind (QR content, a
// page to open or "paid"), the payment methods with their handling fees, and the order
// number of a ppanel top-up or purchase. The status that leads the first input byte.
#include <cstdint>
#include <string>

#include "app/panel/api_service.h"
#include "app/panel/checkout_records.h"
#include "app/panel/davive_orders.h"
#include "app/panel/order_records.h"
#include "app/panel/shop_money.h"
#include "fuzz/check.h"

namespace app = zelk::app;
using zelk::ui::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t status = data[0] % 2 ? 200 : 400 + data[0];
  Json body = Json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;
  if (auto r = app::v2boardCheckoutFromReply(status, body)) {
    ZELK_FUZZ_CHECK(status == 200, "a checkout only from a 200 reply");
  } else {
    ZELK_FUZZ_CHECK(!app::handleError(r.error(), "fallback").Message().empty(), "a refused checkout says why");
  }
  if (auto r = app::davive::checkoutResultFromEnvelope(body); r && *r) {
    ZELK_FUZZ_CHECK(!(*r)->data.empty() && (*r)->data != "null", "a checkout carries content");
    ZELK_FUZZ_CHECK((*r)->type == 0 || (*r)->type == 1, "a ppanel checkout is a QR code or a page");
  }
  if (auto no = app::davive::orderNoFromResponse(status, body))
    ZELK_FUZZ_CHECK(!no->empty(), "an order number is not empty");
  const Json& rows = body.is_object() && body.contains("data") ? body["data"] : body;
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (!row.is_object()) continue;
      auto m = app::PaymentMethod::fromJson(app::davive::normalizeDavivePaymentMethodRow(row));
      if (!m) continue;
      for (int64_t amount : {int64_t{0}, int64_t{1}, int64_t{1999}, int64_t{100000000}}) {
        int64_t fee = app::calculateHandlingFeeCents(amount, *m);
        ZELK_FUZZ_CHECK(app::calculatePayAmountWithHandlingFee(amount, &*m) == amount + fee, "pay is amount plus fee");
      }
      (void)app::paymentMethodHasHandlingFee(*m);
      (void)app::formatPaymentHandlingFeeLabel(*m, [](int64_t c) { return app::formatMoney(c); });
    }
  }
  return 0;
}
