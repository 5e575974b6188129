/*
 * Checks how host entries become probe URLs and canonical bases for both panel kinds, and how a
 * source is chosen among validated and fetched ones.
 */
#include "app/remoteconfig/host_urls.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

// Only the type is given, which is enough for these functions. The result is dereferenced
// unchecked, so the object has to be one that fromJson accepts.
RemoteConfig Kind(const char* type) { return *RemoteConfig::fromJson({{"type", type}}); }

TEST(HostUrls, RootsTestUrlsAndCanonicalForms) {
  auto v2 = Kind("v2board");
  auto pp = Kind("davive");
  struct Case {
    const RemoteConfig& config;
    const char* entry;
    const char* test;
    const char* canonical;
  } cases[] = {
      {v2, "api.example", "https://api.example/api/v1/guest/comm/config", "https://api.example/api/v1"},
      {v2, " http://api.example/// ", "http://api.example/api/v1/guest/comm/config", "http://api.example/api/v1"},
      {v2, "https://api.example/custom/v2/", "https://api.example/custom/v2/guest/comm/config",
       "https://api.example/custom/v2"},
      {v2, "api.example/sub", "api.example/sub/guest/comm/config", "api.example/sub"},
      {pp, "p.example", "https://p.example/v1/common/site/config", "https://p.example/v1/"},
      {pp, "https://p.example/api/v1/", "https://p.example/api/v1/common/site/config", "https://p.example/api/v1/"},
  };
  for (const auto& c : cases) {
    // One root feeds both checks. A v2board base ends without a slash and a ppanel base with one,
    // but the probe URL has a single slash at the joint in both cases.
    std::string root = apiRootForHostEntry(c.entry, c.config);
    EXPECT_EQ(preferredTestUrlForApiRoot(root, c.config), c.test) << c.entry;
    EXPECT_EQ(canonicalHostEntry(c.entry, c.config), c.canonical) << c.entry;
  }
  EXPECT_TRUE(hostEntryHasPath("a.example/x"));
  EXPECT_FALSE(hostEntryHasPath("https://a.example"));
  EXPECT_TRUE(hostEntryHasPath("https://a.example/"));
  EXPECT_EQ(httpsOrigin("http://a"), "http://a");
}

TEST(HostUrls, PrefersValidatedSourcesThenFetchedOnes) {
  // Source 1 wins although source 0 was fetched: a validated source goes before a merely fetched
  // one, whatever their indexes.
  EXPECT_EQ(preferredOssSourceIndex({3, 1}, {0}), 1u);
  EXPECT_EQ(preferredOssSourceIndex({}, {2, 4}), 2u);
  EXPECT_EQ(preferredOssSourceIndex({}, {}), std::nullopt);
}

}  // namespace
}  // namespace zelk::app
