// The shop before an order exists, for either panel kind: the plans on sale (a ppanel
// catalogue is fetched once per language and kept until the API base changes), the price
// preview of a ppanel order and the check of a coupon code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"
#include "app/panel/davive_http.h"
#include "app/panel/plan_records.h"

namespace zelk::app {

// The price of one ppanel order before it is placed, in cents.
struct DaviveOrderPre {
  int64_t price = 0, amount = 0, discount = 0, couponDiscount = 0, feeAmount = 0;
  static DaviveOrderPre fromData(const ui::Json& data);
  // The preview of a success envelope whose "data" is an object; none otherwise.
  static std::optional<DaviveOrderPre> fromEnvelope(const ui::Json& body);
  bool operator==(const DaviveOrderPre&) const = default;
};

namespace davive {
// The shown rows of a ppanel catalogue as v2board plans, by ascending "sort".
ui::Json subscribeCatalogToLegacyPlans(const ui::Json& rows);
}  // namespace davive

class CatalogueClient {
 public:
  CatalogueClient(ApiService& api, DaviveHttp& davive) : api_(api), davive_(davive) {}

  // Inside one of the client's request slots; failures as raised (the page shows its own).
  ui::Task<ui::Result<PlanResponse>> fetchPlans();
  // ppanel only: a v2board panel fails at once.
  ui::Task<ui::Result<DaviveOrderPre>> previewDaviveOrder(int64_t planId, int64_t quantity,
                                                          std::optional<std::string> coupon);
  // The coupon as the panel describes it.
  ui::Task<ui::Result<ui::Json>> checkCoupon(std::string code, int64_t planId);

 private:
  ui::Task<ui::Result<PlanResponse>> FetchPlans(std::shared_ptr<CancelToken> cancel);
  ui::Task<ui::Result<ui::Json>> FetchSubscribeCatalog(std::shared_ptr<CancelToken> cancel);
  ui::Task<ui::Result<ui::Json>> CheckCoupon(std::string code, int64_t planId);

  ApiService& api_;
  DaviveHttp& davive_;
};

}  // namespace zelk::app
