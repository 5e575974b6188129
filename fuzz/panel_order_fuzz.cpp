// A panel's order replies as the shop reads them: one v2board order detail (whose stored form
// must read back equal), a ppanel order row reshaped into the v2board form first, and the
// order list of either kind.
#include <cstdint>
#include <string>

#include "app/panel/davive_orders.h"
#include "app/panel/order_detail.h"
#include "app/panel/order_records.h"
#include "fuzz/check.h"

namespace app = zelk::app;
using zelk::ui::Json;

namespace {

void CheckDetail(const Json& object) {
  auto detail = app::OrderDetail::fromJson(object);
  if (!detail) return;
  auto back = app::OrderDetail::fromJson(detail->toJson());
  ZELK_FUZZ_CHECK(back && *back == *detail, "an order detail reads back equal");
  ZELK_FUZZ_CHECK(!detail->statusText().empty(), "every status has a text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json body = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;
  const Json& payload = body.is_object() && body.contains("data") ? body["data"] : body;
  CheckDetail(payload);
  if (payload.is_object()) {
    Json legacy = app::davive::orderRowToLegacyOrderJson(payload);
    auto detail = app::OrderDetail::fromJson(legacy);
    ZELK_FUZZ_CHECK(detail.has_value(), "a reshaped ppanel row always reads");
    ZELK_FUZZ_CHECK(detail->status >= 0 && detail->status <= 3, "a ppanel status maps onto 0 to 3");
    CheckDetail(legacy);
  }
  if (auto orders = app::OrderResponse::fromJson(body)) {
    for (const auto& o : orders->data) {
      auto back = app::Order::fromJson(o.toJson());
      ZELK_FUZZ_CHECK(back && *back == o, "a listed order reads back equal");
    }
  }
  return 0;
}
