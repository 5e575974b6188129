// A panel's plan replies as the shop reads them: the v2board plan list (whose stored form reads
// back stable), a ppanel catalogue
// turned into v2board plans (which must then read as a list, every kept row shown and in
// "sort" order), one plan's detail and a ppanel order preview.
#include <cstdint>
#include <string>

#include "app/panel/catalogue_client.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/plan_records.h"
#include "fuzz/check.h"

namespace app = zelk::app;
using zelk::ui::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json body = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;
  if (auto plans = app::PlanResponse::fromJson(body)) {
    // The stored form keeps "show" and "renew" as truth values: it reads back stable.
    auto back = app::PlanResponse::fromJson(plans->toJson());
    ZELK_FUZZ_CHECK(back && back->data.size() == plans->data.size(), "a plan list reads back");
    auto again = app::PlanResponse::fromJson(back->toJson());
    ZELK_FUZZ_CHECK(again && again->data == back->data, "a stored plan list reads back equal");
  }
  if (auto rows = app::davive::listFromEnvelope(body)) {
    Json legacy = app::davive::subscribeCatalogToLegacyPlans(*rows);
    ZELK_FUZZ_CHECK(legacy.is_array() && legacy.size() <= rows->size(), "no more plans than rows");
    int64_t last = INT64_MIN;
    for (const auto& plan : legacy) {
      int64_t sort = app::davive::ni(plan.value("sort", Json())).value_or(0);
      ZELK_FUZZ_CHECK(sort >= last, "plans by ascending sort");
      last = sort;
    }
    (void)app::PlanResponse::fromJson(Json{{"data", legacy}});
  }
  auto detail = app::PlanDetail::fromJson(body.is_object() && body.contains("data") ? body["data"] : body);
  (void)detail;
  if (auto pre = app::DaviveOrderPre::fromEnvelope(body)) {
    ZELK_FUZZ_CHECK(*pre == app::DaviveOrderPre::fromData(body["data"]), "a preview reads the envelope's data");
  }
  return 0;
}
