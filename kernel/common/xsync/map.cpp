/*
 * Holds the parts of Map that need no key or value type: the statistics dump, the helper cap and
 * the abort for an unknown resize hint. The CPU count is clamped, then cached; HelpResize checks
 * the result before joining and Transfer divides by it to size chunks.
 */
#include "kernel/common/xsync/map.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace zelk::xsync {

std::string MapStats::ToString() const {
  std::string s = "MapStats{\n";
  fmt::format_to(std::back_inserter(s), "RootBuckets:  {}\n", RootBuckets);
  fmt::format_to(std::back_inserter(s), "TotalBuckets: {}\n", TotalBuckets);
  fmt::format_to(std::back_inserter(s), "EmptyBuckets: {}\n", EmptyBuckets);
  fmt::format_to(std::back_inserter(s), "Capacity:     {}\n", Capacity);
  fmt::format_to(std::back_inserter(s), "Size:         {}\n", Size);
  fmt::format_to(std::back_inserter(s), "Counter:      {}\n", Counter);
  fmt::format_to(std::back_inserter(s), "CounterLen:   {}\n", CounterLen);
  fmt::format_to(std::back_inserter(s), "MinEntries:   {}\n", MinEntries);
  fmt::format_to(std::back_inserter(s), "MaxEntries:   {}\n", MaxEntries);
  fmt::format_to(std::back_inserter(s), "TotalGrowths: {}\n", TotalGrowths);
  fmt::format_to(std::back_inserter(s), "TotalShrinks: {}\n", TotalShrinks);
  s += "}\n";
  return s;
}

uint32_t Parallelism() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  uint32_t cpus = online > 0 ? static_cast<uint32_t>(online) : 1;
  // The affinity mask is what the scheduler will actually give this process.
  cpu_set_t set;
  CPU_ZERO(&set);
  // On failure the online count stands.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0 && static_cast<uint32_t>(n) < cpus) cpus = static_cast<uint32_t>(n);
  }
  return cpus;
}

int32_t MaxResizeHelpersFor(uint32_t parallelism) {
  // Signed 64-bit, so 0 gives -1 rather than wrapping.
  int64_t n = static_cast<int64_t>(parallelism) - 1;
  // 1 CPU gives 1, keeping Transfer's divisor non-zero; 64 give 31, the most the five helper bits
  // of resize_ctl_ hold before carrying into kResizing.
  return static_cast<int32_t>(std::clamp<int64_t>(n, 1, 31));
}

int32_t MaxResizeHelpers() {
  // Later affinity changes go unnoticed.
  static const int32_t n = MaxResizeHelpersFor(Parallelism());
  return n;
}

namespace mapdetail {

void FatalResizeHint(int hint) {
  std::fputs(fmt::format("unexpected resize hint: {}\n", hint).c_str(), stderr);
  std::abort();
}

}  // namespace mapdetail

}  // namespace zelk::xsync
