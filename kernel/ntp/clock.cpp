#include "kernel/ntp/clock.h"

#include <atomic>
#include <cstdint>

namespace zelk::ntp {
namespace {
std::atomic<int64_t> offsetNanos{0};
}  // namespace

std::chrono::system_clock::time_point Now() {
  auto now = std::chrono::system_clock::now();
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(GetOffset());
}

void SetOffset(std::chrono::nanoseconds offset) { offsetNanos.store(offset.count()); }

std::chrono::nanoseconds GetOffset() { return std::chrono::nanoseconds(offsetNanos.load()); }

}  // namespace zelk::ntp
