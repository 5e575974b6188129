/*
 * Checks scheme parsing, the sizes drawn from a scheme, replacement through a reference and the
 * key-value text. Sizes drawn from a real range are tested over many rounds against their bounds,
 * while items with equal bounds give exact values to compare.
 */
#include "kernel/transport/anytls/padding.h"

#include <gtest/gtest.h>

namespace zelk::anytls {
namespace {

TEST(AnyTLSPadding, TheDefaultScheme) {
  auto p = DefaultPadding();
  ASSERT_TRUE(p);
  // The digest is taken over the exact bytes, so a changed character or line end in the default
  // text fails here.
  EXPECT_EQ(p->RawScheme.size(), 137u);
  EXPECT_EQ(p->Stop, 8u);
  EXPECT_EQ(p->Md5, "75cff2ad89aadf5e257059ee571ebe11");
  for (int round = 0; round < 200; ++round) {
    const auto three = p->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0], 9);
    EXPECT_GE(three[1], 500);
    EXPECT_LE(three[1], 999);
    const auto one = p->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_GE(one[0], 100);
    EXPECT_LT(one[0], 400);
  }
  EXPECT_EQ(p->GenerateRecordPayloadSizes(0), std::vector<int64_t>{30});
  // The default scheme has lines for packets 0 to 7.
  EXPECT_TRUE(p->GenerateRecordPayloadSizes(8).empty());
  const auto two = p->GenerateRecordPayloadSizes(2);
  // Five ranges with a check mark between neighbours: 5 + 4 = 9.
  ASSERT_EQ(two.size(), 9u);
  EXPECT_EQ(two[1], kCheckMark);
}

TEST(AnyTLSPadding, Items) {
  struct Case {
    const char* line;
    std::vector<int64_t> want;  // exact; ranges are given as equal bounds
  } cases[] = {
      {"1=9-9", {9}},       {"1=7-7,c,3-3", {7, kCheckMark, 3}}, {"1=0-5,x-5,5,-5-10,,c", {kCheckMark}},
      {"1=1-2-3,5-5", {5}}, {"1=70000-70000", {kMaxRecordSize}},
  };
  // The third case keeps nothing but its final "c": the other items have a bound of zero, a bound
  // that is no number, or a number of pieces other than two.
  for (const Case& c : cases) {
    auto p = NewPaddingFactory(std::string("stop=3\n") + c.line);
    ASSERT_TRUE(p) << c.line;
    EXPECT_EQ(p->GenerateRecordPayloadSizes(1), c.want) << c.line;
  }
  // The bounds are put in order first, so 500-400 draws from 400 to 499.
  auto reversed = NewPaddingFactory("stop=2\n1=500-400");
  for (int round = 0; round < 100; ++round) {
    const auto s = reversed->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_GE(s[0], 400);
    EXPECT_LT(s[0], 500);
  }
  auto only = NewPaddingFactory("stop=8");
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->GenerateRecordPayloadSizes(0).empty());
}

TEST(AnyTLSPadding, RefusedSchemesLeaveTheOldOne) {
  PaddingRef ref;
  ref.Store(DefaultPadding());
  // The last text fails because the carriage return stays in the value, leaving "8\r" for stop.
  for (const char* bad : {"", "no equals", "stop=abc", "1=10-20", "stop=8\r\n1=10-20"}) {
    EXPECT_FALSE(NewPaddingFactory(bad)) << bad;
    EXPECT_FALSE(UpdatePaddingScheme(bad, ref)) << bad;
    // Compares pointers: the reference must still hold the very same scheme object.
    EXPECT_EQ(ref.Load(), DefaultPadding());
  }
  EXPECT_TRUE(UpdatePaddingScheme("stop=2\n1=5-5\n1=6-6", ref));
  EXPECT_EQ(ref.Load()->GenerateRecordPayloadSizes(1), std::vector<int64_t>{6});  // the later line
}

TEST(AnyTLSPadding, StringMapText) {
  EXPECT_EQ(ToBytes({{"v", "2"}}), "v=2");
  // The second a replaces "1=2", "nothing" has no "=", and the key "b \r" keeps its blank and
  // carriage return.
  const auto m = StringMapFromBytes("a=1=2\nb \r=x\nnothing\na=3");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("a"), "3");
  EXPECT_EQ(m.at("b \r"), "x");
  EXPECT_EQ(StringMapFromBytes(ToBytes({{"padding-md5", "x"}, {"v", "2"}})).at("v"), "2");
  EXPECT_TRUE(StringMapFromBytes("").empty());
}

}  // namespace
}  // namespace zelk::anytls
