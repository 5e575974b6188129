/*
 * Reads plan JSON into records and writes the list form back. Shared helpers turn loosely typed
 * values into optional numbers, and the records decide what an unset one means: a default, or no
 * value. PlanDetail accepts almost anything and falls back to an empty record, while Plan and
 * PlanResponse return an error on a wrong shape. Billing options are read only as part of a
 * PlanDetail, which drops the ones without a positive price.
 */
#include "app/panel/plan_records.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/common/utils/text.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using panel_json::OrNull;

// Two decimals as printed, read back.
double TwoDecimals(double v) {
  // Going through text gives the double closest to the printed decimals, so 33.333... becomes the
  // same value as the literal 33.33.
  char out[64];
  std::snprintf(out, sizeof out, "%.2f", v);
  return std::strtod(out, nullptr);
}

// Null means no value, while another type is kept as its text, so a number 2 becomes "2".
std::optional<std::string> TextOrNone(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return panel_json::TextForm(v);
}

Json TextOrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// The position of a key is its link to a price field. ReadPrices and Plan::toJson each hold an
// array of fields in this order, and both loop over the length of this one, so a new key needs a
// new entry in both.
constexpr const char* kPriceKeys[] = {"month_price",    "quarter_price",    "half_year_price", "year_price",
                                      "two_year_price", "three_year_price", "onetime_price"};

// The seven period prices, in the order of their keys.
template <class P>
void ReadPrices(const Json& object, P& p) {
  // Pointers to the fields let one loop fill either record type, as long as it has these seven
  // members.
  std::optional<int64_t>* prices[] = {&p.monthPrice,   &p.quarterPrice,   &p.halfYearPrice, &p.yearPrice,
                                      &p.twoYearPrice, &p.threeYearPrice, &p.onetimePrice};
  for (size_t i = 0; i < std::size(kPriceKeys); ++i) *prices[i] = davive::ni(panel_json::Field(object, kPriceKeys[i]));
}

}  // namespace

std::optional<int64_t> planSafeInt(const Json& value) { return davive::ni(value); }

std::optional<double> planSafeReal(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string t = ui::Trim(v.get<std::string>());
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // The whole trimmed text has to be a finite number: " 10 " gives 10, but "10%", "inf" and "nan"
  // give no value.
  if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

int64_t planSafeIntRequired(const Json& value) { return planSafeInt(value).value_or(0); }

// Numbers are not reduced to 0 or 1, so 2.7 gives 2. Texts and null give 0, which means a flag
// sent as "1" reads as off.
int64_t planBoolToInt(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) return planSafeInt(value).value_or(0);
  return 0;
}

std::optional<double> tierDiscountOffPercentFromPrices(std::optional<int64_t> listPrice, int64_t price) {
  // The check for a positive list price keeps the division from running on zero. A price equal to
  // or above it is no discount. With 1000 and 850 the result is 150 / 1000 * 100 = 15.
  if (!listPrice || *listPrice <= 0 || price >= *listPrice) return std::nullopt;
  return TwoDecimals(static_cast<double>(*listPrice - price) / static_cast<double>(*listPrice) * 100.0);
}

std::optional<double> tierDiscountOffPercentFromPayPercent(std::optional<double> payPercent) {
  // The input is the share still to be paid: 90 gives 10 off, 0 gives 100, and 100 or more gives
  // no value.
  if (!payPercent || *payPercent >= 100) return std::nullopt;
  return TwoDecimals(100.0 - *payPercent);
}

PlanBillingOption PlanBillingOption::fromJson(const Json& object) {
  PlanBillingOption o;
  // The quantity has to be read first because the months and the type below fall back on it. An
  // option of quantity 3 with neither gets 3 months and the type "davive_q_3".
  o.quantity = planSafeInt(panel_json::Field(object, "quantity")).value_or(1);
  if (const Json& unit = panel_json::Field(object, "unit_time"); !unit.is_null())
    o.unitTime = panel_json::TextForm(unit);
  o.price = planSafeInt(panel_json::Field(object, "price")).value_or(0);
  o.listPrice = planSafeInt(panel_json::Field(object, "list_price"));
  o.months = planSafeInt(panel_json::Field(object, "months")).value_or(o.quantity);
  const Json& type = panel_json::Field(object, "type");
  o.type = type.is_null() ? "davive_q_" + std::to_string(o.quantity) : panel_json::TextForm(type);
  o.tierDiscountOffPercent = planSafeReal(panel_json::Field(object, "tier_discount_off_percent"));
  // A percent sent with the option wins. Otherwise it is worked out from the prices, so 2700
  // against a list price of 3000 gives 10.
  if (!o.tierDiscountOffPercent && o.listPrice)
    o.tierDiscountOffPercent = tierDiscountOffPercentFromPrices(o.listPrice, o.price);
  return o;
}

// There is no error path for the caller: an exception while reading discards what was read so far
// and gives a default record.
PlanDetail PlanDetail::fromJson(const Json& object) {
  try {
    PlanDetail p;
    const Json& options = panel_json::Field(object, "billing_options");
    if (options.is_array()) {
      std::vector<PlanBillingOption> kept;
      for (const auto& o : options) {
        if (!o.is_object()) continue;
        PlanBillingOption option = PlanBillingOption::fromJson(o);
        // A missing or unreadable price was read as 0, so such options are dropped here together
        // with the ones priced 0.
        if (option.price > 0) kept.push_back(std::move(option));
      }
      // The field stays unset when nothing was kept, so a set value always holds at least one
      // option.
      if (!kept.empty()) p.billingOptions = std::move(kept);
    }
    p.id = planSafeInt(panel_json::Field(object, "id")).value_or(0);
    p.transferEnable = planSafeInt(panel_json::Field(object, "transfer_enable")).value_or(0);
    p.deviceLimit = planSafeInt(panel_json::Field(object, "device_limit"));
    p.name = panel_json::TextForm(panel_json::Field(object, "name"));
    p.speedLimit = planSafeInt(panel_json::Field(object, "speed_limit"));
    // This goes through the general number reader, not planBoolToInt, so the two records can
    // differ on the same flag.
    p.show = planSafeInt(panel_json::Field(object, "show")).value_or(0);
    p.content = TextOrNone(panel_json::Field(object, "content"));
    ReadPrices(object, p);
    p.resetPrice = planSafeInt(panel_json::Field(object, "reset_price"));
    p.resetTrafficMethod = TextOrNone(panel_json::Field(object, "reset_traffic_method"));
    p.capacityLimit = planSafeInt(panel_json::Field(object, "capacity_limit"));
    p.unitPrice = planSafeInt(panel_json::Field(object, "unit_price"));
    p.unitTime = TextOrNone(panel_json::Field(object, "unit_time"));
    return p;
  } catch (...) {
    return PlanDetail{};
  }
}

ui::Result<Plan> Plan::fromJson(const Json& object) {
  if (!object.is_object()) return ui::Fail(ui::Error::Format("a plan is not an object"));
  const Json& name = panel_json::Field(object, "name");
  // The name and content checks come before the fields are filled, and after them nothing here
  // returns an error: unreadable numbers become 0 or no value.
  if (!name.is_string()) return ui::Fail(ui::Error::Format("a plan's name is not a text"));
  const Json& content = panel_json::Field(object, "content");
  if (!content.is_null() && !content.is_string()) return ui::Fail(ui::Error::Format("a plan's content is not a text"));
  Plan p;
  p.id = planSafeIntRequired(panel_json::Field(object, "id"));
  p.groupId = planSafeIntRequired(panel_json::Field(object, "group_id"));
  p.transferEnable = planSafeInt(panel_json::Field(object, "transfer_enable"));
  p.deviceLimit = planSafeInt(panel_json::Field(object, "device_limit"));
  p.name = name.get<std::string>();
  p.speedLimit = planSafeInt(panel_json::Field(object, "speed_limit"));
  p.show = planBoolToInt(panel_json::Field(object, "show"));
  p.sort = planSafeInt(panel_json::Field(object, "sort"));
  p.renew = planBoolToInt(panel_json::Field(object, "renew"));
  if (content.is_string()) p.content = content.get<std::string>();
  ReadPrices(object, p);
  p.resetPrice = planSafeInt(panel_json::Field(object, "reset_price"));
  // Kept as a number here, whereas PlanDetail holds the same key as text.
  p.resetTrafficMethod = planSafeInt(panel_json::Field(object, "reset_traffic_method"));
  p.capacityLimit = planSafeInt(panel_json::Field(object, "capacity_limit"));
  p.createdAt = planSafeIntRequired(panel_json::Field(object, "created_at"));
  p.updatedAt = planSafeIntRequired(panel_json::Field(object, "updated_at"));
  return p;
}

// Unset values are written as null, so the set of keys is the same for each plan. Both flags
// become booleans, so a renew of 2 is written as true and reads back as 1.
Json Plan::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["group_id"] = groupId;
  j["transfer_enable"] = OrNull(transferEnable);
  j["device_limit"] = OrNull(deviceLimit);
  j["name"] = name;
  j["speed_limit"] = OrNull(speedLimit);
  j["show"] = show != 0;
  j["sort"] = OrNull(sort);
  j["renew"] = renew != 0;
  j["content"] = TextOrNull(content);
  const std::optional<int64_t>* prices[] = {&monthPrice,   &quarterPrice,   &halfYearPrice, &yearPrice,
                                            &twoYearPrice, &threeYearPrice, &onetimePrice};
  for (size_t i = 0; i < std::size(kPriceKeys); ++i) j[kPriceKeys[i]] = OrNull(*prices[i]);
  j["reset_price"] = OrNull(resetPrice);
  j["reset_traffic_method"] = OrNull(resetTrafficMethod);
  j["capacity_limit"] = OrNull(capacityLimit);
  j["created_at"] = createdAt;
  j["updated_at"] = updatedAt;
  return j;
}

ui::Result<PlanResponse> PlanResponse::fromJson(const Json& object) {
  const Json& data = panel_json::Field(object, "data");
  if (!data.is_array()) return ui::Fail(ui::Error::Format("the plans are not a list"));
  PlanResponse r;
  for (const auto& p : data) {
    auto plan = Plan::fromJson(p);
    // The first plan that fails ends the reading with its error, and the plans before it are
    // discarded. An empty list is valid.
    if (!plan) return ui::Fail(std::move(plan.error()));
    r.data.push_back(std::move(*plan));
  }
  return r;
}

Json PlanResponse::toJson() const {
  Json list = Json::array();
  for (const auto& p : data) list.push_back(p.toJson());
  // The double braces make an object with the single key "data", the shape that fromJson expects.
  return Json{{"data", std::move(list)}};
}

}  // namespace zelk::app
