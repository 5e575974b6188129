/*
 * Runs tables of inputs through the comparison and the force flag; each failure message names the
 * input that caused it.
 */
#include "app/common/utils/version.h"

#include <gtest/gtest.h>

namespace zelk::ui {
namespace {

// Covers absent parts, ignored suffixes and builds compared as numbers: +4 is older than +12,
// though as text it would sort after it.
TEST(Version, ComparesMajorMinorPatchAndBuild) {
  struct Case {
    const char *a, *b;
    std::optional<int> want;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},           {" v1.2.3 ", "V1.2.3", 0},   {"1.10", "1.9.9", 1},
      {"1.2", "1.2.0+0", 0},           {"1.2.3+4", "1.2.3+12", -1}, {"1.2.3+x", "1.2.3", 0},
      {"2.1.0 beta", "2.0.9", 1},      {"2", "1.99.99", 1},         {"1.2.3-rc1", "1.2.4", -1},
      {"beta", "1.0.0", std::nullopt}, {"1.0", "", std::nullopt},   {"vv1.2.10", "1.2.9", 1},
      {"1.2", "1.2.0+3", -1},          {"1.2.3+ 7 ", "1.2.3+6", 1}, {"1.2.3-beta", "1.2.3", 0},
      {"x", "1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Version, ForceFlag) {
  using J = nlohmann::ordered_json;
  for (const J& yes : {J(true), J(1), J(1.0), J(1.9), J("1"), J(" TRUE ")})
    EXPECT_TRUE(parseForceUpdateFlag(yes)) << yes.dump();
  for (const J& no : {J(false), J(0), J(2), J(0.9), J(2.0), J("yes"), J(), J::object()})
    EXPECT_FALSE(parseForceUpdateFlag(no)) << no.dump();
}

}  // namespace
}  // namespace zelk::ui
