/*
 * Turns plan records into what the shop shows and sells, with no state of its own: the results
 * depend on the arguments and the current language. One period table serves both the plan cards
 * and the detail page, read by index together with `PriceOf`. On the detail page, `detailOptions`
 * makes the cards, `defaultOption` picks one, and `summaryOf` and `discountedPrice` work out its
 * amounts. A preview held for a tier's quantity takes the place of locally computed figures along
 * that path.
 */
#include "app/pages/shop/plan_options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/common/json/json_parse.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_orders.h"
#include "app/panel/json_fields.h"

namespace zelk::app::shop {
namespace {

using Json = ui::Json;

// The label is a pointer to a member function, called at each use, so the text follows the
// language in force then.
struct Period {
  const char* key;
  int64_t months;
  std::string (AppLocalizations::*label)() const;
};
// The order must match the array in `PriceOf`. The one-time price stays last, because loops that
// stop at 6 count on the recurring periods coming before it.
constexpr Period kPeriods[] = {
    {"month_price", 1, &AppLocalizations::month},        {"quarter_price", 3, &AppLocalizations::quarter},
    {"half_year_price", 6, &AppLocalizations::halfYear}, {"year_price", 12, &AppLocalizations::year},
    {"two_year_price", 24, &AppLocalizations::twoYear},  {"three_year_price", 36, &AppLocalizations::threeYear},
    {"onetime_price", 0, &AppLocalizations::oneTime},
};

// A template because `Plan` and `PlanDetail` share these field names. The index is not checked and
// must be 0 to 6.
template <class P>
std::optional<int64_t> PriceOf(const P& plan, int index) {
  const std::optional<int64_t>* prices[] = {&plan.monthPrice,  &plan.quarterPrice, &plan.halfYearPrice,
                                            &plan.yearPrice,   &plan.twoYearPrice, &plan.threeYearPrice,
                                            &plan.onetimePrice};
  return *prices[index];
}

std::optional<double> PercentOff(std::optional<int64_t> list, int64_t price) {
  return tierDiscountOffPercentFromPrices(list, price);
}

// Matches parts of words, so " Months " gives the month label. A blank unit counts as a month, and
// an unknown one is returned unchanged.
std::string UnitLabel(const std::string& unit) {
  const auto& l = AppLocalizations::of();
  const std::string key = ui::Lower(ui::Trim(unit).empty() ? std::string("Month") : ui::Trim(unit));
  if (key.find("month") != std::string::npos) return l.month();
  if (key.find("quarter") != std::string::npos || key.find("season") != std::string::npos) return l.quarter();
  if (key.find("year") != std::string::npos) return l.year();
  return unit;
}

}  // namespace

// Only an absent price leaves a period out; a price of 0 is still offered. With just a quarter
// price of 2700 the result is one option with 3 months and the key "quarter_price".
std::vector<PlanPriceOption> priceOptionsFor(const Plan& plan) {
  std::vector<PlanPriceOption> options;
  const auto& l = AppLocalizations::of();
  for (int i = 0; i < 7; ++i) {
    if (auto price = PriceOf(plan, i)) {
      std::string label = (l.*kPeriods[i].label)();
      options.push_back({label, "/" + label, *price, kPeriods[i].months, kPeriods[i].key});
    }
  }
  return options;
}

// Stops before index 6, the one-time price.
bool hasPeriodicPrice(const Plan& plan) {
  for (int i = 0; i < 6; ++i) {
    if (PriceOf(plan, i)) return true;
  }
  return false;
}

bool hasOnetimePrice(const Plan& plan) { return plan.onetimePrice.has_value(); }

// A feature counts as offered unless the value clearly says no: false, the number 0, or one of
// four words in any case and with spaces around. Null, a blank string, lists and objects all count
// as offered.
bool planFeatureIsSupported(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double v = value.get<double>();
    return v != 0;  // 0 unsupported; 1 and any other number supported
  }
  if (!value.is_string()) return true;
  const std::string t = ui::Lower(ui::Trim(value.get<std::string>()));
  return !(t == "false" || t == "0" || t == "no" || t == "off");
}

PlanContent PlanContent::from(const std::string& content) {
  PlanContent c;
  const std::string trimmed = ui::Trim(content);
  if (trimmed.empty()) return c;
  Json json = ui::ParseJsonOrDiscarded(trimmed);
  auto withFeatures = [&c](const Json& list) {
    c.features = true;
    // Counts all elements, while `lines` takes only objects: a list of one object and one plain
    // string gives a size of 2 and one line.
    c.listSize = list.size();
    for (const auto& item : list) {
      if (!item.is_object()) continue;
      std::string text = ui::Trim(panel_json::TextForm(panel_json::Field(item, "feature")));
      if (text.empty()) text = panel_json::TextForm(panel_json::Field(item, "label"));
      c.lines.push_back({text, planFeatureIsSupported(panel_json::Field(item, "support"))});
    }
  };
  if (json.is_array()) {
    withFeatures(json);
    return c;
  }
  if (json.is_object()) {
    std::string description = ui::Trim(panel_json::TextForm(panel_json::Field(json, "description")));
    const Json& features = panel_json::Field(json, "features");
    // An empty feature list does not count as one, so the description below is shown as text
    // instead.
    if (features.is_array() && !features.empty()) {
      withFeatures(features);
      if (!description.empty()) c.description = description;
      return c;
    }
    if (!description.empty()) {
      c.text = description;
      return c;
    }
  }
  // Reached for text that is not JSON, for other JSON values and for objects without a usable
  // description. The content is kept as it came, not trimmed.
  c.text = content;
  return c;
}

// Needs the user's own plan, a price above 0 and an expiry date still ahead. A subscription
// without an expiry, absent or 0, gets no reset.
bool shouldShowResetPackage(const PlanDetail& plan, const SubscribeInfo* info, int64_t nowMillis) {
  if (!info || !plan.resetPrice || *plan.resetPrice <= 0 || info->plan.id != plan.id) return false;
  if (!info->expiredAt || *info->expiredAt == 0 || info->isExpired(nowMillis)) return false;
  return info->isLowOrExhaustedTraffic();
}

std::vector<DetailOption> detailOptions(const DetailInputs& in) {
  std::vector<DetailOption> options;
  const PlanDetail& plan = in.plan;
  if (plan.billingOptions && !plan.billingOptions->empty()) {
    for (const auto& tier : *plan.billingOptions) {
      DetailOption o;
      // The panel's preview wins over the plan's own tier figures. With a preview price of 12000
      // and amount of 9000, the card costs 9000 against a list price of 12000.
      auto held = in.previews.find(tier.quantity);
      if (held != in.previews.end()) {
        o.price = held->second.amount;
        o.tierListPrice = held->second.price;
        o.tierDiscountOffPercent = PercentOff(held->second.price, held->second.amount);
      } else {
        o.price = tier.price;
        o.tierListPrice = tier.listPrice;
        o.tierDiscountOffPercent = tier.tierDiscountOffPercent;
      }
      o.months = tier.months;
      o.type = tier.type;
      o.daviveQuantity = tier.quantity;
      o.isPreLoading = in.previewing.contains(tier.quantity);
      o.period = std::to_string(tier.quantity) + " / " + UnitLabel(tier.unitTime);
      options.push_back(std::move(o));
    }
  } else {
    const auto& l = AppLocalizations::of();
    for (int i = 0; i < 7; ++i) {
      auto price = PriceOf(plan, i);
      if (!price) continue;
      DetailOption o;
      o.period = (l.*kPeriods[i].label)();
      o.price = *price;
      o.months = kPeriods[i].months;
      o.type = kPeriods[i].key;
      // The list price is the unit price times the months: a unit price of 1000 makes a year
      // 12000, against which a year price of 9600 is a discount. The one-time price has 0 months
      // and is left out.
      if (i < 6 && plan.unitPrice && *plan.unitPrice > 0) {
        o.tierListPrice = *plan.unitPrice * kPeriods[i].months;
        o.tierDiscountOffPercent = PercentOff(o.tierListPrice, o.price);
      }
      options.push_back(std::move(o));
    }
  }
  // With the subscription unknown, the reset is listed as a loading card; once it is known, the
  // card stays only if the reset applies.
  if (plan.resetPrice && (!in.subscription || shouldShowResetPackage(plan, in.subscription, in.nowMillis))) {
    DetailOption o;
    o.period = AppLocalizations::of().resetPrice();
    o.price = *plan.resetPrice;
    o.type = "reset_price";
    o.isLoading = in.subscription == nullptr;
    options.push_back(std::move(o));
  }
  return options;
}

std::optional<DetailOption> defaultOption(const std::vector<DetailOption>& options,
                                          const std::optional<std::string>& periodType,
                                          const std::optional<int64_t>& months) {
  if (options.empty()) return std::nullopt;
  for (const auto& o : options) {
    if (periodType && o.type == *periodType) return o;
  }
  // A second pass, so a matching key later in the list still beats an earlier option that matches
  // only by months.
  for (const auto& o : options) {
    if (months && o.months == *months) return o;
  }
  return options.front();
}

std::optional<int64_t> daviveQuantityOf(const DetailOption& option) {
  if (option.daviveQuantity) return option.daviveQuantity;
  return davive::davivePeriodTypeToQuantity(option.type);
}

int64_t discountedPrice(const DetailOption& option, bool previewMode, const std::map<int64_t, DaviveOrderPre>& previews,
                        const std::optional<Coupon>& coupon) {
  if (previewMode) {
    if (auto q = daviveQuantityOf(option)) {
      // This amount is final: the coupon was sent with the preview request, so applying it again
      // would take it off twice.
      if (auto it = previews.find(*q); it != previews.end()) return it->second.amount;
    }
  }
  if (coupon) return coupon->discountedPrice(option.price);
  return option.price;
}

std::optional<std::string> tierDiscountBadge(const DetailOption& option) {
  if (option.type == "reset_price" || !option.tierDiscountOffPercent || *option.tierDiscountOffPercent <= 0)
    return std::nullopt;
  const double p = *option.tierDiscountOffPercent;
  char text[64];
  // Whole percentages lose their decimals: 20 gives "-20%", 12.5 gives "-12.50%".
  if (p == std::floor(p)) {
    std::snprintf(text, sizeof text, "%.0f", p);
  } else {
    std::snprintf(text, sizeof text, "%.2f", p);
  }
  return "-" + std::string(text) + "% " + AppLocalizations::of().sale();
}

// Without a preview, a price of 9000, a list price of 12000 and a coupon that leaves 8000 give a
// tier discount of 3000, a coupon discount of 1000 and 8000 to pay.
Summary summaryOf(const DetailOption& option, bool previewMode, const std::map<int64_t, DaviveOrderPre>& previews,
                  const std::optional<Coupon>& coupon) {
  Summary s;
  s.price = option.price;
  const DaviveOrderPre* held = nullptr;
  if (auto q = daviveQuantityOf(option)) {
    if (auto it = previews.find(*q); it != previews.end()) held = &it->second;
  }
  s.listPrice = held ? held->price : option.tierListPrice.value_or(s.price);
  s.tierDiscount = held ? held->discount : s.price < s.listPrice ? s.listPrice - s.price : 0;
  s.pay = discountedPrice(option, previewMode, previews, coupon);
  // The discount stays between 0 and the price. The inner `max` keeps the upper bound from falling
  // below the lower one, which `std::clamp` does not allow.
  s.couponDiscount =
      held ? held->couponDiscount : std::clamp<int64_t>(s.price - s.pay, 0, std::max<int64_t>(s.price, 0));
  if (held && held->feeAmount > 0) s.fee = held->feeAmount;
  return s;
}

// An unknown subscription does not block, so the answer may change once it has been fetched.
bool isPanelExpiredRenewBlocked(const PlanDetail& plan, const SubscribeInfo* info, int64_t nowMillis) {
  return plan.show == 0 && info && info->plan.id == plan.id && info->isExpired(nowMillis);
}

}  // namespace zelk::app::shop
