/*
 * Runs the matcher facade against small database files written to a temporary home directory. The
 * fixture selects a loader that counts reads by path and forwards to the standard one, so tests
 * can tell a cached answer from a fresh load. Settings, caches and counters are shared by the
 * whole process, which is why the fixture sets them before each test and restores or empties
 * settings and caches afterwards. The cases cover code syntax, errors, caching, warnings,
 * settings, verification and concurrent callers.
 */
#include "kernel/component/geodata/geodata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "kernel/common/log/log.h"
#include "kernel/common/runtime/test_log.h"
#include "kernel/component/geodata/router/test_geo_files.h"
#include "kernel/component/geodata/router/test_home.h"
#include "kernel/component/geodata/standard/standard.h"

namespace zelk::geodata {
namespace {

using router::CIDR;
using router::Domain;
using router::Domain_Attribute;
using router::Domain_Type;
using router::GeoIP;
using router::GeoSite;
using router::testing::TempHome;

netio::IPAddr IP(const char* text) { return *netio::ParseIP(text); }

Domain D(Domain_Type type, const char* value, std::vector<const char*> attrs = {}) {
  Domain d{type, value, {}};
  for (const char* a : attrs) d.Attribute.push_back({a, true});
  return d;
}

// The data mixes letter case on purpose: list "CN" is requested as "cn", and attribute "CN" must
// satisfy "@cn". One google entry has no attributes, so a filter must drop it, and
// "geolocation-!cn" has a "!" that is not a negation.
std::string SiteFile() {
  return router::testing::EncodeGeoSiteList({
      GeoSite{"CN", {D(Domain_Type::Domain, "baidu.cn"), D(Domain_Type::Full, "qq.cn")}},
      GeoSite{"google",
              {D(Domain_Type::Domain, "google.test", {"CN"}), D(Domain_Type::Domain, "ads.google.test", {"ads", "cn"}),
               D(Domain_Type::Full, "www.google.org")}},
      GeoSite{"geolocation-!cn", {D(Domain_Type::Domain, "abroad.test")}},
  });
}

std::string IPFile() {
  return router::testing::EncodeGeoIPList({
      GeoIP{"cn", {CIDR{std::string("\x01\x00\x01\x00", 4), 24}}},
      GeoIP{"private", {CIDR{std::string("\x0a\x00\x00\x00", 4), 8}}},
  });
}

// Counts the list loads that reach the file.
std::atomic<int> siteLoads{0}, ipLoads{0};
class CountingLoader final : public LoaderImplementation {
 public:
  Result<std::vector<Domain>> LoadSiteByPath(std::string_view f, std::string_view l) override {
    ++siteLoads;
    return inner_.LoadSiteByPath(f, l);
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::string_view b, std::string_view l) override {
    return inner_.LoadSiteByBytes(b, l);
  }
  Result<std::vector<CIDR>> LoadIPByPath(std::string_view f, std::string_view c) override {
    ++ipLoads;
    return inner_.LoadIPByPath(f, c);
  }
  Result<std::vector<CIDR>> LoadIPByBytes(std::string_view b, std::string_view c) override {
    return inner_.LoadIPByBytes(b, c);
  }

 private:
  standard::standardLoader inner_;
};

using Logs = zelk::testing::LogLines;

class GeodataTest : public ::testing::Test {
 protected:
  GeodataTest() {
    home_.Write("GeoSite.dat", SiteFile());
    home_.Write("GeoIP.dat", IPFile());
    // Must follow the writes above, since resolving looks at the files in the home directory.
    api::Path().GeoSite();  // the resolver remembers the names the loaders open
    api::Path().GeoIP();
    RegisterGeoDataLoader("counting", [] { return std::make_unique<CountingLoader>(); });
    SetLoader("counting");
    SetSiteMatcher("succinct");
    // Matchers left by an earlier test would otherwise answer from that test's files and keep the
    // counters at 0.
    ClearGeoSiteCache();
    ClearGeoIPCache();
    siteLoads = 0;
    ipLoads = 0;
  }
  ~GeodataTest() override {
    SetLoader("memconservative");
    SetSiteMatcher("succinct");
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  TempHome home_;
};

TEST_F(GeodataTest, SiteCodesNegationAndAttributes) {
  struct Case {
    const char* code;
    std::vector<std::pair<const char*, bool>> probes;
  };
  // "Google@CN @ Ads" needs both attributes, so only ads.google.test stays; "cn@nonexistent" keeps
  // no entry and yet loads without an error.
  const Case cases[] = {
      {"cn", {{"baidu.cn", true}, {"x.baidu.cn", true}, {"qq.cn", true}, {"google.test", false}}},
      {"!cn", {{"baidu.cn", false}, {"google.test", true}}},
      {"google@cn", {{"google.test", true}, {"ads.google.test", true}, {"www.google.org", false}}},
      {"Google@CN @ Ads", {{"ads.google.test", true}, {"google.test", false}}},
      {"!google@ads", {{"ads.google.test", false}, {"www.google.org", true}}},
      {"cn@", {{"baidu.cn", true}, {"qq.cn", true}}},
      {"cn@nonexistent", {{"baidu.cn", false}, {"qq.cn", false}}},
      {"GEOLOCATION-!CN", {{"abroad.test", true}, {"baidu.cn", false}}},
  };
  for (const auto& c : cases) {
    auto m = LoadGeoSiteMatcher(c.code);
    ASSERT_TRUE(m) << c.code << ": " << m.error().Message();
    for (auto [domain, want] : c.probes) EXPECT_EQ((*m)->ApplyDomain(domain), want) << c.code << " " << domain;
  }
  // The cn list was read once for "cn", "!cn", "cn@" and "cn@nonexistent"; google once for
  // both of its filters.
  EXPECT_EQ(siteLoads.load(), 3);
}

TEST_F(GeodataTest, SiteCodeErrors) {
  // For "! @Ads" the "!" is cut off and " @Ads" lower-cased; the name before "@" trims to nothing.
  // The message shows the untrimmed text, hence its two spaces.
  const std::pair<const char*, const char*> cases[] = {
      {"", "country code could not be empty"},  {"!", "country code could not be empty"},
      {"@ads", "empty listname in rule: @ads"}, {"! @Ads", "empty listname in rule:  @ads"},
      {"missing", "list missing not found"},
  };
  for (auto [code, text] : cases) {
    auto m = LoadGeoSiteMatcher(code);
    ASSERT_FALSE(m) << code;
    EXPECT_EQ(m.error().Message(), text) << code;
  }
}

TEST_F(GeodataTest, CachedMatchersAreSharedUntilTheCacheIsEmptied) {
  Logs logs;
  auto a = LoadGeoSiteMatcher("cn");
  auto b = LoadGeoSiteMatcher("CN");
  auto negated = LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(a && b && negated);
  // Equal pointers show that both spellings reached the same stored matcher, not merely an equal
  // one.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*negated)->Count(), (*a)->Count());
  // The line is logged inside the load, so one line for three requests means one build.
  EXPECT_EQ(logs.Count(log::LogLevel::Info, "Load GeoSite rule: cn"), 1);
  EXPECT_EQ(siteLoads.load(), 1);

  auto key = LoadGeoSiteMatcher("google@ads@cn");
  auto same = LoadGeoSiteMatcher("GOOGLE@ADS@CN");
  ASSERT_TRUE(key && same);
  EXPECT_EQ(*key, *same);
  EXPECT_EQ(logs.Count(log::LogLevel::Info, "Load GeoSite rule: google@ads,cn"), 1);

  ClearGeoSiteCache();
  auto reloaded = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(reloaded);
  EXPECT_NE(*reloaded, *a);
  EXPECT_TRUE((*a)->ApplyDomain("baidu.cn")) << "a matcher handed out stays usable";
  // Three reads: "cn", "google", and "cn" again after the caches were emptied.
  EXPECT_EQ(siteLoads.load(), 3);

  auto ip = LoadGeoIPMatcher("cn");
  ASSERT_TRUE(ip);
  EXPECT_EQ(*LoadGeoIPMatcher("CN"), *ip);
  ClearGeoIPCache();
  EXPECT_NE(*LoadGeoIPMatcher("cn"), *ip);
  EXPECT_EQ(ipLoads.load(), 2);
}

TEST_F(GeodataTest, AttributeWarnings) {
  Logs logs;
  // This must be the first request for the list: "cn@" is stored under the key "cn", and a cached
  // matcher would answer without the warning.
  ASSERT_TRUE(LoadGeoSiteMatcher("cn@"));
  ASSERT_TRUE(LoadGeoSiteMatcher("cn@nonexistent"));
  EXPECT_EQ(logs.Count(log::LogLevel::Warning, "empty attribute list: cn@"), 1);
  EXPECT_EQ(logs.Count(log::LogLevel::Warning, "attribute match no rule: geosite: cn@nonexistent"), 1);
}

TEST_F(GeodataTest, IPCodes) {
  auto cn = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn) << cn.error().Message();
  EXPECT_TRUE((*cn)->Match(IP("1.0.1.7")));
  EXPECT_FALSE((*cn)->Match(IP("10.1.1.1")));
  auto notCn = LoadGeoIPMatcher("!cn");
  ASSERT_TRUE(notCn);
  EXPECT_FALSE((*notCn)->Match(IP("1.0.1.7")));
  EXPECT_TRUE((*notCn)->Match(IP("10.1.1.1")));
  // "!cn" wraps the matcher stored for "CN", so the file was read once.
  EXPECT_EQ(ipLoads.load(), 1);

  EXPECT_EQ(LoadGeoIPMatcher("").error().Message(), "country code could not be empty");
  Logs logs;
  auto empty = LoadGeoIPMatcher("!");
  ASSERT_FALSE(empty);
  // "!" leaves an empty country that is looked up like another code, so the message has two spaces
  // around the missing name.
  EXPECT_EQ(empty.error().Message(), "country  not found");
  EXPECT_EQ(logs.Count(log::LogLevel::Warning, "Load GeoIP rule: "), 1);
  // A failed load is not kept: the next request reads the file again.
  ASSERT_FALSE(LoadGeoIPMatcher("jp"));
  home_.Write("GeoIP.dat", router::testing::EncodeGeoIPList({GeoIP{"JP", {CIDR{std::string(4, '\x02'), 8}}}}));
  auto jp = LoadGeoIPMatcher("jp");
  ASSERT_TRUE(jp) << jp.error().Message();
  EXPECT_TRUE((*jp)->Match(IP("2.3.4.5")));
}

TEST_F(GeodataTest, LoaderAndMatcherSettings) {
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  ASSERT_TRUE(LoadGeoSiteMatcher("cn"));
  SetLoader("standard");
  EXPECT_EQ(LoaderName(), "standard");
  ASSERT_TRUE(LoadGeoIPMatcher("private"));
  SetLoader("bogus");
  // Neither this list nor the "cn" addresses were loaded before, so both requests get as far as
  // looking up the loader.
  EXPECT_EQ(LoadGeoSiteMatcher("google").error().Message(), "unable to locate GeoData loader bogus");
  EXPECT_EQ(LoadGeoIPMatcher("cn").error().Message(), "unable to locate GeoData loader bogus");
  EXPECT_EQ(GetGeoDataLoader("bogus").error().Message(), "unable to locate GeoData loader bogus");
  EXPECT_TRUE((*LoadGeoSiteMatcher("cn"))->ApplyDomain("baidu.cn")) << "stored before the switch";

  for (auto [text, stored] : {std::pair{"mph", "mph"}, {"hybrid", "mph"}, {"", "succinct"}, {"x", "succinct"}}) {
    SetSiteMatcher(text);
    EXPECT_EQ(SiteMatcher(), stored) << text;
  }
  SetLoader("standard");
  SetSiteMatcher("mph");
  // Works only because the failed load of the list "google" above was not kept; with it stored,
  // this request would return the bogus loader's error.
  auto m = LoadGeoSiteMatcher("google@cn");
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->ApplyDomain("GOOGLE.test")) << "the mph group lower-cases";
}

TEST_F(GeodataTest, VerifyByFileName) {
  EXPECT_TRUE(Verify("GeoSite.dat"));
  EXPECT_TRUE(Verify("GeoIP.dat"));
  EXPECT_EQ(Verify("other.dat").error().Message(), "not support name");
  home_.Write("GeoSite.dat", router::testing::EncodeGeoSiteList({GeoSite{"us", {D(Domain_Type::Full, "a.us")}}}));
  // Without this the "cn" matcher stored by the first Verify would answer and the new file would
  // pass.
  ClearGeoSiteCache();
  EXPECT_EQ(Verify("GeoSite.dat").error().Message(), "list cn not found");
}

TEST_F(GeodataTest, ConcurrentRequestsShareOneLoadPerKey) {
  std::vector<std::thread> threads;
  std::vector<DomainMatcherPtr> cn(8), ads(8);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own index of the two vectors, so they need no lock; they are
    // read after the joins.
    threads.emplace_back([&, i] {
      cn[i] = *LoadGeoSiteMatcher("google@cn");
      ads[i] = *LoadGeoSiteMatcher("google@ads");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(cn[i], cn[0]);
    EXPECT_EQ(ads[i], ads[0]);
  }
  EXPECT_NE(cn[0], ads[0]);
  // A thread asks for "google@ads" only after its "google@cn" has returned, so by then the list
  // "google" is stored.
  EXPECT_EQ(siteLoads.load(), 1) << "both filters share one list load";
}

}  // namespace
}  // namespace zelk::geodata
