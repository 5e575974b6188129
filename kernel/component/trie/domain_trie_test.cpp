/*
 * Exercises DomainTrie through Insert, Search, Foreach and NewDomainSet. The parameterised cases
 * run the same lookups on the tree as loaded and after Optimize, since compaction may change how
 * children are held but not what is found. Find and Entries reduce a trie to values that compare
 * easily.
 */
#include "kernel/component/trie/domain_trie.h"

#include <gtest/gtest.h>

#include <set>

namespace zelk::trie {
namespace {

// 0 stands for no entry, so the tests store only nonzero values.
int Find(const DomainTrie<int>& t, std::string_view name) {
  const Node<int>* n = t.Search(name);
  return n ? n->Data() : 0;
}

// A multiset, so that an entry reported twice would show up as a difference.
std::multiset<std::string> Entries(const DomainTrie<int>& t) {
  std::multiset<std::string> out;
  t.Foreach([&](const std::string& domain, const int&) {
    out.insert(domain);
    return true;
  });
  return out;
}

class DomainTrieTest : public ::testing::TestWithParam<bool> {};

// Worked cases, before and after compaction.
TEST_P(DomainTrieTest, MostSpecificFirst) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("example.com", 1));
  ASSERT_TRUE(t.Insert("*.example.com", 2));
  ASSERT_TRUE(t.Insert("+.example.net", 3));
  ASSERT_TRUE(t.Insert(".example.org", 4));
  if (GetParam()) t.Optimize();
  struct Case {
    const char* name;
    int want;
  };
  // For a.b.example.com the star node takes b but has no child for a, and example has no dot
  // wildcard under com, so nothing is found. Under net the plus pattern was stored twice, at
  // example.net itself and at its dot wildcard.
  const Case cases[] = {
      {"example.com", 1},     {"a.example.com", 2}, {"A.Example.COM", 2},
      {"a.b.example.com", 0}, {"example.net", 3},   {"a.b.example.net", 3},
      {"example.org", 0},     {"a.example.org", 4}, {"a.b.example.org", 4},
      {".example.com", 0},    {"example.com.", 0},  {"a..example.com", 0},
      {" a.example.com", 0},  {"com", 0},           {"other.io", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(t, c.name), c.want) << c.name;
}

TEST_P(DomainTrieTest, StarBeforePlusAndFallbackToUpperWildcards) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("*.example.com", 2));
  ASSERT_TRUE(t.Insert("+.example.com", 5));
  ASSERT_TRUE(t.Insert("deep.x.example.com", 6));
  if (GetParam()) t.Optimize();
  EXPECT_EQ(Find(t, "a.example.com"), 2);
  EXPECT_EQ(Find(t, "example.com"), 5);
  EXPECT_EQ(Find(t, "a.b.example.com"), 5);
  // x.example.com exists as a path without an entry: "*" answers.
  EXPECT_EQ(Find(t, "x.example.com"), 2);
  // The exact node x only leads on to deep, and the star node has no children, so the search falls
  // back to the dot wildcard under example.
  EXPECT_EQ(Find(t, "y.x.example.com"), 5);
  EXPECT_EQ(Find(t, "deep.x.example.com"), 6);
}

TEST_P(DomainTrieTest, StarInsideAndAlone) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("a.*.example.com", 7));
  ASSERT_TRUE(t.Insert("*", 8));
  if (GetParam()) t.Optimize();
  EXPECT_EQ(Find(t, "a.b.example.com"), 7);
  // The inner star takes the second b, but below it only a exists. The lone star at the root then
  // takes com and has nothing below it either.
  EXPECT_EQ(Find(t, "b.b.example.com"), 0);
  EXPECT_EQ(Find(t, "localhost"), 8);
  EXPECT_EQ(Find(t, "two.labels"), 0);
}

// Bool() yields false and true, so each TEST_P runs twice under the Compacted/ prefix, while the
// TEST cases below keep the plain suite name.
INSTANTIATE_TEST_SUITE_P(Compacted, DomainTrieTest, ::testing::Bool());

TEST(DomainTrieTest, InsertRefusesInvalidAndKeepsLastValue) {
  DomainTrie<int> t;
  EXPECT_TRUE(t.IsEmpty());
  auto bad = t.Insert("a+.example.com", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsInvalidDomain(bad.error()));
  // Validation runs before any node is made, so a refused pattern leaves no partial path behind.
  EXPECT_TRUE(t.IsEmpty());
  ASSERT_TRUE(t.Insert("Example.com", 1));
  ASSERT_TRUE(t.Insert("example.COM", 2));
  EXPECT_FALSE(t.IsEmpty());
  EXPECT_EQ(Find(t, "example.com"), 2);
  EXPECT_EQ(Entries(t), (std::multiset<std::string>{"example.com"}));
}

TEST(DomainTrieTest, ForeachReportsPatternsInLowerCase) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("+.Example.NET", 1));
  ASSERT_TRUE(t.Insert(".example.org", 2));
  ASSERT_TRUE(t.Insert("*.a.com", 3));
  ASSERT_TRUE(t.Insert("com", 4));
  ASSERT_TRUE(t.Insert("b.com", 5));
  // A leading dot comes back as a plus. Inserting such a listing again would therefore also store
  // the bare example.org.
  const std::multiset<std::string> want{"example.net", "+.example.net", "+.example.org", "*.a.com", "com", "b.com"};
  EXPECT_EQ(Entries(t), want);
  t.Optimize();
  EXPECT_EQ(Entries(t), want);
}

TEST(DomainTrieTest, ForeachStopsWhenAsked) {
  DomainTrie<int> t;
  for (const char* p : {"a.com", "b.com", "c.net", "d.org", "x.y.z"}) ASSERT_TRUE(t.Insert(p, 1));
  int calls = 0;
  t.Foreach([&](const std::string&, const int&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(DomainTrieTest, NewDomainSetHoldsTheSameEntries) {
  DomainTrie<int> empty;
  EXPECT_EQ(empty.NewDomainSet(), nullptr);
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("+.example.net", 1));
  ASSERT_TRUE(t.Insert("*.example.com", 2));
  ASSERT_TRUE(t.Insert("exact.org", 3));
  auto set = t.NewDomainSet();
  ASSERT_NE(set, nullptr);
  for (const char* yes : {"example.net", "a.b.example.net", "a.example.com", "exact.org"}) {
    EXPECT_TRUE(set->Has(yes)) << yes;
  }
  for (const char* no : {"example.com", "a.b.example.com", "a.exact.org", "net"}) {
    EXPECT_FALSE(set->Has(no)) << no;
  }
}

// A value type has to be default constructible for nodes without an entry, and copyable because
// Insert stores a plus pattern's value twice.
struct Moveable {
  std::string text;
};

TEST(DomainTrieTest, GenericOverValueType) {
  auto t = New<Moveable>();
  ASSERT_TRUE(t.Insert("a.example.com", Moveable{"value"}));
  t.Optimize();
  ASSERT_NE(t.Search("A.example.com"), nullptr);
  EXPECT_EQ(t.Search("a.example.com")->Data().text, "value");
}

}  // namespace
}  // namespace zelk::trie
