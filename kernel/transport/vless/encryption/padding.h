// The padding setting shared by both handshakes: dot-separated "p-min-max" segments, length
// segments (bytes) at odd positions and the delays after them (milliseconds) at even ones,
// and the random draw of one connection's padding from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::vless::encryption {

struct PaddingSegment {
  int64_t p = 0;
  int64_t min = 0;
  int64_t max = 0;
  bool operator==(const PaddingSegment&) const = default;
};

using PaddingList = std::vector<PaddingSegment>;

// Appends the segments of `text` to the two lists; an empty text appends nothing.
Result<void> ParsePadding(std::string_view text, PaddingList& lens, PaddingList& gaps);

struct PaddingDraw {
  int64_t total = 0;
  std::vector<int64_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};

// Draws one connection's padding; empty lists stand for the default setting.
PaddingDraw CreatPadding(const PaddingList& lens, const PaddingList& gaps);

// a when a == b, else uniform in [min(a, b), max(a, b)).
int64_t randBetween(int64_t a, int64_t b);

// A decimal integer as the whole of text; the error names the text like the standard parser
// of the peers does: `strconv.ParseInt: parsing "x": invalid syntax`.
Result<int64_t> ParseDecimal(std::string_view text);

}  // namespace zelk::vless::encryption
