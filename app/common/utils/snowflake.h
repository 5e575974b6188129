// Fresh 64-bit ids: milliseconds since 2024-01-01 UTC shifted left by 22 bits, OR 4096, OR a
// 12-bit sequence within the millisecond.
#pragma once

#include <cstdint>
#include <optional>

#include "app/common/error/error.h"

namespace zelk::ui {

class Snowflake {
 public:
  static constexpr int64_t kEpochMillis = 1704067200000;
  static Snowflake& instance();
  // Fails when the clock went backwards.
  Result<int64_t> id();
  // The given id when present (records read without one get a new one).
  Result<int64_t> buildId(std::optional<int64_t> id);
  // The id for a given clock reading (tests).
  Result<int64_t> IdAt(int64_t now_millis);

 private:
  int64_t last_ = -1;
  int64_t sequence_ = 0;
};

// A fresh id; a clock that went backwards waits for it to catch up instead of failing.
int64_t FreshId();

}  // namespace zelk::ui
