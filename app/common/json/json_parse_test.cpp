#include "app/common/json/json_parse.h"

#include <gtest/gtest.h>

#include "app/common/json/testing.h"

namespace zelk::ui {
namespace {

std::string Nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJsonWithin, ReadsWhatTheParserReadsUpToTheBound) {
  const std::vector<std::string> documents = {
      R"({"b":1,"a":[true,null,"x",-2,3.5,18446744073709551615]})",
      R"("text")",
      "[]",
      Nested(4, R"({"k":{}})"),
      R"({"a":1,"b":[{"c":"x","d":[[],{}]},2],"a":3,"":"empty key"})",  // a repeated key keeps its place
      R"([{"k":"v"},{"k":"w"},["long text that no short-string buffer holds", {"z":null}]])",
      R"({"\u00e9\ud83d\ude00":"\n\"\\","n":-0.0,"e":1e308,"i":-9223372036854775808})",
      " \t\r\n{ } ",
      "7",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    auto parsed = ParseJsonWithin(text, 6);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(*parsed, Json::parse(text));
    EXPECT_EQ(parsed->dump(), Json::parse(text).dump());  // the keys in their order
  }
}

TEST(ParseJsonWithin, RefusesWhatIsNoDocumentOrNestsTooDeeply) {
  struct Case {
    std::string text;
    size_t maxDepth;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 8, "invalid JSON"},
      {"{\"a\":1", 8, "invalid JSON"},
      {"[1] [2]", 8, "invalid JSON"},
      {"\"\xff\"", 8, "invalid JSON"},
      {Nested(9), 8, "JSON nests deeper than 8 levels"},
      {"{\"a\":" + Nested(8) + "}", 8, "JSON nests deeper than 8 levels"},
      {"1", 0, ""},
      {"[]", 0, "JSON nests deeper than 0 levels"},
      // Deeper than a copy or a writer of the value could take on the stack; with a second key
      // after it, the parser copied it as it grew the object.
      {testing::DocumentNestedTooDeeply(), 512, "JSON nests deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = ParseJsonWithin(c.text, c.maxDepth);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed);
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), c.error);
    EXPECT_EQ(parsed.error().Kind(), ErrorKind::kFormat);
  }
  EXPECT_TRUE(ParseJsonWithin(Nested(8), 8));
}

// The form for callers that only tell a document from none: what Json::parse(text, nullptr, false)
// gives, and a discarded value for a document nested too deeply.
TEST(ParseJsonOrDiscarded, GivesTheDocumentOrADiscardedValue) {
  for (const std::string& text : {std::string(R"({"b":[1,{"c":null}],"a":"x"})"), std::string("12"),
                                  std::string("{\"a\":"), std::string("[1] 2"), Nested(kMaxJsonDepth, "7")}) {
    SCOPED_TRACE(text.substr(0, 40));
    Json parsed = ParseJsonOrDiscarded(text);
    Json expected = Json::parse(text, nullptr, false);
    EXPECT_EQ(parsed.is_discarded(), expected.is_discarded());
    if (!expected.is_discarded()) EXPECT_EQ(parsed.dump(), expected.dump());
  }
  EXPECT_TRUE(ParseJsonOrDiscarded(Nested(kMaxJsonDepth + 1)).is_discarded());
  EXPECT_TRUE(ParseJsonOrDiscarded(testing::DocumentNestedTooDeeply()).is_discarded());
}

}  // namespace
}  // namespace zelk::ui
