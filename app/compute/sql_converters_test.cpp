/*
 * Pins the SQL text that the converters produce and what they accept when reading it back. The
 * list, set and map converters go through JSON: toSql gives the text directly, while fromSql gives
 * a result that can carry an error. The nullable helpers and the subscription converter add an
 * absent value, which must stay distinct both from an empty one and from a failure. The enum
 * converters at the end work on names instead of JSON. Exact strings are compared as well as round
 * trips, because a change in the text would leave stored rows unreadable even if both directions
 * still agreed.
 */
#include "app/compute/sql_converters.h"

#include <gtest/gtest.h>

#include "app/common/json/testing.h"

namespace zelk::app {
namespace {

TEST(SqlConvertersTest, StringListRoundTripsCompactly) {
  std::vector<std::string> list{"DIRECT", "Proxy, A", "ü"};
  std::string text = stringListConverter.toSql(list);
  EXPECT_EQ(text, R"(["DIRECT","Proxy, A","ü"])");
  EXPECT_EQ(stringListConverter.fromSql(text).value(), list);
  EXPECT_EQ(stringListConverter.fromSql("[]").value(), std::vector<std::string>{});
}

TEST(SqlConvertersTest, NullableListStaysAbsent) {
  EXPECT_EQ(NullableToSql(stringListConverter, std::optional<std::vector<std::string>>{}), std::nullopt);
  // Two layers are checked here: the outer one says whether reading succeeded, the inner one
  // whether there was a value. An absent column is a success without a value, "[]" is a success
  // with an empty list, and "{}" is a failure.
  auto absent = NullableFromSql(stringListConverter, std::nullopt);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto empty = NullableFromSql(stringListConverter, std::optional<std::string>("[]"));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  EXPECT_FALSE(NullableFromSql(stringListConverter, std::optional<std::string>("{}")).has_value());
}

TEST(SqlConvertersTest, SetCollapsesRepeats) {
  EXPECT_EQ(stringSetConverter.fromSql(R"(["b","a","b"])").value(), (std::set<std::string>{"a", "b"}));
  std::set<std::string> set{"G1", "G2"};
  EXPECT_EQ(stringSetConverter.toSql(set), R"(["G1","G2"])");
  EXPECT_EQ(stringSetConverter.fromSql(stringSetConverter.toSql(set)).value(), set);
}

TEST(SqlConvertersTest, MapRoundTrips) {
  // std::map orders its keys, so "Auto" comes first in the text although it is inserted second.
  // The quotes inside its value must come out escaped.
  std::map<std::string, std::string> map{{"Proxy", "HK 01"}, {"Auto", "JP \"2\""}};
  std::string text = stringMapConverter.toSql(map);
  EXPECT_EQ(text, R"({"Auto":"JP \"2\"","Proxy":"HK 01"})");
  EXPECT_EQ(stringMapConverter.fromSql(text).value(), map);
}

TEST(SqlConvertersTest, WrongShapesFail) {
  struct Case {
    const char* text;
    bool list, set, map;  // whether each reader accepts it
  };
  // One element of the wrong type fails the whole text; it is not skipped. So ["a",1] is refused
  // by all three readers, while ["a"] passes for list and set and {"a":"b"} passes for the map
  // alone.
  const Case cases[] = {
      {"", false, false, false},
      {"[\"a\"", false, false, false},
      {"not json", false, false, false},
      {R"({"a":"b"})", false, false, true},
      {R"(["a"])", true, true, false},
      {R"(["a",1])", false, false, false},
      {R"(["a",null])", false, false, false},
      {R"({"a":1})", false, false, false},
      {R"({"a":null})", false, false, false},
      {"\"a\"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stringListConverter.fromSql(c.text).has_value(), c.list) << c.text;
    EXPECT_EQ(stringSetConverter.fromSql(c.text).has_value(), c.set) << c.text;
    EXPECT_EQ(stringMapConverter.fromSql(c.text).has_value(), c.map) << c.text;
  }
  EXPECT_EQ(stringListConverter.fromSql("[1]").error().Kind(), ui::ErrorKind::kFormat);
  // Excessive nesting has to end as an ordinary error from each reader.
  const std::string deep = ui::testing::DocumentNestedTooDeeply();
  EXPECT_FALSE(stringListConverter.fromSql(deep));
  EXPECT_FALSE(stringSetConverter.fromSql(deep));
  EXPECT_FALSE(stringMapConverter.fromSql(deep));
}

TEST(SqlConvertersTest, SubscriptionInfo) {
  EXPECT_EQ(subscriptionInfoConverter.toSql(std::nullopt), std::nullopt);
  EXPECT_EQ(subscriptionInfoConverter.fromSql(std::nullopt).value(), std::nullopt);
  SubscriptionInfo info{1, 2, 1000, 1700000000};
  auto text = subscriptionInfoConverter.toSql(info);
  ASSERT_TRUE(text);
  EXPECT_EQ(subscriptionInfoConverter.fromSql(text).value(), info);
  // Valid JSON of the wrong shape and text cut off in the middle both fail, unlike the absent
  // value above, which reads as a success.
  EXPECT_FALSE(subscriptionInfoConverter.fromSql(std::string("[1]")).has_value());
  EXPECT_FALSE(subscriptionInfoConverter.fromSql(std::string("{")).has_value());
}

TEST(SqlConvertersTest, RuleActionAndScene) {
  for (RuleAction a : Values<RuleAction>()) {
    EXPECT_EQ(ruleActionConverter.fromSql(ruleActionConverter.toSql(a)), a) << Name(a);
  }
  EXPECT_EQ(ruleActionConverter.toSql(RuleAction::DOMAIN_SUFFIX), "DOMAIN_SUFFIX");
  // The keyword spelling older versions stored.
  EXPECT_EQ(ruleActionConverter.fromSql("DOMAIN-SUFFIX"), RuleAction::DOMAIN_SUFFIX);

  EXPECT_EQ(ruleSceneConverter.toSql(std::nullopt), std::nullopt);
  EXPECT_EQ(ruleSceneConverter.fromSql(std::nullopt), std::nullopt);
  for (RuleScene s : Values<RuleScene>()) {
    EXPECT_EQ(ruleSceneConverter.fromSql(ruleSceneConverter.toSql(s)), s) << Name(s);
  }
  EXPECT_EQ(ruleSceneConverter.toSql(RuleScene::disabled), "disabled");
  // An unknown scene name reads as no scene, not as an error, so after reading it cannot be told
  // apart from an absent column.
  EXPECT_EQ(ruleSceneConverter.fromSql(std::string("nonsense")), std::nullopt);
}

}  // namespace
}  // namespace zelk::app
