// The first event has its line at once, a burst within the interval is counted into the next
// line that is due, and what no line told of is left for the last.
#include "kernel/common/log/interval_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::log {
namespace {

using namespace std::chrono_literals;

TEST(IntervalCount, ABurstIsOneLineAndThenACountAtMostEveryInterval) {
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> at;  // each refusal's time from the first
    std::vector<uint64_t> lines;                // what each line due tells of
    uint64_t left;                              // for the tunnel's last line
  };
  const std::vector<Case> cases = {
      {"one refusal", {0ms}, {1}, 0},
      {"a burst within the interval", {0ms, 1ms, 2ms, 4999ms}, {1}, 3},
      {"a burst that lasts", {0ms, 10ms, 5000ms, 5001ms, 9999ms, 10000ms}, {1, 2, 3}, 0},
      {"refusals far apart", {0ms, 6000ms, 20000ms}, {1, 1, 1}, 0},
      {"the interval counts from the last line, not the first refusal", {0ms, 4000ms, 5000ms, 9000ms}, {1, 2}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntervalCount log(5s);
    const auto start = IntervalCount::Clock::now();
    std::vector<uint64_t> lines;
    for (auto at : c.at)
      if (auto n = log.Note(start + at)) lines.push_back(*n);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(log.Take(), c.left);
    EXPECT_EQ(log.Take(), 0u);
  }
}

}  // namespace
}  // namespace zelk::log
