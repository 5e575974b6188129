// ppanel plans ("subscribe" rows: a unit price, a billing unit and discount tiers) reshaped into
// the v2board plan JSON the client keeps: a price per fixed period and the list of billable
// options the tiers give. None of these fail on malformed rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/common/error/error.h"

namespace zelk::app::davive {

ui::Json subscribeRowToLegacyPlanJson(const ui::Json& row);
// The one-unit option (unless the unit is minutes) and one per tier, by quantity.
ui::Json subscribeBillingOptionsFromRow(const ui::Json& row);
// Months in one billing unit: year 12, quarter or season 3, month 1, week 0, anything else 1.
int64_t monthsPerBillingUnit(const std::optional<std::string>& unitText);
// The first object of the rows whose "id" is the id.
std::optional<ui::Json> findSubscribeRowById(const ui::Json& rows, int64_t id);
// The catalogue's current locale with "-" ("en_US" → "en-US"); "zh-CN" when none is set.
std::string resolveDaviveLanguage();
std::string daviveQuantityToPeriodType(int64_t quantity);
// The trimmed unit text, "Month" when empty.
std::string unitTimeDisplayKey(const std::string& unitText);

}  // namespace zelk::app::davive
