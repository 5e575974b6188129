// The JSON form of the general settings that GET /configs answers: keys in a fixed order,
// modes and levels by their names, user names only.
#pragma once

#include <nlohmann/json.hpp>

#include "kernel/config/config.h"

namespace zelk::route {

nlohmann::ordered_json GeneralJson(const config::General& general);

}  // namespace zelk::route
