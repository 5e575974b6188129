// The gate that bounds concurrent delay tests of the core's methods to 50.
#pragma once

#include <cstddef>

#include "kernel/common/runtime/semaphore.h"

namespace zelk::core {

inline constexpr size_t kDelayTestSlots = 50;

// The process's gate, created at start with all 50 slots free.
AsyncSemaphore& delayTestSlots();

}  // namespace zelk::core
