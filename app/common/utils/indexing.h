// Fractional order keys (base-62 digits, an integer part whose head letter gives its length).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::ui {

// A key strictly between a and b (either may be absent); "a0" when both are.
Result<std::string> generateKeyBetween(const std::optional<std::string>& a, const std::optional<std::string>& b);
// n ascending keys for a fresh list: "a0", then each the key after the one before ("a1", ...,
// "az", "b00", ...); none for 0.
Result<std::vector<std::string>> generateNKeysBetween(size_t n);

}  // namespace zelk::ui
