#include "kernel/component/tls/profile.h"

#include <set>

#include <gtest/gtest.h>

namespace zelk::tlsclient {
namespace {

TEST(GetFingerprint, TableNamesResolveToTheirBrowser) {
  struct Case {
    std::string_view name, client, version;
  };
  const Case cases[] = {
      {"chrome", "Chrome", "133"},
      {"firefox", "Firefox", "120"},
      {"safari", "Safari", "16.0"},
      {"ios", "iOS", "14"},
      {"android", "Android", "11"},
      {"edge", "Edge", "85"},
      {"360", "360Browser", "7.5"},
      {"qq", "QQBrowser", "11.1"},
      {"chrome120", "Chrome", "120"},
      {"firefox120", "Firefox", "120"},
      {"safari16", "Safari", "16.0"},
      {"chrome_psk", "Chrome", "100_PSK"},
      {"chrome_psk_shuffle", "Chrome", "106"},
      {"chrome_padding_psk_shuffle", "Chrome", "114_PSK"},
      {"chrome_pq", "Chrome", "115_PQ"},
      {"chrome_pq_psk", "Chrome", "115_PQ_PSK"},
  };
  for (const auto& c : cases) {
    auto [p, found] = GetFingerprint(c.name);
    EXPECT_TRUE(found) << c.name;
    EXPECT_EQ(p.Client, c.client) << c.name;
    EXPECT_EQ(p.Version, c.version) << c.name;
    EXPECT_NE(LayoutOf(p), nullptr) << c.name;
  }
}

TEST(GetFingerprint, EmptyNoneAndUnknownNamesGiveNoProfile) {
  for (std::string_view name : {"", "none", "Chrome", "CHROME", "opera"}) {
    auto [p, found] = GetFingerprint(name);
    EXPECT_FALSE(found) << name;
    EXPECT_TRUE(p.Empty()) << name;
    EXPECT_EQ(LayoutOf(p), nullptr) << name;
  }
}

TEST(GetFingerprint, RandomIsOneOfTheWeightedBrowsersAndStaysFixed) {
  auto [first, found] = GetFingerprint("random");
  ASSERT_TRUE(found);
  const std::set<std::string> allowed = {"Chrome", "Safari", "iOS", "Firefox"};
  EXPECT_TRUE(allowed.contains(first.Client)) << first.Client;
  for (int i = 0; i < 20; ++i) {
    auto [again, f] = GetFingerprint("random");
    EXPECT_EQ(again.Client, first.Client);
    EXPECT_EQ(again.Version, first.Version);
  }
}

TEST(GetFingerprint, RandomizedKeepsOneSeedPerProcess) {
  auto [a, fa] = GetFingerprint("randomized");
  auto [b, fb] = GetFingerprint("randomized");
  ASSERT_TRUE(fa && fb);
  ASSERT_TRUE(a.Seed.has_value());
  EXPECT_EQ(a.Seed, b.Seed);
  ASSERT_TRUE(a.Weights.has_value());
  EXPECT_EQ(a.Weights->TLSVersMaxTLS13, 1.0);
  EXPECT_EQ(a.Weights->FirstKeyShareP256, 0.0);
  auto la = LayoutOf(a), lb = LayoutOf(b);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->extensions, lb->extensions);
  EXPECT_EQ(la->cipher_suites, lb->cipher_suites);
}

// Over many seeds the randomized layout always offers TLS 1.3 with an X25519 key (plain or
// hybrid) first, never P-256, and different seeds give different layouts.
TEST(RandomizedLayout, KeepsItsFixedWeightsOverManySeeds) {
  std::set<std::vector<uint16_t>> orders;
  for (uint64_t seed = 1; seed <= 1000; ++seed) {
    HelloLayout l = RandomizedLayout(seed, DefaultRandomWeights());
    ASSERT_FALSE(l.supported_versions.empty()) << seed;
    size_t first = (!l.key_shares.empty() && l.key_shares[0] == kGrease) ? 1 : 0;
    ASSERT_LT(first, l.key_shares.size()) << seed;
    uint16_t g = l.key_shares[first];
    EXPECT_TRUE(g == group::kX25519 || g == group::kX25519MLKEM768) << seed;
    for (uint16_t e : {ext::kServerName, ext::kKeyShare, ext::kSupportedVersions})
      EXPECT_NE(std::find(l.extensions.begin(), l.extensions.end(), e), l.extensions.end());
    orders.insert(l.extensions);
  }
  EXPECT_GT(orders.size(), 500u);
  EXPECT_EQ(RandomizedLayout(42, DefaultRandomWeights()).extensions,
            RandomizedLayout(42, DefaultRandomWeights()).extensions);
}

}  // namespace
}  // namespace zelk::tlsclient
