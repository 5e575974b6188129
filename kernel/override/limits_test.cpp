#include "kernel/override/limits.h"

#include <time.h>

#include <chrono>

#include <gtest/gtest.h>

#include "kernel/override/testing.h"

namespace zelk::override {
namespace {

using testing::Applied;
using testing::StreamOf;

std::string Repeat(std::string_view piece, int n, std::string_view sep = " | ") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? std::string(sep) : "") + std::string(piece);
  return out;
}

// CPU time of the calling thread: what the evaluation itself spent, which a loaded machine
// does not stretch as it stretches the wall clock.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Texts that would take exponential time or memory end with an error instead. The limit is a
// budget of steps, not of time; the CPU bound only catches work the budget does not charge,
// which for these texts runs for hours (2^40 values), against well under a second charged.
TEST(OverrideLimits, ExponentialWorkEndsWithAnError) {
  const std::string kLimit = "expression exceeds the evaluation limit";
  const std::string texts[] = {
      Repeat("(., .)", 40),                                    // a stream of 2^40 values
      Repeat("[., .]", 40) + " | tostring",                    // a YAML text of 2^40 lines
      Repeat("[., .]", 40) + " | flatten | length",            // flattening a shared tree
      Repeat("[., .]", 40) + " | unique",                      // unique keys of a shared tree
      R"x("aaaaaaaaaa" * 10000000 | . + . | . + . | . + .)x",  // doubling texts
      R"x("aaaaaaaaaa" * 10000000 | . * 10000000)x",           // a text of 10^15 bytes
      "[., .] | " + Repeat("[., .]", 38) + " | contains([[[[1]]]])",
      ".l[999999999999] = 1",               // a huge array
      Repeat(".a = [., .]", 40),            // an entry of 2^40 nodes
      R"x("a" * 10000000 / "" | length)x",  // ten million texts
      R"x("a" * 10000000 | split("") | length)x",
      R"x("a" * 10000000 | test("(a|b|c|d|e|f|g|h){1,100}x"))x",  // a large program on a long text
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const auto start = ThreadCpuTime();
    auto got = Applied(text, "{}");
    EXPECT_NE(got.error.find(kLimit), std::string::npos) << got.error;
    EXPECT_LT(ThreadCpuTime() - start, std::chrono::seconds(60)) << "work the budget does not charge";
  }
  // The budget covers work that real entries need many times over.
  EXPECT_EQ(StreamOf(R"x("a" * 10000000 | length)x", "").error, "");
  EXPECT_EQ(StreamOf(Repeat("(., .)", 12) + " | 1", "").error, "");
}

TEST(OverrideLimits, DeepValuesEndWithAnError) {
  const std::string nest = Repeat(".a = [.a]", kMaxOverrideValueDepth + 10);
  for (const char* tail : {" | .b = (.a | tostring)", " | .b = (.a | flatten)", " | .b = (.a - [.a])",
                           " | .b = ([.a] | contains([[1]]))", " | .b = (.a | unique)"}) {
    auto got = Applied(nest + tail, "{}");
    EXPECT_EQ(got.error, "value nests too deeply") << tail;
  }
  // Deep but within the bound works.
  auto ok = Applied(Repeat(".a = [.a]", 500) + " | .b = (.a | flatten)", "{}");
  EXPECT_EQ(ok.error, "");
}

}  // namespace
}  // namespace zelk::override
