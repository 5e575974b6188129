/*
 * Tests the seeded hash Comparable and the seeds MakeSeed hands out. CheckSeeding draws two seeds
 * and compares three keys, so one helper covers integers, text, addresses, pairs and a plain
 * struct. The remaining tests look at part boundaries inside a composite key and at how evenly
 * similar keys fall into buckets. The inequality checks rest on collisions being very unlikely,
 * not impossible, because the seeds are drawn anew for each test.
 */
#include "kernel/common/maphash/maphash.h"

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::maphash {
namespace {

namespace ip = boost::asio::ip;

TEST(MaphashTest, SeedsAreNeverZeroAndVary) {
  std::set<Seed> seen;
  for (int i = 0; i < 1000; ++i) {
    const Seed s = MakeSeed();
    // A zero seed ends the test at once, while a repeat only shows up in the set size after the
    // loop.
    ASSERT_NE(s, 0u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Equal keys hash alike under one seed; another seed gives another hash.
template <class K>
void CheckSeeding(const K& a, const K& equal_a, const K& other) {
  const Seed s1 = MakeSeed(), s2 = MakeSeed();
  EXPECT_EQ(Comparable(s1, a), Comparable(s1, equal_a));
  EXPECT_NE(Comparable(s1, a), Comparable(s2, a));
  EXPECT_NE(Comparable(s1, a), Comparable(s1, other));
}

TEST(MaphashTest, KeyKinds) {
  std::string text = "example.com";
  std::string stored_apart(text.begin(), text.end());
  // Two separate buffers with the same characters show that the hash reads the text and not its
  // address.
  ASSERT_NE(text.data(), stored_apart.data());
  CheckSeeding(text, stored_apart, std::string("example.org"));
  CheckSeeding(std::string_view(text), std::string_view(stored_apart), std::string_view("x"));
  CheckSeeding(uint16_t{53}, uint16_t{53}, uint16_t{54});
  // The third value differs from the first in its lowest bit only.
  CheckSeeding(uint32_t{0xdeadbeef}, uint32_t{0xdeadbeef}, uint32_t{0xdeadbeee});
  CheckSeeding(ip::make_address("192.0.2.1"), ip::make_address("192.0.2.1"), ip::make_address("192.0.2.2"));
  CheckSeeding(ip::make_address("fe80::1%3"), ip::make_address("fe80::1%3"),
               ip::make_address("fe80::1%4"));  // the zone is part of the key
  CheckSeeding(std::pair(ip::make_address("::1"), uint16_t{443}), std::pair(ip::make_address("::1"), uint16_t{443}),
               std::pair(ip::make_address("::1"), uint16_t{444}));
  struct Plain {
    uint32_t a;
    uint32_t b;
  };
  // The same two words in swapped order must differ, which a plain sum or xor of the fields would
  // not achieve.
  CheckSeeding(Plain{1, 2}, Plain{1, 2}, Plain{2, 1});
  // Long texts go through the block loop.
  CheckSeeding(std::string(1000, 'a'), std::string(1000, 'a'), std::string(999, 'a') + "b");
}

TEST(MaphashTest, PartsKeepTheirBoundaries) {
  const Seed s = MakeSeed();
  // Both pairs concatenate to "abc", so only a hash that takes in where the first part ends can
  // tell them apart.
  EXPECT_NE(Comparable(s, std::pair(std::string("ab"), std::string("c"))),
            Comparable(s, std::pair(std::string("a"), std::string("bc"))));
  EXPECT_NE(Comparable(s, std::string("")), Comparable(s, std::string(1, '\0')));
}

TEST(MaphashTest, NearbyKeysSpreadOverBuckets) {
  const Seed s = MakeSeed();
  constexpr int kKeys = 64 * 1024;
  constexpr int kBuckets = 64;
  struct Source {
    const char* name;
    std::function<uint64_t(int)> hash;
  };
  // Within a source the keys are distinct for distinct i, which the distinct count below relies
  // on. In "len" the run of x varies from 0 to 39 characters, but the number after it still sets
  // each key apart.
  const std::vector<Source> sources = {
      {"u32", [&](int i) { return Comparable(s, static_cast<uint32_t>(i)); }},
      {"text", [&](int i) { return Comparable(s, "host-" + std::to_string(i)); }},
      {"len", [&](int i) { return Comparable(s, std::string(static_cast<size_t>(i % 40), 'x') + std::to_string(i)); }},
  };
  for (const auto& src : sources) {
    SCOPED_TRACE(src.name);
    std::array<int, kBuckets> low{}, high{};
    std::unordered_set<uint64_t> distinct;
    for (int i = 0; i < kKeys; ++i) {
      const uint64_t h = src.hash(i);
      distinct.insert(h);
      // The remainder by 64 takes the lowest six bits and the shift by 58 the highest six, so weak
      // mixing at either end of the word shows up.
      ++low[h % kBuckets];
      ++high[h >> 58];
    }
    // For 65536 keys in a 64-bit space the chance of a single collision is about 1 in 2^33.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kKeys));
    // The standard deviation of a bucket is about 32, so both bounds lie roughly seven deviations
    // from the mean.
    for (int b = 0; b < kBuckets; ++b) {
      // 1024 expected per bucket; a fair hash stays well inside these bounds.
      EXPECT_GT(low[b], 800) << b;
      EXPECT_LT(low[b], 1250) << b;
      EXPECT_GT(high[b], 800) << b;
      EXPECT_LT(high[b], 1250) << b;
    }
  }
}

}  // namespace
}  // namespace zelk::maphash
