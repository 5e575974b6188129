/*
 * Probes the single matchers, the automaton, the two hashes and the perfect-hash group, mostly
 * from tables of texts and expected results. Near misses sit beside the hits, such as ba.test next
 * to b.a.test for the domain a.test, so a matcher that ignores label borders fails. The automaton
 * and the group are filled, built once and only then probed, which is the order both need.
 */
#include "kernel/component/geodata/strmatcher/matchers.h"

#include <vector>

#include <gtest/gtest.h>

#include "kernel/component/geodata/strmatcher/ac_automaton.h"
#include "kernel/component/geodata/strmatcher/mph_matcher.h"

namespace zelk::geodata::strmatcher {
namespace {

struct Case {
  Type type;
  const char* pattern;
  const char* text;
  bool match;
};

TEST(Matcher, EachKind) {
  // The rows with capital letters pin that these matchers compare case exactly, unlike the
  // automaton below.
  const std::vector<Case> cases = {
      {Type::Full, "a.test", "a.test", true},
      {Type::Full, "a.test", "b.a.test", false},
      {Type::Full, "a.test", "A.test", false},
      {Type::Substr, "mail", "smtp.mail.test", true},
      {Type::Substr, "mail", "mai.l", false},
      {Type::Substr, "Mail", "mail.test", false},
      {Type::Domain, "a.test", "a.test", true},
      {Type::Domain, "a.test", "b.a.test", true},
      {Type::Domain, "a.test", "ba.test", false},
      {Type::Domain, "a.test", "a.test.b", false},
      {Type::Regex, "^ad[0-9]+\\.", "ad12.example", true},
      {Type::Regex, "ad[0-9]+", "x.ad7.example", true},  // found anywhere
      {Type::Regex, "^ad[0-9]+$", "ad7.example", false},
      {Type::Regex, "\\bcdn\\b", "a.cdn.test", true},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m.has_value()) << c.pattern;
    EXPECT_EQ((*m)->Match(c.text), c.match) << c.pattern << " " << c.text;
  }
}

TEST(Matcher, Strings) {
  EXPECT_EQ((*New(Type::Full, "a.test"))->String(), "full:a.test");
  EXPECT_EQ((*New(Type::Substr, "ads"))->String(), "keyword:ads");
  EXPECT_EQ((*New(Type::Domain, "a.test"))->String(), "domain:a.test");
  EXPECT_EQ((*New(Type::Regex, "^a+$"))->String(), "regexp:^a+$");
}

TEST(Matcher, RegexThatDoesNotCompile) {
  auto m = New(Type::Regex, "(unclosed");
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().Message().find("missing )"), std::string::npos) << m.error().Message();
  // Look-behind is no RE2 syntax.
  EXPECT_FALSE(New(Type::Regex, "(?<=a)b").has_value());
  // The cast gives New a kind outside the enumeration and so reaches its last return.
  EXPECT_FALSE(New(static_cast<Type>(9), "x").has_value());
}

// badsite.example hits because ads lies inside it. inexact ends in a Full pattern, but the n
// before it leaves the pattern's path, so it has to miss.
TEST(ACAutomaton, KeywordsAndDomains) {
  ACAutomaton ac;
  ac.Add("mail", Type::Substr);
  ac.Add("ads", Type::Substr);
  ac.Add("a.test", Type::Domain);
  ac.Add("exact", Type::Full);
  ac.Build();
  struct Probe {
    const char* text;
    bool match;
  };
  for (const Probe& p : std::vector<Probe>{
           {"mail.a.example", true},
           {"x.MAIL.example", true},  // case folds through the classes
           {"badsite.example", true},
           {"example.com", false},
           {"a.test", true},
           {"b.a.test", true},
           {"ba.test", false},
           {"exact", true},
           {"inexact", false},
           {"ma/l", false},
           {"", false},
       }) {
    EXPECT_EQ(ac.Match(p.text), p.match) << p.text;
  }
  // Bytes without a class of their own count as "a".
  ACAutomaton slash;
  // The slash shares class 0 with a, so this pattern is stored exactly as xay would be; the dot
  // has class 40 of its own.
  slash.Add("x/y", Type::Substr);
  slash.Build();
  EXPECT_TRUE(slash.Match("xay.test"));
  EXPECT_TRUE(slash.Match("x@y.test"));
  EXPECT_TRUE(slash.Match("x\xc3y.test"));  // above the table: also class 0
  EXPECT_FALSE(slash.Match("x.y.test"));
}

// Both ends of the letter, punctuation and digit ranges are probed, so a slip in the offsets 26 or
// 43 shows.
TEST(ACAutomaton, CharClasses) {
  EXPECT_EQ(charClass('a'), 0);
  EXPECT_EQ(charClass('Z'), 25);
  EXPECT_EQ(charClass('!'), 26);
  EXPECT_EQ(charClass('~'), 42);
  EXPECT_EQ(charClass('-'), 39);
  EXPECT_EQ(charClass('.'), 40);
  EXPECT_EQ(charClass('0'), 43);
  EXPECT_EQ(charClass('9'), 52);
  EXPECT_EQ(charClass('/'), 0);
  EXPECT_EQ(charClass(200), 0);
}

TEST(Hashes, RollingHashExtendsByPrepending) {
  EXPECT_EQ(reverseRollingHash(""), 0u);
  EXPECT_EQ(reverseRollingHash("a"), 97u);
  // The last byte goes in first: h = 98, then 98 * PrimeRK + 97.
  EXPECT_EQ(reverseRollingHash("ab"), 98u * PrimeRK + 97u);
  // AddFullOrDomainPattern relies on this step to get the dotted key's hash from the plain one.
  EXPECT_EQ(reverseRollingHash(".a.test"), reverseRollingHash("a.test") * PrimeRK + '.');
}

TEST(Hashes, MemhashCoversEveryLengthClass) {
  // Each length class takes its own branch; equal inputs hash alike, a changed byte or seed
  // moves the hash.
  const std::string text(100, 'q');
  // The sizes sit on both sides of the branch limits 3, 8, 16 and 32. Beyond 32 the tail after the
  // 32-byte blocks varies: 33 and 65 leave one byte, 64 none, 100 four.
  for (size_t n : {0, 1, 2, 3, 4, 7, 8, 9, 16, 17, 31, 32, 33, 64, 65, 100}) {
    const std::string a = text.substr(0, n);
    EXPECT_EQ(memhashFallback(a, 7), memhashFallback(std::string(a), 7)) << n;
    EXPECT_NE(memhashFallback(a, 7), memhashFallback(a, 8)) << n;
    if (n > 0) {
      std::string b = a;
      b[n - 1] = 'r';
      EXPECT_NE(memhashFallback(a, 7), memhashFallback(b, 7)) << n;
    }
  }
  // The empty text with seed 0: h = 0 through the final mix.
  EXPECT_EQ(memhashFallback("", 0), 0u);
  // One byte, worked by hand: h = 1; h ^= 'a' | 'a'<<8 | 'a'<<16; mix; final mix.
  uint64_t h = 1 ^ (0x61u | (0x61u << 8) | (0x61u << 16));
  // The shifts by 31 and 33 form a left rotation by 31, as in mix. h starts as 0x616160: the
  // length 1 XORed with 0x61 in three byte places, because the first, middle and last byte are the
  // same one.
  h = ((h * 0xEA38EC9079F01541ull) << 31 | (h * 0xEA38EC9079F01541ull) >> 33) * 0x2723A30D96DA1399ull;
  h ^= h >> 29;
  h *= 0x83CF8EADF876D2D7ull;
  h ^= h >> 32;
  EXPECT_EQ(memhashFallback("a", 0), h);
}

// Full.Test is stored in lower case and Mail is folded by the automaton's classes, so the
// lower-case probes hit.
TEST(MphMatcherGroup, MatchesEveryKind) {
  MphMatcherGroup g;
  ASSERT_EQ(*g.AddPattern("a.test", Type::Domain), 1u);
  ASSERT_EQ(*g.AddPattern("Full.Test", Type::Full), 1u);
  ASSERT_EQ(*g.AddPattern("Mail", Type::Substr), 1u);
  ASSERT_EQ(*g.AddPattern("^ad[0-9]+\\.", Type::Regex), 1u);
  g.Build();
  struct Probe {
    const char* text;
    bool match;
  };
  for (const Probe& p : std::vector<Probe>{
           {"a.test", true},
           {"b.a.test", true},
           {"c.b.a.test", true},
           {"ba.test", false},
           {"full.test", true},
           {"x.full.test", false},
           {"mail.a.example", true},
           {"ad12.example", true},
           {"add.example", false},
           {"test", false},
           {"", false},
       }) {
    EXPECT_EQ(g.Match(p.text).empty(), !p.match) << p.text;
  }
  EXPECT_FALSE(g.AddPattern("(bad", Type::Regex).has_value());
}

// The placeholder is a real key, so the text empty___ itself matches.
TEST(MphMatcherGroup, EmptyGroupHoldsOnlyItsPlaceholder) {
  MphMatcherGroup g;
  g.Build();
  EXPECT_EQ(g.Rules(), std::vector<std::string>{"empty___"});
  EXPECT_TRUE(g.Match("example.com").empty());
  EXPECT_FALSE(g.Match("empty___").empty());
}

TEST(MphMatcherGroup, EveryKeyOfALargeGroupIsFound) {
  MphMatcherGroup g;
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("host" + std::to_string(i * 7919) + ".example");
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(g.AddPattern(names[i], i % 2 ? Type::Full : Type::Domain).has_value());
  }
  g.Build();
  // Odd i adds one key, even i two, the name and its dotted form: 5000 + 2500 = 7500.
  EXPECT_EQ(g.Rules().size(), names.size() + names.size() / 2);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_FALSE(g.Match(names[i]).empty()) << names[i];
    EXPECT_EQ(g.Match("sub." + names[i]).empty(), i % 2 == 1) << names[i];
    // With x in front the name no longer begins after a dot, so even the Domain entries have to
    // miss.
    EXPECT_TRUE(g.Match("x" + names[i]).empty()) << names[i];
  }
}

}  // namespace
}  // namespace zelk::geodata::strmatcher
