/*
 * Runs the content parser on document texts and the provider factory on whole configuration
 * entries. Most checks are table rows that share one loop, and a new case usually needs only a new
 * row. Failures are compared by message, mostly in full, so rewording an error in the parser or in
 * the code it calls breaks rows here. The factory tests use a fixture with its own home directory,
 * because file and http paths are resolved against it.
 */
#include "kernel/adapter/provider/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kernel/adapter/provider/test_entries.h"
#include "kernel/adapter/provider/test_home.h"
#include "kernel/api/path.h"
#include "kernel/component/resource/test_runtime.h"

namespace zelk::adapter::provider {
namespace {

using resource::testing::TestRuntime;

using testing::Entry;
// Entries of a configuration whose proxies dial through no tunnel.
Result<cp::ProxyProviderPtr> ParseEntry(std::string name, const structure::Map& mapping) {
  return ParseProxyProvider(std::move(name), mapping, nullptr);
}

using testing::Names;

// The parsers here have no filter and no override, so the outcome rests on how the document is
// read and on the selection by type and name.
TEST(ProxiesParser, ReadsTheProxiesOfAYamlDocument) {
  struct Case {
    const char* excludeType;
    const char* document;
    const char* names;  // empty: fails with `error`
    const char* error;
  };
  // In the second row the repeated `a` and the numeric name 7 are dropped. With "ss|Direct", `a`
  // goes because case is ignored and `b` because it has no type, which leaves `c`; in the row
  // after it no type is excluded, and a missing type fails the document. The rows whose errors
  // have two parts failed as YAML first and then as share links.
  const Case cases[] = {
      {"", "proxies: [{name: a, type: direct}, {name: b, type: reject}]\nother: 1", "a,b", ""},
      {"", "proxies: [{name: a, type: direct}, {name: a, type: reject}, {name: 7, type: dns}]", "a", ""},
      {"ss|Direct", "proxies: [{name: a, type: DIRECT}, {name: b}, {name: c, type: dns}]", "c", ""},
      {"", "proxies: [{name: a, type: direct}, {name: b}]", "", "proxy 1 error: missing type"},
      {"", "", "", "file must have a `proxies` field"},
      {"", "proxies: ~", "", "file must have a `proxies` field"},
      {"", "proxies: []", "", "file doesn't have any proxy"},
      {"", "proxies: [{type: direct}, {name: [x], type: direct}]", "", "file doesn't have any proxy"},
      {"", "proxies: [1]", "", "proxy 0 is int64, not a mapping, convert v2ray subscribe error: format invalid"},
      // A share-link list converts; its ss entry then reaches the outbound parser.
      {"", "c3M6Ly9ZV1Z6TFRJMU5pMW5ZMjA2Y0dGemMzZHZjbVE9QDEyNy4wLjAuMTo4Mzg4I3Mx", "s1", ""},
      {"", "not a document", "",
       "the document is string, not a mapping, convert v2ray subscribe error: format invalid"},
      {"", "proxies: {a: 1}", "", "`proxies` is map, not a list, convert v2ray subscribe error: format invalid"},
      // Armour only counts at the very start; anything else is read as a document.
      {"", "  -----BEGIN AGE ENCRYPTED FILE-----\nabc\n-----END AGE ENCRYPTED FILE-----\n", "",
       "the document is string, not a mapping, convert v2ray subscribe error: format invalid"},
      {"", "-----BEGIN AGE ENCRYPTED FILE-----\nabc\n-----END AGE ENCRYPTED FILE-----\n", "",
       "decrypt config error: no identities found"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, since the exclude types are fixed when the parser is made.
    auto parser = NewProxiesParser("sub", nullptr, "", "", c.excludeType, "", std::nullopt, "");
    ASSERT_TRUE(parser);
    auto proxies = (*parser)(c.document);
    if (*c.names != '\0') {
      ASSERT_TRUE(proxies) << c.document << ": " << proxies.error().Message();
      // The names are joined into one text, so their order is checked as well as the selection.
      EXPECT_EQ(Names(*proxies), c.names) << c.document;
      for (const auto& p : *proxies) {
        // A reject entry takes only its name.
        if (p->Type() != api::AdapterType::Reject) EXPECT_EQ(p->ProxyInfo().ProviderName, "sub");
      }
    } else {
      ASSERT_FALSE(proxies) << c.document;
      EXPECT_EQ(proxies.error().Message(), c.error) << c.document;
    }
  }
}

// The key is refused while the parser is being built, before it is given a document.
TEST(ProxiesParser, RefusesAnAgeKeyThatDoesNotParse) {
  auto parser = NewProxiesParser("sub", nullptr, "", "", "", "", std::nullopt, "AGE-SECRET-KEY-1");
  ASSERT_FALSE(parser);
  EXPECT_EQ(parser.error().Message(),
            "invalid age-secret-key: error at line 1: malformed secret key: separator '1' at "
            "invalid position");
}

// Each row filters the same four names, so the differences come from the two patterns alone.
TEST(ProxiesParser, FiltersNamesPassByPass) {
  struct Case {
    const char* filter;
    const char* excludeFilter;
    const char* names;  // empty: fails with `error`
    const char* error;
  };
  const char* document =
      "proxies: [{name: US 1, type: direct}, {name: HK 1, type: direct},"
      " {name: US 2, type: direct}, {name: hk-x, type: direct}]";
  // With "HK`US" the first pass takes HK 1 and the second US 1 and US 2, although US 1 stands
  // first in the document. "US" with "2$" finds both US entries and loses US 2. "^(?!US)" finds HK
  // 1 and hk-x, and "x$" drops the latter. Excluding "US|HK" keeps hk-x, because matching respects
  // case. The last two rows both select nothing, but only the one with a filter blames the filter.
  const Case cases[] = {
      {"HK", "", "HK 1", ""},
      // Every piece is a pass of its own: the matches of the first come first.
      {"HK`US", "", "HK 1,US 1,US 2", ""},
      {"(?i)hk", "", "HK 1,hk-x", ""},
      {"US", "2$", "US 1", ""},
      {"^(?!US)", "x$", "HK 1", ""},
      {"", "US|HK", "hk-x", ""},
      {"JP", "", "", "doesn't match any proxy, please check your filter"},
      {"", ".", "", "file doesn't have any proxy"},
  };
  for (const auto& c : cases) {
    auto parser = NewProxiesParser("sub", nullptr, c.filter, c.excludeFilter, "", "", std::nullopt, "");
    ASSERT_TRUE(parser) << c.filter;
    auto proxies = (*parser)(document);
    if (*c.names != '\0') {
      ASSERT_TRUE(proxies) << c.filter << ": " << proxies.error().Message();
      EXPECT_EQ(Names(*proxies), c.names) << c.filter << " / " << c.excludeFilter;
    } else {
      ASSERT_FALSE(proxies) << c.filter;
      EXPECT_EQ(proxies.error().Message(), c.error) << c.filter;
    }
  }
}

TEST(ProxiesParser, RefusesFiltersThatDoNotCompile) {
  // The first piece compiles and the second does not, which shows that the pieces after the first
  // are checked too.
  auto bad = NewProxiesParser("sub", nullptr, "ok`(", "", "", "", std::nullopt, "");
  ASSERT_FALSE(bad);
  // Only the prefix is compared; what follows is the regular expression library's own wording.
  EXPECT_TRUE(bad.error().Message().starts_with("invalid filter regex: ")) << bad.error().Message();
  auto badExclude = NewProxiesParser("sub", nullptr, "", "[", "", "", std::nullopt, "");
  ASSERT_FALSE(badExclude);
  EXPECT_TRUE(badExclude.error().Message().starts_with("invalid excludeFilter regex: "))
      << badExclude.error().Message();
}

using ParseProxyProviderTest = TempHomeTest;

// Reads the settings back from the health checker of an inline provider, which needs no file or
// download.
TEST_F(ParseProxyProviderTest, TheHealthCheckBlock) {
  struct Case {
    const char* check;
    const char* url;
    unsigned interval;
    bool lazy;
    uint32_t timeout;
  };
  // An interval of 60 with the check off gives 0, and a check that is on without an interval gives
  // 300. The first three rows set no timeout and still expect 5000 milliseconds, so a zero timeout
  // has to become that default inside the health checker.
  const Case cases[] = {
      {"", "", 0, true, 5000},
      {"health-check: {enable: false, interval: 60, url: 'http://t/'}", "http://t/", 0, true, 5000},
      {"health-check: {enable: true, url: 'http://t/'}", "http://t/", 300, true, 5000},
      {"health-check: {enable: true, url: 'http://t/', interval: 30, lazy: false, timeout: 900}", "http://t/", 30,
       false, 900},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal ones to fmt::format. The first row leaves a trailing comma before
    // the closing brace, which YAML allows in a flow mapping.
    auto p = ParseEntry("p", Entry(fmt::format("{{type: inline, payload: [{{name: a, type: direct}}], {}}}", c.check)));
    ASSERT_TRUE(p) << c.check << ": " << p.error().Message();
    auto base = std::dynamic_pointer_cast<BaseProvider>(*p);
    ASSERT_NE(base, nullptr);
    const auto& hc = base->HealthChecker();
    EXPECT_EQ(hc->Url(), c.url) << c.check;
    EXPECT_EQ(hc->Interval(), std::chrono::seconds(c.interval)) << c.check;
    EXPECT_EQ(hc->Lazy(), c.lazy) << c.check;
    EXPECT_EQ(hc->Timeout(), std::chrono::milliseconds(c.timeout)) << c.check;
    // The payload is counted without a call to Initial, so an inline provider must have its
    // proxies as soon as it is created.
    EXPECT_EQ((*p)->Count(), 1) << c.check;
  }
}

// The rows fail at different stages: decoding the entry, the status range, the type, the content
// and the path check.
TEST_F(ParseProxyProviderTest, RefusesBadEntries) {
  struct Case {
    const char* entry;
    const char* error;
  };
  // A missing type is a decoding error, while an empty one decodes and is then refused as
  // unsupported. Likewise `enable` is required once a health-check block is present. "{type:
  // inline}" alone gets as far as the content parser, which finds no proxy in the empty payload.
  const Case cases[] = {
      {"{path: a.yaml}", "'' has unset fields: type"},
      {"{type: HTTP, url: 'http://t/'}", "unsupport vehicle type: HTTP"},
      {"{type: ''}", "unsupport vehicle type: "},
      {"{type: inline, health-check: {url: 'http://t/'}}", "'health-check' has unset fields: enable"},
      {"{type: inline, health-check: {enable: true, expected-status: 'abc'}}", "invalid range: abc"},
      {"{type: inline, interval: [1]}", "'interval' expected type 'int32', got unconvertible type 'list'"},
      {"{type: inline}", "file doesn't have any proxy"},
      {"{type: inline, payload: [{name: a, type: zerotier}]}", "proxy 0 error: '' has unset fields: network"},
      {"{type: inline, payload: [a]}",
       "proxy 0 is string, not a mapping, convert v2ray subscribe error: format invalid"},
      {"{type: inline, override: {proxy-name: [{pattern: '(', target: x}]}}",
       "cannot parse 'override.proxy-name[0].pattern' as value: missing closing parenthesis at "
       "offset 1"},
      {"{type: file, path: /etc/passwd}",
       "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [HOME]"},
  };
  for (const auto& c : cases) {
    auto p = ParseEntry("p", Entry(c.entry));
    ASSERT_FALSE(p) << c.entry;
    std::string want = c.error;
    // The home directory is known only at run time, so it is put in place of the four letters HOME
    // in the expected text.
    if (auto at = want.find("HOME"); at != std::string::npos) want.replace(at, 4, home_);
    EXPECT_EQ(p.error().Message(), want) << c.entry;
  }
}

// Covers a path derived from the URL, a path given by the entry, and a file that is actually
// loaded.
TEST_F(ParseProxyProviderTest, FileAndHttpSourcesLiveInTheHomeDirectory) {
  TestRuntime rt;  // outlives the providers' background work
  // The test never calls Initial on the http providers; it looks only at the vehicle they were
  // given.
  auto http = ParseEntry("h", Entry("{type: http, url: 'http://127.0.0.1:1/sub', interval: 600}"));
  ASSERT_TRUE(http) << http.error().Message();
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*http);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Vehicle()->Type(), cp::VehicleType::HTTP);
  EXPECT_EQ(set->Vehicle()->Path(), api::Path().GetPathByHash("proxies", "http://127.0.0.1:1/sub"));
  EXPECT_EQ(set->Vehicle()->Url(), "http://127.0.0.1:1/sub");

  auto named = ParseEntry("h", Entry("{type: http, url: 'http://127.0.0.1:1/sub', path: a/../b.yaml}"));
  ASSERT_TRUE(named) << named.error().Message();
  // The path a/../b.yaml collapses to b.yaml directly under home, so it stays inside and is
  // accepted.
  EXPECT_EQ(std::dynamic_pointer_cast<ProxySetProvider>(*named)->Vehicle()->Path(), home_ + "/b.yaml");

  // A file source is read when the provider is first loaded.
  std::ofstream(home_ + "/local.yaml") << "proxies:\n  - {name: x, type: direct}\n  - {name: y, type: reject}\n";
  auto file = ParseEntry("f", Entry("{type: file, path: local.yaml, exclude-type: reject}"));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ((*file)->VehicleType(), cp::VehicleType::File);
  // Initial is run through the test runtime, and the proxies are looked at only after it has
  // succeeded.
  auto loaded = rt.Run([&] { return (*file)->Initial(); });
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // `y` is a reject entry and falls to the exclude type, which leaves `x` alone.
  EXPECT_EQ(Names((*file)->Proxies()), "x");
  EXPECT_EQ((*file)->Proxies()[0]->ProxyInfo().ProviderName, "f");
  (void)std::dynamic_pointer_cast<BaseProvider>(*file)->Close();
}

}  // namespace
}  // namespace zelk::adapter::provider
