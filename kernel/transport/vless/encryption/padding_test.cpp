/*
 * Checks the steps from a padding setting to what a handshake sends: the text parses into length
 * and gap segments, the segments are drawn into concrete sizes and pauses, and randBetween
 * supplies the random values. Draws are random, so those tests repeat them and mostly assert
 * ranges instead of values.
 */
#include "kernel/transport/vless/encryption/padding.h"

#include <gtest/gtest.h>

namespace zelk::vless::encryption {
namespace {

// Segments split at dots and alternate between length and gap, so the second of three lands in
// gaps. A fourth number is ignored. The total counts the larger bound of each length: 35 + 30000 +
// 35553 = 65588 exceeds 65553 although the last segment ends in 1.
TEST(Padding, SettingsParseOrFailWithTheirTexts) {
  struct Case {
    std::string text;
    std::string error;
    PaddingList lens, gaps;
  } cases[] = {
      {"", "", {}, {}},
      {"100-35-35", "", {{100, 35, 35}}, {}},
      {"100-111-1111.75-0-111.50-0-3333", "", {{100, 111, 1111}, {50, 0, 3333}}, {{75, 0, 111}}},
      {"100-35-40-9", "", {{100, 35, 40}}, {}},
      {"99-35-40", "first padding length must not be smaller than 35", {}, {}},
      {"100-34-40", "first padding length must not be smaller than 35", {}, {}},
      {"100-111", "invalid padding lenth/gap parameter: 100-111", {}, {}},
      {"100-35-35.1--2", "invalid padding lenth/gap parameter: 1--2", {}, {}},
      {"100-100-65553", "", {{100, 100, 65553}}, {}},
      {"100-100-65554", "total padding length must not be larger than 65553", {}, {}},
      {"100-35-35.1-2-3.100-30000-30000.1-2-3.100-35553-1",
       "total padding length must not be larger than 65553",
       {},
       {}},
      {"100-x-35", "strconv.ParseInt: parsing \"x\": invalid syntax", {}, {}},
  };
  for (const auto& c : cases) {
    PaddingList lens, gaps;
    auto r = ParsePadding(c.text, lens, gaps);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(lens, c.lens) << c.text;
      EXPECT_EQ(gaps, c.gaps) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(Padding, DrawsFollowTheSegments) {
  // Equal bounds pin a draw to one value, which lets the first length and the gap be compared
  // exactly.
  PaddingList lens = {{100, 35, 35}, {0, 10, 20}}, gaps = {{100, 5, 5}};
  for (int i = 0; i < 50; ++i) {
    auto d = CreatPadding(lens, gaps);
    ASSERT_EQ(d.lens.size(), 2u);
    EXPECT_EQ(d.lens[0], 35);
    // p = 0 draws only when the roll is 0.
    EXPECT_TRUE(d.lens[1] == 0 || (d.lens[1] >= 10 && d.lens[1] < 20));
    EXPECT_EQ(d.total, d.lens[0] + d.lens[1]);
    EXPECT_EQ(d.gaps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5)}));
  }
  // The default: the first segment is always drawn, 111 to 1110 bytes.
  for (int i = 0; i < 50; ++i) {
    auto d = CreatPadding({}, {});
    ASSERT_EQ(d.lens.size(), 2u);
    ASSERT_EQ(d.gaps.size(), 1u);
    EXPECT_GE(d.lens[0], 111);
    EXPECT_LT(d.lens[0], 1111);
    EXPECT_LT(d.lens[1], 3333);
    EXPECT_LT(d.gaps[0].count(), 111);
  }
}

TEST(Padding, RandBetweenIsHalfOpen) {
  EXPECT_EQ(randBetween(7, 7), 7);
  bool seen_low = false;
  for (int i = 0; i < 400; ++i) {
    // The bounds come reversed: 10 and 3 must act as [3, 10), so 9 is the largest draw.
    auto v = randBetween(10, 3);
    EXPECT_GE(v, 3);
    EXPECT_LE(v, 9);
    seen_low |= v == 3;
  }
  EXPECT_TRUE(seen_low);
}

}  // namespace
}  // namespace zelk::vless::encryption
