/*
 * Checks the domain set through its lookups, its pattern listing and its byte format. BuildOf
 * feeds patterns to a builder, while Bin and Patterns turn the resulting set into plain values, so
 * two sets can be compared by their bytes. Hand-computed bytes come first, then wildcard cases and
 * refused input, and at the end random patterns are checked against a std::set model.
 */
#include "kernel/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include "kernel/component/trie/domain.h"

#include <random>
#include <set>

namespace zelk::trie {
namespace {

DomainSetPtr BuildOf(std::initializer_list<const char*> patterns) {
  DomainSetBuilder b;
  for (const char* p : patterns) EXPECT_TRUE(b.Insert(p)) << p;
  return b.Build();
}

std::string Bin(const DomainSet& set) {
  std::string out;
  StringSink sink(out);
  EXPECT_TRUE(set.WriteBin(sink));
  return out;
}

std::vector<std::string> Patterns(const DomainSet& set) {
  std::vector<std::string> out;
  set.Foreach([&](const std::string& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

TEST(DomainSetTest, WorkedExampleByteForByte) {
  auto set = BuildOf({"a.b", "*.b"});
  ASSERT_NE(set, nullptr);
  // Keys are stored reversed, b.a and b.*, so the nodes in breadth-first order are 0 root, 1 b, 2
  // dot, 3 star, 4 a. Nodes 3 and 4 end a key, and bits 3 and 4 make 0x18. The second bitmap has a
  // 0 per child and a 1 closing each node: 01 01 001 1 1 from bit 0 up, so bits 1, 3, 6, 7 and 8
  // make 0x1ca. The explicit length is needed because the literal holds NUL bytes.
  const std::string want(
      "\x01"
      "\x00\x00\x00\x00\x00\x00\x00\x01"
      "\x00\x00\x00\x00\x00\x00\x00\x18"
      "\x00\x00\x00\x00\x00\x00\x00\x01"
      "\x00\x00\x00\x00\x00\x00\x01\xca"
      "\x00\x00\x00\x00\x00\x00\x00\x04"
      "b.*a",
      45);
  EXPECT_EQ(Bin(*set), want);
  for (const char* yes : {"a.b", "x.b", "A.B"}) EXPECT_TRUE(set->Has(yes)) << yes;
  for (const char* no : {"b", "x.y.b", "", "a.c"}) EXPECT_FALSE(set->Has(no)) << no;

  const std::string withTail = want + "tail";
  // The reader must take exactly its 45 bytes and leave the rest of the source unread.
  MemorySource source(withTail);
  auto read = ReadDomainSetBin(source);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(Bin(**read), want);
  EXPECT_TRUE((*read)->Has("x.b"));
  EXPECT_FALSE((*read)->Has("x.y.b"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(source.Rest().data()), source.Rest().size()), "tail");
}

TEST(DomainSetTest, PlusAndDotWildcards) {
  auto plus = BuildOf({"+.example.com"});
  for (const char* yes : {"example.com", "a.b.example.com", "A.Example.Com"}) {
    EXPECT_TRUE(plus->Has(yes)) << yes;
  }
  EXPECT_FALSE(plus->Has("xexample.com"));
  EXPECT_FALSE(plus->Has("com"));
  EXPECT_EQ(Patterns(*plus), (std::vector<std::string>{"example.com", "+.example.com"}));

  auto dot = BuildOf({".example.com"});
  EXPECT_FALSE(dot->Has("example.com"));
  EXPECT_TRUE(dot->Has("a.example.com"));
  EXPECT_TRUE(dot->Has("a.b.example.com"));
}

TEST(DomainSetTest, StarNotedOnTheWayIsNotTriedAtTheEnd) {
  // Read from the end, xa.com is moc.ax, so the name a.com runs out inside that key, and the
  // expected answer is false even with *.com present. The name b.com leaves the key at its first
  // letter and gets the star.
  auto set = BuildOf({"*.com", "xa.com"});
  EXPECT_TRUE(set->Has("b.com"));
  EXPECT_TRUE(set->Has("xa.com"));
  EXPECT_FALSE(set->Has("a.com"));
}

TEST(DomainSetTest, StarInTheMiddleBacktracksToTheDot) {
  auto set = BuildOf({"a.*.example.com", "www.example.com"});
  EXPECT_TRUE(set->Has("a.b.example.com"));
  EXPECT_TRUE(set->Has("a.www.example.com"));
  EXPECT_FALSE(set->Has("b.b.example.com"));
  EXPECT_FALSE(set->Has("b.example.com"));
  EXPECT_TRUE(set->Has("www.example.com"));
}

TEST(DomainSetTest, DuplicatesAndEmptyBuilders) {
  EXPECT_EQ(Bin(*BuildOf({"a.example.com", "a.example.com"})), Bin(*BuildOf({"a.example.com"})));
  DomainSetBuilder b;
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Build(), nullptr);
  EXPECT_FALSE(Has(nullptr, "example.com"));
  ASSERT_TRUE(b.Insert("x.com"));
  EXPECT_FALSE(b.IsEmpty());
  b.Reset();
  EXPECT_EQ(b.Build(), nullptr);
  ASSERT_TRUE(b.Insert("x.com"));
  // A successful Build leaves the builder empty, and the refused Insert below must not change
  // that.
  ASSERT_NE(b.Build(), nullptr);
  EXPECT_TRUE(b.IsEmpty());
  auto bad = b.Insert("a..com");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsInvalidDomain(bad.error()));
  EXPECT_TRUE(b.IsEmpty());
}

TEST(DomainSetTest, NonAsciiNamesAreLoweredTheUnicodeWay) {
  auto set = BuildOf({"\xc3\xa4.example.com"});   // ä
  EXPECT_TRUE(set->Has("\xc3\x84.example.com"));  // Ä
  EXPECT_TRUE(set->Has("\xc3\xa4.EXAMPLE.com"));
  EXPECT_FALSE(set->Has("a.example.com"));
  EXPECT_EQ(Patterns(*set), (std::vector<std::string>{"\xc3\xa4.example.com"}));
}

TEST(DomainSetTest, ReaderRejections) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  const std::string one("\x00\x00\x00\x00\x00\x00\x00\x01", 8);
  const std::string zero(8, '\0');
  // The messages separate a source that ends between fields (EOF) from one that ends inside a
  // field (unexpected EOF). In the last row 0x0b is 1101 from bit 0 up: nodes 0 and 1 close
  // without children, then node 2 has one child. Being the first 0 in the bitmap, that child gets
  // number 1.
  const Case cases[] = {
      {"", "EOF"},
      {"\x02", "version is invalid"},
      {"\x01", "EOF"},
      {"\x01" + zero, "length is invalid"},
      {"\x01" + std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), "length is invalid"},
      {"\x01" + one + std::string(2, '\0'), "unexpected EOF"},
      {"\x01" + one + std::string(8, '\x18') + one + std::string("\0\0\0\0\0\0\x01\xca", 8) + zero,
       "length is invalid"},
      // A huge count on a short source fails on the read, not on an allocation.
      {"\x01" + std::string("\x0f\xff\xff\xff\xff\xff\xff\xff", 8) + "abc", "unexpected EOF"},
      // Node 2's only label leads back up to node 1.
      {"\x01" + one + zero + one + std::string("\0\0\0\0\0\0\0\x0b", 8) + one + "a", "domain set is malformed"},
  };
  for (const auto& c : cases) {
    MemorySource source(c.bytes);
    auto r = ReadDomainSetBin(source);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// A random mix of patterns agrees with a model built from the same patterns.
TEST(DomainSetTest, AgreesWithModelOnRandomPatterns) {
  // The fixed seed and plain modulo give the same patterns and names on every run.
  std::mt19937 rng(7);
  const char* labels[] = {"a", "b", "ab", "com", "x-y", "1"};
  auto label = [&] { return std::string(labels[rng() % 6]); };
  std::vector<std::string> patterns;
  DomainSetBuilder b;
  for (int i = 0; i < 200; ++i) {
    std::string p;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) p += (k ? "." : "") + label();
    switch (rng() % 4) {
      case 0:
        p = "+." + p;
        break;
      case 1:
        p = "*." + p;
        break;
      default:
        break;
    }
    patterns.push_back(p);
    ASSERT_TRUE(b.Insert(p));
  }
  auto set = b.Build();
  std::set<std::string> model(patterns.begin(), patterns.end());
  // Grows the tail from the last label to the left. For x.a.com it tests +.com, then +.a.com and
  // *.a.com, then +.x.a.com. The star is tried only at k == 1, where exactly one label stands
  // before the tail, while the plus also covers the tail itself.
  auto modelHas = [&](const std::string& name) {
    if (model.count(name)) return true;
    std::vector<std::string> parts;
    for (size_t s = 0;;) {
      size_t d = name.find('.', s);
      parts.push_back(name.substr(s, d == std::string::npos ? d : d - s));
      if (d == std::string::npos) break;
      s = d + 1;
    }
    std::string tail;
    for (size_t k = parts.size(); k-- > 0;) {
      tail = parts[k] + (tail.empty() ? "" : "." + tail);
      if (model.count("+." + tail)) return true;
      if (k == 1 && model.count("*." + tail)) return true;
    }
    return false;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string name;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) name += (k ? "." : "") + label();
    EXPECT_EQ(set->Has(name), modelHas(name)) << name;
  }
}

}  // namespace
}  // namespace zelk::trie
