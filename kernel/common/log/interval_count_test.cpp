// The first event has its line at once, a burst within the interval is counted into the next
// line that is due, and what no line told of is left for the last; each line tells the span
// its events came in, which is longer than the interval when they come seldom.
#include "kernel/common/log/interval_count.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelk::log {
namespace {

using namespace std::chrono_literals;
using Line = std::pair<uint64_t, std::chrono::milliseconds>;  // count, span

TEST(IntervalCount, ABurstIsOneLineAndThenACountAtMostEveryInterval) {
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> at;  // each refusal's time from the first
    std::vector<Line> lines;                    // what each line due tells of
    std::chrono::milliseconds end;              // when the last line is asked for
    Line left;                                  // what the last line tells of
  };
  const std::vector<Case> cases = {
      {"one refusal", {0ms}, {{1, 0ms}}, 1000ms, {0, 0ms}},
      {"a burst within the interval", {0ms, 1ms, 2ms, 4999ms}, {{1, 0ms}}, 6000ms, {3, 5999ms}},
      {"a burst that lasts",
       {0ms, 10ms, 5000ms, 5001ms, 9999ms, 10000ms},
       {{1, 0ms}, {2, 4990ms}, {3, 4999ms}},
       11000ms,
       {0, 0ms}},
      {"refusals far apart", {0ms, 6000ms, 20000ms}, {{1, 0ms}, {1, 0ms}, {1, 0ms}}, 21000ms, {0, 0ms}},
      {"the interval counts from the last line, not the first refusal",
       {0ms, 4000ms, 5000ms, 9000ms},
       {{1, 0ms}, {2, 1000ms}},
       9500ms,
       {1, 500ms}},
      {"a seldom refusal waits in the count past the interval",
       {0ms, 1000ms, 60000ms},
       {{1, 0ms}, {2, 59000ms}},
       61000ms,
       {0, 0ms}},
      {"the last line spans from its first refusal to the end", {0ms, 100ms, 200ms}, {{1, 0ms}}, 30000ms, {2, 29900ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntervalCount log(5s);
    const auto start = IntervalCount::Clock::now();
    std::vector<Line> lines;
    for (auto at : c.at)
      if (auto n = log.Note(start + at))
        lines.emplace_back(n->count, std::chrono::duration_cast<std::chrono::milliseconds>(n->span));
    EXPECT_EQ(lines, c.lines);
    const auto left = log.Take(start + c.end);
    EXPECT_EQ(Line(left.count, std::chrono::duration_cast<std::chrono::milliseconds>(left.span)), c.left);
    EXPECT_EQ(log.Take(start + c.end).count, 0u);
  }
}

// A line says "in the last N s": N holds every event, and is never 0, which would tell of no
// time at all (the last event and the last line on one instant).
TEST(IntervalCount, ASpanInSecondsIsRoundedUpSoThatItHoldsEveryEvent) {
  const std::pair<std::chrono::milliseconds, int64_t> cases[] = {{0ms, 1},    {1ms, 1},    {999ms, 1},   {1001ms, 2},
                                                                 {4990ms, 5}, {5000ms, 5}, {59001ms, 60}};
  for (const auto& [span, seconds] : cases) {
    IntervalCount::Report r{2, span};
    EXPECT_EQ(r.SpanSeconds(), seconds) << span.count() << " ms";
  }
}

}  // namespace
}  // namespace zelk::log
