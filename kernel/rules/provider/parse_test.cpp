/*
 * Feeds literal rule-set content through RulesParse and RulesParseInline into a DomainStrategy,
 * then checks the entry count and which hosts match. The strategy is shared: the parser fills it
 * through one handle while the test inspects it through its own. Most tests go through
 * ParseDomains, which expects success; the tests of failures call RulesParse directly and read the
 * error message.
 */
#include "kernel/rules/provider/parse.h"

#include <gtest/gtest.h>

#include "kernel/rules/provider/domain_strategy.h"
#include "kernel/rules/provider/test_support.h"

namespace zelk::rules::provider {
namespace {

using cp::RuleFormat;
using testing::LogRecorder;
using testing::MatchHost;

// A failed parse is recorded with its message but does not stop the test, so the caller still gets
// a non-null strategy to inspect.
std::shared_ptr<DomainStrategy> ParseDomains(std::string_view content, RuleFormat format) {
  auto s = std::make_shared<DomainStrategy>();
  auto r = RulesParse(content, s, format);
  EXPECT_TRUE(r) << r.error().Message();
  return s;
}

TEST(RulesParse, TextSkipsCommentsAndTrims) {
  auto s = ParseDomains("# comment\n// comment\n\n   +.a.test  \n", RuleFormat::TextRule);
  // One `+.` entry counts once yet covers both a.test and its subdomains. The match respects label
  // borders, hence xa.test misses.
  EXPECT_EQ(s->Count(), 1);
  EXPECT_TRUE(MatchHost(*s, "a.test"));
  EXPECT_TRUE(MatchHost(*s, "x.a.test"));
  EXPECT_TRUE(MatchHost(*s, "X.A.Test"));
  EXPECT_FALSE(MatchHost(*s, "b.test"));
  EXPECT_FALSE(MatchHost(*s, "xa.test"));
}

TEST(RulesParse, BadDomainsAreSkippedWithWarnings) {
  LogRecorder logs;
  auto s = ParseDomains("a.test/path\nb.test.\nc.test", RuleFormat::TextRule);
  EXPECT_EQ(s->Count(), 1);
  EXPECT_TRUE(MatchHost(*s, "c.test"));
  EXPECT_FALSE(MatchHost(*s, "a.test"));
  EXPECT_FALSE(MatchHost(*s, "b.test"));
  EXPECT_EQ(logs.WaitWarning("slash"),
            "skip invalid domain from rule provider: invalid domain \"a.test/path\": slash is not "
            "allowed");
  EXPECT_NE(logs.WaitWarning("b.test."), "");
}

TEST(RulesParse, YamlAfterOtherKeysAndComments) {
  // The `name: x` line yields no list when probed and is dropped; `payload:` becomes the header.
  // The three items then cover the plain, single-quoted and double-quoted shortcuts.
  auto s = ParseDomains("# a rule set\nname: x\npayload:\n  - a.test\n  - '+.b.test'\n  - \"c.test\"\n",
                        RuleFormat::YamlRule);
  EXPECT_EQ(s->Count(), 3);
  for (const char* host : {"a.test", "b.test", "y.b.test", "c.test"}) {
    EXPECT_TRUE(MatchHost(*s, host)) << host;
  }
  EXPECT_FALSE(MatchHost(*s, "y.a.test"));
  EXPECT_FALSE(MatchHost(*s, "d.test"));
}

TEST(RulesParse, YamlItemsWithEscapesAndCommentsReadAsTheDecoderReadsThem) {
  // The backslash, the trailing comment, the doubled quote and `null` each send their line to the
  // YAML decoder; the extra spaces before f.test do not. `null` and the empty string add nothing,
  // so six items give a count of 4.
  auto s = ParseDomains(
      "payload:\n  - \"d\\u002etest\"\n  - e.test # note\n  -   f.test\n  - 'g''h.test'\n"
      "  - null\n  - \"\"\n",
      RuleFormat::YamlRule);
  EXPECT_EQ(s->Count(), 4);
  for (const char* host : {"d.test", "e.test", "f.test", "g'h.test"}) {
    EXPECT_TRUE(MatchHost(*s, host)) << host;
  }
  EXPECT_FALSE(MatchHost(*s, "null"));
}

TEST(RulesParse, YamlRulesKeyAndUnreadableLines) {
  // The unclosed bracket fails to decode and costs only its own line, because the buffer is cut
  // back to the `rules:` header afterwards. The last item has no line break and is still inserted.
  auto s = ParseDomains("rules:\n  - a.test\n  - [not, text\n  - ''\n  - b.test", RuleFormat::YamlRule);
  EXPECT_EQ(s->Count(), 2);
  EXPECT_TRUE(MatchHost(*s, "b.test"));
}

TEST(RulesParse, YamlWithoutTheKey) {
  auto s = std::make_shared<DomainStrategy>();
  auto r = RulesParse("name: x\nother: y", s, RuleFormat::YamlRule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file must have a `payload` field");

  // The missing key is reported only at a last line without a line break, so the same text ending
  // in one parses to an empty set.
  auto empty = ParseDomains("name: x\nother: y\n", RuleFormat::YamlRule);
  EXPECT_EQ(empty->Count(), 0);
  EXPECT_FALSE(MatchHost(*empty, "x"));
}

TEST(RulesParse, UnknownFormatAndInline) {
  auto s = std::make_shared<DomainStrategy>();
  auto r = RulesParse("a.test\n", s, static_cast<RuleFormat>(7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid format");

  // Inline items are taken as they are: no trimming, no comments.
  RulesParseInline({"a.test", "", "#b.test", " c.test"}, s);
  // Of four items the empty one is skipped and " c.test" keeps its leading space, which leaves
  // two.
  EXPECT_EQ(s->Count(), 2);
  EXPECT_TRUE(MatchHost(*s, "a.test"));
  EXPECT_TRUE(MatchHost(*s, "#b.test"));
  EXPECT_FALSE(MatchHost(*s, "c.test"));
}

TEST(RulesParse, SniffedHostComesFirst) {
  auto s = ParseDomains("a.test\n", RuleFormat::TextRule);
  api::Metadata m;
  m.Host = "b.test";
  m.SniffHost = "a.test";
  EXPECT_TRUE(testing::RunMatch(*s, m));
  m.SniffHost.clear();
  EXPECT_FALSE(testing::RunMatch(*s, m));
}

}  // namespace
}  // namespace zelk::rules::provider
