/*
 * Checks generateKeyBetween against exact keys and messages, then stresses it with long chains in
 * which one result becomes a neighbour of the next. The helpers Between and Failure unwrap the
 * result and record a test failure when the outcome is of the wrong kind.
 */
#include "app/common/utils/indexing.h"

#include <gtest/gtest.h>

namespace zelk::ui {
namespace {

std::string Between(std::optional<std::string> a, std::optional<std::string> b) {
  auto key = generateKeyBetween(a, b);
  EXPECT_TRUE(key) << (key ? "" : key.error().Message());
  return key ? *key : "";
}

std::string Failure(std::optional<std::string> a, std::optional<std::string> b) {
  auto key = generateKeyBetween(a, b);
  // The streamed *key is evaluated only when the expectation fails, which is when a key exists.
  EXPECT_FALSE(key) << *key;
  return key ? "" : key.error().Message();
}

TEST(OrderKeys, KeysBeforeAfterAndBetweenNeighbours) {
  EXPECT_EQ(Between(std::nullopt, std::nullopt), "a0");
  // The fraction digits are midpoints of 0 to 62: V is 31, G is 16 (between 0 and 31) and l is 47
  // (between 31 and 62).
  EXPECT_EQ(Between("a0", "a1"), "a0V");
  EXPECT_EQ(Between("a0", "a0V"), "a0G");
  EXPECT_EQ(Between("a0V", "a1"), "a0l");
  EXPECT_EQ(Between("az", std::nullopt), "b00");
  EXPECT_EQ(Between(std::nullopt, "a0"), "Zz");
  EXPECT_EQ(Between(std::nullopt, "Zz"), "Zy");
  EXPECT_EQ(Between("Zz", "a0"), "ZzV");
  EXPECT_EQ(Between("a0", "a01"), "a00V");
  // Before a key with a fraction comes its integer part; after the largest integer, a fraction.
  EXPECT_EQ(Between(std::nullopt, "a0V"), "a0");
  const std::string largest = "z" + std::string(26, 'z');
  EXPECT_EQ(Between(largest, std::nullopt), largest + "V");
  // Below the reserved smallest integer only fractions remain.
  const std::string smallest = "A" + std::string(26, '0');
  // "0" and "1" are neighbouring digits, so the result keeps the 0 and adds a middle digit.
  EXPECT_EQ(Between(std::nullopt, smallest + "1"), smallest + "0V");
}

TEST(OrderKeys, InvalidKeysAndOrderFailWithTheirMessages) {
  EXPECT_EQ(Failure("a0", "a0"), "Second order key must be greater than the first: a0, a0");
  EXPECT_EQ(Failure("a1", "a0"), "Second order key must be greater than the first: a1, a0");
  // The head 'a' calls for two characters and only one is there.
  EXPECT_EQ(Failure("a", std::nullopt), "Invalid order key: a");
  EXPECT_EQ(Failure(std::nullopt, "a00"), "Invalid order key: a00");
  EXPECT_EQ(Failure("5a", std::nullopt), "Invalid order key head: 5");
  EXPECT_EQ(Failure(std::nullopt, "A" + std::string(26, '0')), "Invalid order key: A" + std::string(26, '0'));
}

TEST(OrderKeys, FreshRunsGrowFromZero) {
  EXPECT_TRUE(generateNKeysBetween(0)->empty());
  EXPECT_EQ(*generateNKeysBetween(1), std::vector<std::string>{"a0"});
  // 62 keys, "a0" to "az", fill the indexes 0 to 61, so the last two of 64 have the longer integer
  // part.
  auto keys = *generateNKeysBetween(64);
  ASSERT_EQ(keys.size(), 64u);
  EXPECT_EQ(keys[1], "a1");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()), (std::vector<std::string>{"az", "b00", "b01"}));
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
}

TEST(OrderKeys, RepeatedInsertionsBeforeOneKeyStayOrderedWithoutTrailingZeros) {
  std::string left = "a0";
  const std::string right = "a1";
  // Closes in on "a1" from below: a0V, a0l, a0t, a0x, a0z, then a0zV, one digit longer once no
  // digit is left above z.
  for (int i = 0; i < 200; ++i) {
    std::string key = Between(left, right);
    ASSERT_LT(left, key);
    ASSERT_LT(key, right);
    // A trailing zero would make the key invalid as a neighbour in the next round.
    ASSERT_NE(key.back(), '0') << key;
    left = key;
  }
  std::string right_moving = "a1";
  // Closes in on "a0" from above: a0V, a0G, a08, a04, a02, a01, then a00V.
  for (int i = 0; i < 200; ++i) {
    std::string key = Between("a0", right_moving);
    ASSERT_LT(std::string("a0"), key);
    ASSERT_LT(key, right_moving);
    ASSERT_NE(key.back(), '0') << key;
    right_moving = key;
  }
}

}  // namespace
}  // namespace zelk::ui
