// A panel's subscription and user replies as the client reads them: the v2board records, whose
// cached forms must read back into equal records, and a ppanel subscription list converted into
// the same record, with download URL candidates built from the reply's own "site" object.
#include <cstdint>
#include <string>

#include "app/panel/davive_subscribe.h"
#include "app/panel/panel_records.h"
#include "fuzz/check.h"

namespace {

using zelk::ui::Json;
namespace app = zelk::app;

void CheckSubscription(const app::SubscribeResponse& r) {
  auto back = app::SubscribeInfo::fromJson(r.data.toJson());
  ZELK_FUZZ_CHECK(back && *back == r.data, "the cached subscription reads back equal");
  ZELK_FUZZ_CHECK(!r.data.expiredAt || *r.data.expiredAt >= 1, "an expiry is positive");
  if (r.data.isTrafficExhausted()) ZELK_FUZZ_CHECK(r.data.isLowOrExhaustedTraffic(), "exhausted is also low");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json body = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;
  if (auto r = app::SubscribeResponse::fromJson(body)) CheckSubscription(*r);
  auto user = app::UserInfoResponse::fromJson(body);
  ZELK_FUZZ_CHECK(app::UserInfo::fromJson(user.data.toJson()) == user.data, "the cached user reads back equal");
  std::optional<Json> site;
  if (body.is_object() && body.contains("site")) site = body["site"];
  auto converted = app::davive::userSubscribeListToSubscribeResponse(body, "https://api.example/v1/", site);
  if (converted.response) CheckSubscription(*converted.response);
  if (converted.row) {
    for (const auto& url : app::davive::resolveSubscribeUrlCandidates("https://api.example/v1/", {"extra.example"},
                                                                      *converted.row, site)) {
      ZELK_FUZZ_CHECK(url.starts_with("https://") && url.size() > 8, "a candidate is an https URL");
    }
  }
  return 0;
}
