// What the shop offers of a plan: the periods of a plan card with their prices, a plan's
// description as a feature list or text, and the buyable options of the plan detail page
// (fixed periods, ppanel billing tiers priced by the panel's previews, the traffic reset of
// the current plan) with the amounts of its payment summary. All amounts are integer cents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/error/error.h"
#include "app/panel/catalogue_client.h"
#include "app/panel/panel_records.h"
#include "app/panel/plan_records.h"
#include "app/panel/shop_money.h"

namespace zelk::app::shop {

// One buyable period of a plan card.
struct PlanPriceOption {
  std::string label;   // the period's name
  std::string suffix;  // "/" and the name
  int64_t price = 0;
  int64_t months = 0;
  std::string periodKey;
  bool operator==(const PlanPriceOption&) const = default;
};
std::vector<PlanPriceOption> priceOptionsFor(const Plan& plan);
bool hasPeriodicPrice(const Plan& plan);
bool hasOnetimePrice(const Plan& plan);

// A plan's description: feature lines (text, offered) with an optional summary, or text.
struct PlanContent {
  struct Feature {
    std::string text;
    bool supported = true;
  };
  bool features = false;
  std::vector<Feature> lines;  // the list's objects, in order
  size_t listSize = 0;         // every element, objects or not
  std::optional<std::string> description;
  std::string text;  // the text shown when there is no feature list
  static PlanContent from(const std::string& content);
};
bool planFeatureIsSupported(const ui::Json& value);

// One card of the plan detail page.
struct DetailOption {
  std::string period;  // the label
  int64_t price = 0;
  int64_t months = 0;
  std::string type;  // the period key
  std::optional<int64_t> tierListPrice;
  std::optional<double> tierDiscountOffPercent;
  std::optional<int64_t> daviveQuantity;
  bool isPreLoading = false;
  std::optional<bool> isLoading;  // the reset option: while the subscription is unknown
  bool operator==(const DetailOption&) const = default;
};

struct DetailInputs {
  const PlanDetail& plan;
  const SubscribeInfo* subscription = nullptr;  // none while unknown
  const std::map<int64_t, DaviveOrderPre>& previews;
  const std::set<int64_t>& previewing;
  int64_t nowMillis = 0;
};

bool shouldShowResetPackage(const PlanDetail& plan, const SubscribeInfo* info, int64_t nowMillis);
std::vector<DetailOption> detailOptions(const DetailInputs& in);
// The first option of the period key, else of the months, else the first.
std::optional<DetailOption> defaultOption(const std::vector<DetailOption>& options,
                                          const std::optional<std::string>& periodType,
                                          const std::optional<int64_t>& months);
// The ppanel quantity of an option: its tier's, else n of "davive_q_<n>".
std::optional<int64_t> daviveQuantityOf(const DetailOption& option);
// What the option costs: the held preview's amount, else with the coupon, else its price.
int64_t discountedPrice(const DetailOption& option, bool previewMode, const std::map<int64_t, DaviveOrderPre>& previews,
                        const std::optional<Coupon>& coupon);
// "-12.50% Sale" style badge text; none without a discount or for the reset option.
std::optional<std::string> tierDiscountBadge(const DetailOption& option);

// The rows of the payment summary.
struct Summary {
  int64_t price = 0;           // P
  int64_t listPrice = 0;       // L
  int64_t tierDiscount = 0;    // T
  int64_t pay = 0;             // A
  int64_t couponDiscount = 0;  // C
  std::optional<int64_t> fee;  // the preview's handling fee, when above 0
};
Summary summaryOf(const DetailOption& option, bool previewMode, const std::map<int64_t, DaviveOrderPre>& previews,
                  const std::optional<Coupon>& coupon);

// The expired subscriber's own plan that is no longer on sale.
bool isPanelExpiredRenewBlocked(const PlanDetail& plan, const SubscribeInfo* info, int64_t nowMillis);

}  // namespace zelk::app::shop
