/*
 * Pins the range notation through the public parsing functions: which texts are accepted, how they
 * print back, and which message a refusal carries. The later tests cover membership, merging and
 * visiting, largely on lists parsed from text, so a change in the parser can surface there too.
 * Sixteen-bit values keep the limit 65535 within reach, where reduction, merging and visiting
 * could wrap.
 */
#include "kernel/common/utils/ranges.h"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

namespace zelk::utils {
namespace {

TEST(IntRanges, ParseAndPrint) {
  struct Case {
    std::string_view text;
    std::string printed;
    size_t count;
  };
  // Numbers are cut to 16 bits, so 70000 reads as 70000 - 65536 = 4464. An empty piece between two
  // commas is skipped, but a blank one is not empty and trims down to 0, hence two ranges against
  // three.
  const Case cases[] = {
      {"", "*", 0},
      {"*", "*", 0},
      {"  *  ", "*", 0},
      {"80", "80", 1},
      {" 80 , 443 / 1000-2000 ", "80/443/1000-2000", 3},
      {"[1000-2000]", "1000-2000", 1},
      {"2000-1000", "1000-2000", 1},
      {"1000 - 2000", "1000-2000", 1},
      {"80,,443", "80/443", 2},
      {"80, ,443", "80/0/443", 3},
      {"65535", "65535", 1},
      {"65536", "0", 1},
      {"70000", "4464", 1},
      {"7-7", "7", 1},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->String(), c.printed) << c.text;
    EXPECT_EQ(fmt::format("{}", *r), c.printed) << c.text;
    EXPECT_EQ(r->size(), c.count) << c.text;
  }
}

TEST(IntRanges, ParseErrors) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // "-5" splits at its dash with nothing before it, which is no number. 18446744073709551616 is
  // 2^64, one past what 64 bits hold, so it fails instead of being cut to 16 bits.
  const Case cases[] = {
      {"1-2-3", "invalid range: 1-2-3"},
      {"abc", "invalid range: abc"},
      {"80/abc", "invalid range: abc"},
      {" -5 ", "invalid range: -5"},
      {"+5", "invalid range: +5"},
      {"0x10", "invalid range: 0x10"},
      {"18446744073709551616", "invalid range: 18446744073709551616"},
      {"5-", "invalid range: 5-"},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(IntRanges, PieceLimitCountsEmptyPieces) {
  std::string ok = "1";
  for (int i = 2; i <= 28; ++i) ok += "/" + std::to_string(i);
  auto r = NewUnsignedRanges<uint16_t>(ok);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 28u);

  // "1" followed by 28 slashes splits into 29 pieces, 28 of them empty; the limit is tested before
  // empty pieces are dropped.
  for (const std::string& bad : {ok + "/29", std::string("1") + std::string(28, '/')}) {
    auto e = NewUnsignedRanges<uint16_t>(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().Message(), "intRanges error, too many ranges to use, maximum support 28 ranges");
    ASSERT_NE(e.error().Cause(), nullptr);
    EXPECT_EQ(*e.error().Cause(), ErrIntRanges());
  }

  // The list form has no limit, skips empty texts and reads blank ones as 0.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(std::to_string(i));
  many.push_back("");
  many.push_back("  ");
  auto list = NewUnsignedRangesFromList<uint16_t>(many);
  ASSERT_TRUE(list.has_value());
  // Forty numbers plus the blank text make 41; the empty text adds nothing.
  EXPECT_EQ(list->size(), 41u);
  EXPECT_EQ(list->back(), Range<uint16_t>(0, 0));
}

TEST(IntRanges, CheckAndContains) {
  IntRanges<uint16_t> empty;
  EXPECT_TRUE(empty.Check(0));
  EXPECT_TRUE(empty.Check(65535));

  auto r = *NewUnsignedRanges<uint16_t>("80/8000-9000");
  struct Case {
    uint16_t v;
    bool in;
  };
  for (auto c :
       {Case{80, true}, Case{81, false}, Case{7999, false}, Case{8000, true}, Case{9000, true}, Case{9001, false}}) {
    EXPECT_EQ(r.Check(c.v), c.in) << c.v;
  }

  const Range<uint16_t> five_ten(5, 10);
  EXPECT_FALSE(five_ten.LeftContains(10));
  EXPECT_TRUE(five_ten.LeftContains(5));
  EXPECT_FALSE(five_ten.RightContains(5));
  EXPECT_TRUE(five_ten.RightContains(10));
  EXPECT_TRUE(five_ten.Contains(5));
  EXPECT_TRUE(five_ten.Contains(10));
  EXPECT_EQ(NewRange<uint16_t>(10, 5), five_ten);
}

TEST(IntRanges, Merge) {
  // Sorted, this is 1-3, 4-4, 5-10, 12-20, 15-16. The first three touch end to start and join; 12
  // lies past 10 + 1 and opens a new range, and 15-16 must not shorten 12-20.
  auto r = *NewUnsignedRanges<uint16_t>("5-10/1-3/4-4/12-20/15-16");
  const auto before = r;
  auto merged = r.Merge();
  EXPECT_EQ(merged.String(), "1-10/12-20");
  EXPECT_EQ(r, before);  // the source list is left as written

  // With the end at 65535, end + 1 cast to 16 bits would be 0 and 7-9 would split off; Merge tests
  // for the maximum first.
  EXPECT_EQ(NewUnsignedRanges<uint16_t>("0-65535/7-9")->Merge().String(), "0-65535");
  EXPECT_EQ(NewUnsignedRanges<uint16_t>("65535/0")->Merge().String(), "0/65535");
  EXPECT_EQ(NewUnsignedRanges<uint8_t>("250-255/3")->Merge().String(), "3/250-255");
  EXPECT_TRUE(IntRanges<uint16_t>().Merge().empty());
}

TEST(IntRanges, VisitStopsAtTheTopWithoutWrapping) {
  auto r = *NewUnsignedRanges<uint16_t>("65530-65535");
  int calls = 0;
  uint16_t last = 0;
  r.Range([&](uint16_t v) {
    ++calls;
    last = v;
    return true;
  });
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(last, 65535);

  // Ranges in list order, values ascending; false stops at once.
  auto two = *NewUnsignedRanges<uint16_t>("10-12/3");
  std::vector<uint16_t> seen;
  two.Range([&](uint16_t v) {
    seen.push_back(v);
    return v != 3;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{10, 11, 12, 3}));
  seen.clear();
  // Returning false at 11 ends the whole visit, not just the current range, so 3 is not reached.
  two.Range([&](uint16_t v) {
    seen.push_back(v);
    return v != 11;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{10, 11}));
}

TEST(IntRanges, Widths) {
  // 256 keeps only its low eight bits, which are 0.
  EXPECT_EQ(NewUnsignedRange<uint8_t>("256")->Start(), 0);
  EXPECT_EQ(NewUnsignedRange<uint32_t>("4294967295")->End(), 4294967295u);
  EXPECT_EQ(NewUnsignedRange<uint64_t>("18446744073709551615")->End(), 18446744073709551615ull);
  EXPECT_EQ(NewUnsignedRange<uint16_t>("")->String(), "0");
}

}  // namespace
}  // namespace zelk::utils
