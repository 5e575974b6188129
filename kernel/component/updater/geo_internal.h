// Seams of the periodic geo updater for its tests.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelk::updater::detail {

// The length of one "hour" of the update interval.
void SetHourForTesting(std::chrono::nanoseconds hour);
// The interval of the running periodic task, 0 when none runs.
int64_t RunningIntervalForTesting();

}  // namespace zelk::updater::detail
