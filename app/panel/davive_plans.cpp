/*
 * Reshapes a ppanel "subscribe" row into v2board plan JSON that carries its prices in two forms.
 * The fixed periods get theirs from SubscribePriceForMonths, the billable options from
 * subscribeBillingOptionsFromRow, and subscribeRowToLegacyPlanJson joins them. Both price paths
 * read tiers through NormalizeDiscountTiers and units through monthsPerBillingUnit, so a changed
 * tier rule has to be applied in both. A tier's "discount" is the percentage that is paid: 80
 * means 80 of 100.
 */
#include "app/panel/davive_plans.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/json_fields.h"
#include "app/panel/plan_records.h"

namespace zelk::app::davive {
namespace {

using Json = ui::Json;
using panel_json::OrNull;
using panel_json::TextForm;

// Rounds to the nearest whole amount, halves away from zero, so 12.5 becomes 13; a bare cast would
// cut it to 12.
int64_t RoundedPrice(double v) { return static_cast<int64_t>(std::llround(v)); }

// Accepts one tier object as well as an array of them. Array entries that are not objects are
// dropped, and any other value gives no tiers.
std::vector<Json> NormalizeDiscountTiers(const Json& discount) {
  std::vector<Json> tiers;
  if (discount.is_object()) {
    tiers.push_back(discount);
  } else if (discount.is_array()) {
    for (const auto& t : discount) {
      if (t.is_object()) tiers.push_back(t);
    }
  }
  return tiers;
}

// The row's unit: "unit_time" in text form, else "unitTime"; none when neither is there.
std::optional<std::string> UnitTextOf(const Json& row) {
  for (const char* key : {"unit_time", "unitTime"}) {
    const Json& v = panel_json::Field(row, key);
    if (!v.is_null()) return TextForm(v);
  }
  return std::nullopt;
}

// With a monthly unit at 1000 and a tier of quantity 12 and discount 80, 12 months give 1000 * 12
// * 0.8 = 9600. No tier matches 3 months there, so that period costs the full 3000.
std::optional<int64_t> SubscribePriceForMonths(int64_t unitPrice, const Json& discount, int64_t months,
                                               const std::optional<std::string>& unitText) {
  if (months < 1) return std::nullopt;
  // A missing or zero unit price makes the fixed periods 0, not null.
  if (unitPrice < 1) return 0;
  const int64_t perUnit = monthsPerBillingUnit(unitText);
  double multiplier = 1;
  for (const Json& tier : NormalizeDiscountTiers(discount)) {
    std::optional<int64_t> q = ni(panel_json::Field(tier, "quantity"));
    if (!q || *q < 1) continue;
    // Tiers count billing units while the periods count months, so the quantity is converted
    // first: 2 quarters match the 6-month period.
    const int64_t length = *q * perUnit > 0 ? *q * perUnit : *q;
    if (length != months) continue;
    if (auto d = planSafeReal(panel_json::Field(tier, "discount")); d && *d > 0) multiplier = *d / 100;
    // The first tier of matching length ends the search even when its discount is unreadable or
    // not positive; the full price then applies and later tiers of that length are not consulted.
    break;
  }
  return RoundedPrice(static_cast<double>(unitPrice) * static_cast<double>(months) * multiplier);
}

}  // namespace

int64_t monthsPerBillingUnit(const std::optional<std::string>& unitText) {
  // The unit is found as a part of the lowercased text, so "Years" matches too. A missing unit
  // counts as "Month".
  const std::string t = ui::Lower(ui::Trim(unitText.value_or("Month")));
  if (t.find("year") != std::string::npos) return 12;
  if (t.find("quarter") != std::string::npos || t.find("season") != std::string::npos) return 3;
  if (t.find("month") != std::string::npos) return 1;
  if (t.find("week") != std::string::npos) return 0;
  return 1;
}

std::string daviveQuantityToPeriodType(int64_t quantity) { return "davive_q_" + std::to_string(quantity); }

std::string unitTimeDisplayKey(const std::string& unitText) {
  std::string t = ui::Trim(unitText);
  return t.empty() ? "Month" : t;
}

Json subscribeBillingOptionsFromRow(const Json& row) {
  Json options = Json::array();
  const int64_t unitPrice = ni(panel_json::Field(row, "unit_price")).value_or(0);
  // No price means an empty array, and the plan then has no "billing_options" key.
  if (unitPrice < 1) return options;
  const std::string unitText = UnitTextOf(row).value_or("Month");
  const int64_t perUnit = monthsPerBillingUnit(unitText);
  auto add = [&](int64_t q, int64_t price, std::optional<int64_t> listPrice, std::optional<double> payPercent) {
    Json o = Json::object();
    o["quantity"] = q;
    o["unit_time"] = unitText;
    o["price"] = price;
    if (listPrice) o["list_price"] = *listPrice;
    if (payPercent) o["discount_percent"] = *payPercent;
    // The tier's own percentage is tried first; the two prices serve only when it yields nothing
    // and the list price is the higher one.
    std::optional<double> off = tierDiscountOffPercentFromPayPercent(payPercent);
    if (!off && listPrice && *listPrice > price) off = tierDiscountOffPercentFromPrices(listPrice, price);
    if (off) o["tier_discount_off_percent"] = *off;
    o["months"] = perUnit > 0 ? q * perUnit : q;
    o["type"] = daviveQuantityToPeriodType(q);
    options.push_back(std::move(o));
  };
  bool haveOne = false;
  // For a unit in minutes the plain one-unit option is left out, and haveOne stays false so that a
  // tier of quantity 1 can still supply it.
  if (ui::Lower(unitText).find("minute") == std::string::npos) {
    add(1, unitPrice, std::nullopt, std::nullopt);
    haveOne = true;
  }
  for (const Json& tier : NormalizeDiscountTiers(panel_json::Field(row, "discount"))) {
    std::optional<int64_t> q = ni(panel_json::Field(tier, "quantity"));
    if (!q || *q < 1) continue;
    // Guards against a second option for one unit. Other repeated quantities are all kept.
    if (*q == 1 && haveOne) continue;
    std::optional<double> p = planSafeReal(panel_json::Field(tier, "discount"));
    const double multiplier = p && *p > 0 ? *p / 100 : 1;
    // At a unit price of 1000, a tier of quantity 3 and discount 90 costs 2700, with 3000 as the
    // list price.
    const int64_t price = RoundedPrice(static_cast<double>(unitPrice) * static_cast<double>(*q) * multiplier);
    std::optional<int64_t> listPrice;
    if (p && *p < 100) listPrice = unitPrice * *q;
    add(*q, price, listPrice, p);
    haveOne = haveOne || *q == 1;
  }
  // By quantity, equal ones in the order they came (a handful of options: insertion).
  Json sorted = Json::array();
  for (auto& o : options) {
    const int64_t q = ni(panel_json::Field(o, "quantity")).value_or(0);
    auto at = sorted.end();
    while (at != sorted.begin() && ni(panel_json::Field(*(at - 1), "quantity")).value_or(0) > q) --at;
    sorted.insert(at, std::move(o));
  }
  return sorted;
}

Json subscribeRowToLegacyPlanJson(const Json& row) {
  const int64_t unitPrice = ni(panel_json::Field(row, "unit_price")).value_or(0);
  const std::optional<std::string> unitText = UnitTextOf(row);
  const Json& discount = panel_json::Field(row, "discount");
  Json plan = Json::object();
  plan["id"] = ni(panel_json::Field(row, "id")).value_or(0);
  plan["group_id"] = ni(panel_json::Field(row, "node_group_id")).value_or(0);
  // The unit price, unit and options are written only when the row gives usable ones, so readers
  // must expect these keys to be missing, whereas the keys below are set even when null.
  if (unitPrice > 0) plan["unit_price"] = unitPrice;
  if (unitText && !unitText->empty()) plan["unit_time"] = *unitText;
  if (Json options = subscribeBillingOptionsFromRow(row); !options.empty())
    plan["billing_options"] = std::move(options);
  plan["transfer_enable"] = OrNull(ni(panel_json::Field(row, "traffic")));
  plan["device_limit"] = OrNull(ni(panel_json::Field(row, "device_limit")));
  plan["name"] = TextForm(panel_json::Field(row, "name"));
  plan["speed_limit"] = OrNull(ni(panel_json::Field(row, "speed_limit")));
  plan["show"] = truthy(panel_json::Field(row, "show")) ? 1 : 0;
  plan["sort"] = ni(panel_json::Field(row, "sort")).value_or(0);
  // The renewal flag follows "sell", independently of "show".
  plan["renew"] = truthy(panel_json::Field(row, "sell")) ? 1 : 0;
  const Json& description = panel_json::Field(row, "description");
  plan["content"] = description.is_null() ? Json() : Json(TextForm(description));
  const std::pair<const char*, int64_t> periods[] = {{"month_price", 1},     {"quarter_price", 3},
                                                     {"half_year_price", 6}, {"year_price", 12},
                                                     {"two_year_price", 24}, {"three_year_price", 36}};
  for (auto [key, months] : periods) plan[key] = OrNull(SubscribePriceForMonths(unitPrice, discount, months, unitText));
  plan["onetime_price"] = nullptr;
  std::optional<int64_t> replacement = ni(panel_json::Field(row, "replacement"));
  // A replacement price under 1 becomes null, not a price of 0.
  plan["reset_price"] = replacement && *replacement >= 1 ? Json(*replacement) : Json();
  plan["reset_traffic_method"] = nullptr;
  std::optional<int64_t> inventory = ni(panel_json::Field(row, "inventory"));
  // Zero is kept as a real limit; a negative or missing inventory becomes null.
  plan["capacity_limit"] = inventory && *inventory >= 0 ? Json(*inventory) : Json();
  plan["created_at"] = ni(panel_json::Field(row, "created_at")).value_or(0);
  plan["updated_at"] = ni(panel_json::Field(row, "updated_at")).value_or(0);
  return plan;
}

std::optional<Json> findSubscribeRowById(const Json& rows, int64_t id) {
  if (!rows.is_array()) return std::nullopt;
  for (const auto& row : rows) {
    // A row without a readable id yields an empty optional, which equals no number, so searching
    // for 0 does not find it.
    if (row.is_object() && ni(panel_json::Field(row, "id")) == id) return row;
  }
  return std::nullopt;
}

std::string resolveDaviveLanguage() {
  std::string locale = AppLocalizations::of().locale().value_or("zh-CN");
  // A locale that is set but empty gets the same default as an unset one.
  if (locale.empty()) locale = "zh-CN";
  std::replace(locale.begin(), locale.end(), '_', '-');
  return locale;
}

}  // namespace zelk::app::davive
