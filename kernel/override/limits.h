// Bounds on one evaluation. The language has no loops, but streams, texts and shared values
// can still grow exponentially with the length of an expression ("(.,.) | (.,.) | ..."), so
// every evaluation started through an entry point carries a budget of steps: each value put
// into a stream, each node visited by a deep walk and every 64 bytes of a built text cost one.
// Running out fails with "expression exceeds the evaluation limit" instead of exhausting time
// or memory; walks deeper than kMaxOverrideValueDepth fail with "value nests too deeply".
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/common/errors/error.h"

namespace zelk::override {

inline constexpr int kMaxOverrideValueDepth = 1024;
inline constexpr std::uint64_t kOverrideEvalSteps = std::uint64_t{1} << 18;

// Installs a fresh budget on this thread unless an outer scope already holds one.
class overrideEvalScope {
 public:
  overrideEvalScope();
  ~overrideEvalScope();
  overrideEvalScope(const overrideEvalScope&) = delete;
  overrideEvalScope& operator=(const overrideEvalScope&) = delete;

 private:
  bool owner_ = false;
};

// Charges the current budget; without a scope nothing is counted.
Result<void> chargeOverride(std::uint64_t steps);
inline Result<void> chargeOverrideBytes(std::size_t bytes) { return chargeOverride(1 + bytes / 64); }
Result<void> checkOverrideDepth(int depth);

}  // namespace zelk::override
