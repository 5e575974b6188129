#include "app/common/json/json_parse.h"

#include <gtest/gtest.h>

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
      {"{\"a\":" + Nested(500'000) + ",\"b\":1}", 512, "JSON nests deeper than 512 levels"},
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

}  // namespace
}  // namespace zelk::ui
