// The shop's plans in the one shape the client keeps (the v2board plan JSON; ppanel plans are
// converted into it first): the plan of the list and of an order, and the plan of the detail
// page with its billing options (the ppanel discount tiers). Panel JSON is loose: the detail
// never fails to read, the list plan fails only on a name or description that is no text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::app {

// Integers, truncated numbers, booleans (1, 0) and integer texts with blanks around them;
// none otherwise.
std::optional<int64_t> planSafeInt(const ui::Json& value);
// The same, 0 for none.
int64_t planSafeIntRequired(const ui::Json& value);
// A number, or a text that is one (blanks around it allowed); none otherwise.
std::optional<double> planSafeReal(const ui::Json& value);
// true 1, false 0, a number truncated, anything else 0.
int64_t planBoolToInt(const ui::Json& value);

// (list − price) ÷ list × 100 rounded to two decimals when the list price is positive and the
// price below it; none otherwise.
std::optional<double> tierDiscountOffPercentFromPrices(std::optional<int64_t> listPrice, int64_t price);
// 100 − p rounded to two decimals; none for no p or p of 100 and more.
std::optional<double> tierDiscountOffPercentFromPayPercent(std::optional<double> payPercent);

struct PlanBillingOption {
  int64_t quantity = 1;
  std::string unitTime = "Month";
  int64_t price = 0;
  std::optional<int64_t> listPrice;
  int64_t months = 1;
  std::string type = "davive_q_1";
  std::optional<double> tierDiscountOffPercent;

  static PlanBillingOption fromJson(const ui::Json& object);
  bool operator==(const PlanBillingOption&) const = default;
};

struct PlanDetail {
  int64_t id = 0;
  int64_t transferEnable = 0;  // whole GB (v2board) or bytes (ppanel); 0: unlimited
  std::optional<int64_t> deviceLimit;
  std::string name;
  std::optional<int64_t> speedLimit;
  int64_t show = 0;
  std::optional<std::string> content;
  std::optional<int64_t> monthPrice, quarterPrice, halfYearPrice, yearPrice, twoYearPrice, threeYearPrice, onetimePrice;
  std::optional<int64_t> resetPrice;
  std::optional<std::string> resetTrafficMethod;
  std::optional<int64_t> capacityLimit;
  std::optional<int64_t> unitPrice;
  std::optional<std::string> unitTime;
  std::optional<std::vector<PlanBillingOption>> billingOptions;  // never empty

  // Never fails: a map that cannot be read gives the empty detail (id 0, no name).
  static PlanDetail fromJson(const ui::Json& object);
  bool operator==(const PlanDetail&) const = default;
};

struct Plan {
  int64_t id = 0;
  int64_t groupId = 0;
  std::optional<int64_t> transferEnable, deviceLimit;
  std::string name;
  std::optional<int64_t> speedLimit;
  int64_t show = 0;
  std::optional<int64_t> sort;
  int64_t renew = 0;
  std::optional<std::string> content;
  std::optional<int64_t> monthPrice, quarterPrice, halfYearPrice, yearPrice, twoYearPrice, threeYearPrice, onetimePrice;
  std::optional<int64_t> resetPrice, resetTrafficMethod, capacityLimit;
  int64_t createdAt = 0, updatedAt = 0;

  // Fails when "name" is no text or "content" is neither absent nor a text.
  static ui::Result<Plan> fromJson(const ui::Json& object);
  // The keys in field order; "show" and "renew" as booleans, absent values as null.
  ui::Json toJson() const;
  bool operator==(const Plan&) const = default;
};

struct PlanResponse {
  std::vector<Plan> data;
  static ui::Result<PlanResponse> fromJson(const ui::Json& object);
  ui::Json toJson() const;
};

}  // namespace zelk::app
