// The record script: what parses into which steps, the parser's refusals, and the lengths a
// shaper hands out.
#include "kernel/transport/restls/script.h"

#include <gtest/gtest.h>

namespace zelk::restls {
namespace {

// Whole step lists are compared, so the defaults for a missing spread (0) and count (1) are
// checked as well.
TEST(RestlsScript, ParsesSteps) {
  struct Case {
    std::string text;
    std::vector<ScriptStep> steps;
  };
  // Several rows sit exactly on a limit: length 64, length 16384, count 64, and 200 plus 16184,
  // which makes 16384. The last two texts are blank and give the default script.
  for (const auto& c : std::vector<Case>{
           {"64", {{64, 0, 1}}},
           {" 300 ~ 20 * 3 , 16384", {{300, 20, 3}, {16384, 0, 1}}},
           {"1000*64,200~16184", {{1000, 0, 64}, {200, 16184, 1}}},
           {"", {{245, 90, 1}, {1180, 260, 1}, {1380, 40, 2}}},
           {" \t ", {{245, 90, 1}, {1180, 260, 1}, {1380, 40, 2}}},
       }) {
    auto s = ParseScript(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().Message();
    EXPECT_EQ((*s)->steps, c.steps) << c.text;
  }
}

TEST(RestlsScript, RefusesWhatDoesNotParse) {
  struct Case {
    std::string text, error;
  };
  std::string many;
  // Sixty-five steps, one more than kMaxScriptSteps; the first has no comma before it.
  for (int i = 0; i < 65; ++i) many += i ? ",100" : "100";
  // The range rows are one past their limits: 63, 16385, counts 0 and 65, and 16000 plus 385. The
  // twenty nines do not fit 64 bits, so they are reported as not a number instead of out of range.
  for (const auto& c : std::vector<Case>{
           {"100,,200", "restls script: step 2 is empty"},
           {"100,", "restls script: step 2 is empty"},
           {"abc", "restls script: step 1: length \"abc\" is not a number"},
           {"-100", "restls script: step 1: length \"-100\" is not a number"},
           {"+100", "restls script: step 1: length \"+100\" is not a number"},
           {"1e3", "restls script: step 1: length \"1e3\" is not a number"},
           {"100~", "restls script: step 1: spread \"\" is not a number"},
           {"100*", "restls script: step 1: count \"\" is not a number"},
           {"100*x", "restls script: step 1: count \"x\" is not a number"},
           {"100~5~5", "restls script: step 1: spread \"5~5\" is not a number"},
           {"63", "restls script: step 1: length 63 is out of range (64-16384)"},
           {"200,16385", "restls script: step 2: length 16385 is out of range (64-16384)"},
           {"99999999999999999999", "restls script: step 1: length \"99999999999999999999\" is not a number"},
           {"16000~385", "restls script: step 1: length plus spread exceeds 16384"},
           {"100*0", "restls script: step 1: count 0 is out of range (1-64)"},
           {"100*65", "restls script: step 1: count 65 is out of range (1-64)"},
           {many, "restls script: more than 64 steps"},
       }) {
    auto s = ParseScript(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Message(), c.error) << c.text;
  }
}

// The script yields five lengths: one of 100, three between 200 and 250, and one of 64.
TEST(RestlsScript, ShaperDrawsWithinEachStepThenStops) {
  auto script = ParseScript("100,200~50*3,64").value();
  // The lengths are drawn at random, so many rounds are run. Each has a new shaper on the same
  // script and must start again at 100, since the position belongs to the shaper.
  for (int round = 0; round < 50; ++round) {
    RecordShaper shaper(script);
    EXPECT_EQ(shaper.Next(), 100u);
    for (int i = 0; i < 3; ++i) {
      size_t n = shaper.Next();
      // Both ends of the range are allowed results.
      EXPECT_GE(n, 200u);
      EXPECT_LE(n, 250u);
    }
    EXPECT_EQ(shaper.Next(), 64u);
    EXPECT_EQ(shaper.Next(), 0u);
    // A used-up shaper keeps returning 0 and does not start over.
    EXPECT_EQ(shaper.Next(), 0u);
  }
  // Without a script the shaper acts as if used up from the start.
  RecordShaper none(nullptr);
  EXPECT_EQ(none.Next(), 0u);
}

}  // namespace
}  // namespace zelk::restls
