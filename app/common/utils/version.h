// Version texts of releases: their comparison and the force flag of an update.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::ui {

// Negative, zero or positive as a is older, equal or newer than b, by major, minor, patch
// (leading dotted digits after any leading "v"s) and the build number after "+" (0 when it is
// no integer); none when either has no leading digits.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// True for true, a number whose integer part is 1, and "1" and "true" (trimmed, any case).
bool parseForceUpdateFlag(const nlohmann::ordered_json& value);

}  // namespace zelk::ui
