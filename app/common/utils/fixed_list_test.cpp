/*
 * Checks the bounded list, the joining of dropped log items with new ones, and the id generators.
 * The list tests compare snapshots and live reads while several values share one set of items. The
 * id tests feed Snowflake chosen times, so that its bit layout can be compared with exact numbers,
 * and match the random ids against patterns.
 */
#include "app/common/utils/fixed_list.h"

#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "app/common/utils/ids.h"
#include "app/common/utils/snowflake.h"

namespace zelk::ui {
namespace {

TEST(FixedList, DropsTheOldestAndAppendGivesAnUnequalValueOverTheSameItems) {
  FixedList<int> list(3, {1, 2, 3, 4, 5});
  EXPECT_EQ(*list.list(), (std::vector<int>{3, 4, 5}));
  FixedList<int> before = list;
  auto snapshot = before.list();
  // append writes into the items that list, before and after share, so 3 leaves all of them; only
  // the version differs, 1 in after against 0 in before.
  FixedList<int> after = list.append(6);
  EXPECT_NE(after, before);
  EXPECT_EQ(*after.list(), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(*before.list(), (std::vector<int>{4, 5, 6}));  // shared items, fresh snapshot
  EXPECT_EQ(*snapshot, (std::vector<int>{3, 4, 5}));       // an old snapshot is never changed
  EXPECT_EQ(after.list(), after.list());                   // one copy per change

  FixedList<int> unlimited(0);
  for (int i = 0; i < 100; ++i) unlimited.add(i);
  EXPECT_EQ(unlimited.size(), 100u);

  FixedList<int> copy = after.copyWith();
  EXPECT_NE(copy, after);
  // This changes the items after shares with list and before; copy holds its own and still ends at
  // 6.
  after.add(7);
  EXPECT_EQ(*copy.list(), (std::vector<int>{4, 5, 6}));
  copy.clear();
  EXPECT_TRUE(copy.list()->empty());
}

// A full list keeps exactly its newest items in order across the moments it compacts.
TEST(FixedList, AFullListKeepsItsNewestItemsThroughManyAdds) {
  FixedList<int> list(4);
  // With a bound of 4, the eighth add (i = 7) brings head to 4 and erases the four dropped items;
  // the same happens at i = 11, 15 and 19, so the loop crosses four compactions.
  for (int i = 0; i < 23; ++i) {
    list.add(i);
    const size_t n = std::min<size_t>(i + 1, 4);
    ASSERT_EQ(list.size(), n) << i;
    std::vector<int> want;
    // The newest n values end at i: for i = 6 and n = 4 they are 3, 4, 5, 6.
    for (int v = i + 1 - static_cast<int>(n); v <= i; ++v) want.push_back(v);
    ASSERT_EQ(*list.list(), want) << i;
    ASSERT_EQ(list[0], want.front()) << i;
    ASSERT_EQ(*list.copyWith().list(), want) << i;
  }
  // The list is left with a nonzero head by the loop, so this also checks that clear resets it;
  // otherwise list[0] would read past the new item.
  list.clear();
  list.add(99);
  EXPECT_EQ(*list.list(), (std::vector<int>{99}));
  EXPECT_EQ(list[0], 99);
}

TEST(FixedList, TrimmedHeadIsKeptInFrontOfTheNewItems) {
  // Items are matched by pointer, so the same objects have to appear in both lists to be
  // recognised.
  auto item = [](int v) { return std::make_shared<const int>(v); };
  auto a = item(1), b = item(2), c = item(3), d = item(4), e = item(5);
  using V = std::vector<std::shared_ptr<const int>>;
  // The search stops at c, index 2, so a and b go in front.
  EXPECT_EQ(retainTrimmedHead<int>({a, b, c, d}, {c, d, e}), (V{a, b, c, d, e}));
  EXPECT_EQ(retainTrimmedHead<int>({a, b}, {a, b, c}), (V{a, b, c}));
  // This item(3) is a new object, so the search runs to the end of previous: 2 kept items plus 1
  // new one.
  EXPECT_EQ(retainTrimmedHead<int>({a, b}, {item(3)}).size(), 3u);  // not found: all of previous
  EXPECT_EQ(retainTrimmedHead<int>({}, {c}), (V{c}));
}

TEST(Ids, SnowflakeLayoutSequenceAndClockChecks) {
  Snowflake s;
  constexpr int64_t t = Snowflake::kEpochMillis + 1;
  // 4198400 is (1 << 22) + 4096: one millisecond after the epoch in the high bits, a constant 4096
  // below them, and sequence 0 in the low 12 bits.
  EXPECT_EQ(*s.IdAt(t), 4198400);
  EXPECT_EQ(*s.IdAt(t), 4198401);  // same millisecond: next sequence
  auto back = s.IdAt(t - 5);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), "Clock moved backwards. Refusing to generate id for 5 milliseconds");
  EXPECT_EQ(*s.buildId(42), 42);
  EXPECT_EQ(*s.IdAt(t + 1), (int64_t{2} << 22) | 4096);  // buildId did not advance the sequence
  // The 4097th id in one millisecond waits for a later one and starts its sequence at 0.
  Snowflake w;
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // These calls use up the sequences 0 to 4095, all that 12 bits can hold.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(w.IdAt(now));
  int64_t wrapped = *w.IdAt(now);
  EXPECT_EQ(wrapped & 0xfff, 0);
  EXPECT_GT(wrapped >> 22, now - Snowflake::kEpochMillis);
}

TEST(Ids, UuidsAndUniqueIdsHaveTheirShape) {
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // Microseconds since 1970 have had at least 16 digits since 2001.
  static const std::regex unique("^[0-9]{16,}[a-z]{8}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuidV4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    EXPECT_TRUE(std::regex_match(uniqueId(), unique));
    seen.insert(u);
  }
  // The set drops duplicates, so a full count means that no two UUIDs were equal.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zelk::ui
