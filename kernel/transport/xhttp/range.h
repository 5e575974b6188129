// Number ranges of the XHTTP settings ("100-1000", "30"): parsed once, drawn from per use.
#pragma once

#include <cstdint>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::xhttp {

struct Range {
  int64_t Min = 0;
  int64_t Max = 0;

  // Uniform in [Min, Max] from the general-purpose generator.
  int64_t Rand() const;
  bool operator==(const Range&) const = default;
};

// A blank text parses defaultText instead. "a" gives a..a, "a-b" needs 0 <= a <= b;
// anything else is "invalid range: %s" or the number parser's error.
Result<Range> ParseRange(std::string_view text, std::string_view defaultText);

}  // namespace zelk::xhttp
