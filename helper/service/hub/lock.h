// Locks that a fault cannot wedge. A job that throws while holding one of the helper's two
// mutexes releases it on the way out; the next holder carries on with the data as it was left.
// Nothing marks the data as damaged and no request fails for that reason.
#pragma once

#include <mutex>

namespace zelk::hub {

inline std::unique_lock<std::mutex> lock_surviving_poison(std::mutex& mu) { return std::unique_lock<std::mutex>(mu); }

}  // namespace zelk::hub
