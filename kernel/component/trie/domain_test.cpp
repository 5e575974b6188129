/*
 * Pins what the domain validator refuses, with the exact message for each case, and how it splits
 * and lower-cases what it accepts. Refusals must also be recognised by IsInvalidDomain, which has
 * to tell them from unrelated errors.
 */
#include "kernel/component/trie/domain.h"

#include <gtest/gtest.h>

namespace zelk::trie {
namespace {

TEST(ValidAndSplitDomainTest, Errors) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  // Label numbers in the messages count from 1 at the left, so in a..b the empty one is label 2.
  // The literals with \x80 are split in two because a hex escape would otherwise swallow the e of
  // example as another digit. A tab is expected in escaped form inside the quoted name.
  const Case cases[] = {
      {"", "invalid domain \"\": domain is empty"},
      {"example.com.", "invalid domain \"example.com.\": trailing dot is not allowed"},
      {" example.com", "invalid domain \" example.com\": leading whitespace is not allowed"},
      {"\xe3\x80\x80"
       "example.com",
       "invalid domain \"\xe3\x80\x80"
       "example.com\": leading whitespace is not allowed"},
      {"example.com\t", "invalid domain \"example.com\\t\": trailing whitespace is not allowed"},
      {"a..b", "invalid domain \"a..b\": label 2 is empty"},
      {"+", "invalid domain \"+\": \"+\" wildcard must be followed by another label"},
      {"a+.example.com", "invalid domain \"a+.example.com\": \"+\" wildcard must occupy the entire label 1"},
      {"a.+.example.com", "invalid domain \"a.+.example.com\": \"+\" wildcard is only allowed in the first label"},
      {"a*.example.com", "invalid domain \"a*.example.com\": \"*\" wildcard must occupy the entire label 1"},
      {"a.b*", "invalid domain \"a.b*\": \"*\" wildcard must occupy the entire label 2"},
  };
  for (const auto& c : cases) {
    auto r = ValidAndSplitDomain(c.pattern);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(IsInvalidDomain(r.error()));
  }
  EXPECT_FALSE(IsInvalidDomain(Error("other")));
}

TEST(ValidAndSplitDomainTest, AcceptedPatterns) {
  using L = std::vector<std::string>;
  EXPECT_EQ(*ValidAndSplitDomain("A.Example.COM"), (L{"a", "example", "com"}));
  // A leading dot is kept as an empty first label, which DomainTrie uses as its dot wildcard; in
  // any later position an empty label is an error.
  EXPECT_EQ(*ValidAndSplitDomain(".example.com"), (L{"", "example", "com"}));
  EXPECT_EQ(*ValidAndSplitDomain("+.example.com"), (L{"+", "example", "com"}));
  EXPECT_EQ(*ValidAndSplitDomain("a.*.example.com"), (L{"a", "*", "example", "com"}));
  EXPECT_EQ(*ValidAndSplitDomain("*"), (L{"*"}));
  EXPECT_EQ(*ValidAndSplitDomain("a b.com"), (L{"a b", "com"}));  // inner white space is kept
  // Full Unicode lower-casing: Ä -> ä, Ω -> ω.
  EXPECT_EQ(*ValidAndSplitDomain("\xc3\x84.\xce\xa9"), (L{"\xc3\xa4", "\xcf\x89"}));
}

}  // namespace
}  // namespace zelk::trie
