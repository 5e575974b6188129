/*
 * Runs Match over a table of patterns, subjects and expected answers, printing the pair when one
 * fails.
 */
#include "kernel/component/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace zelk::wildcard {
namespace {

TEST(WildcardTest, MatchTable) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool want;
  };
  // "a**" on "a" passes only if stars left after the subject ends are skipped, while "?" on an
  // empty subject still lacks its byte.
  const Case cases[] = {
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"*b", "aab", true},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"A*", "abc", false},
      {"*.exe", "chrome.exe", true},
      {"a**", "a", true},
      {"?", "", false},
      {"ab", "ab", true},
      {"a*bc", "abcbc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.subject), c.want) << c.pattern << " vs " << c.subject;
  }
}

}  // namespace
}  // namespace zelk::wildcard
