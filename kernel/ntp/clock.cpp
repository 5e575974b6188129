/*
 * Holds one process-wide offset that SetOffset replaces and Now adds to a fresh reading of the
 * system clock.
 */
#include "kernel/ntp/clock.h"

#include <atomic>
#include <cstdint>

namespace zelk::ntp {
namespace {

// Relaxed access is enough, since no other data is published together with this value.
std::atomic<int64_t> offset_ns{0};

}  // namespace

std::chrono::system_clock::time_point Now() {
  const std::chrono::nanoseconds offset(offset_ns.load(std::memory_order_relaxed));
  const auto now = std::chrono::system_clock::now();
  if (offset.count() == 0) return now;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
}

void SetOffset(std::chrono::nanoseconds offset) { offset_ns.store(offset.count(), std::memory_order_relaxed); }

std::chrono::nanoseconds GetOffset() { return std::chrono::nanoseconds(offset_ns.load(std::memory_order_relaxed)); }

}  // namespace zelk::ntp
