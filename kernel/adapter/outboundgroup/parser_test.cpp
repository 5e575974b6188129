/*
 * Feeds YAML entries through ParseProxyGroup and compares error texts, member lists, registered
 * health checks and the JSON of the built group. The fixture holds tables as they would stand in
 * the middle of a configuration: fake proxies, two fake providers and one group parsed earlier.
 * Parses within a test share these tables, so a group that listed proxies cannot be parsed again
 * under the same name in that test. The fixture is built anew for each test.
 */
#include "kernel/adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/adapter/outboundgroup/selector.h"
#include "kernel/adapter/outboundgroup/test_fakes.h"
#include "kernel/adapter/provider/provider.h"
#include "kernel/adapter/proxy.h"
#include "kernel/api/check_url.h"
#include "kernel/common/runtime/test_log.h"

namespace zelk::adapter::outboundgroup {
namespace {

using namespace testing;
using api::AdapterType;
using api::provider::VehicleType;

struct ParserFixture : ::testing::Test {
  void SetUp() override {
    proxies["DIRECT"] = Member("DIRECT", AdapterType::Direct);
    // The default empty fallback; without it every entry that sets no empty-fallback would fail.
    proxies["COMPATIBLE"] = Member("COMPATIBLE", AdapterType::Compatible);
    for (const auto& n : allProxies) proxies[n] = Member(n);
    // sub has a check URL and sub2 has none, which lets a test tell where a group's URL came from.
    sub->SetHealthCheckURL("http://sub.test/check");
    providers["sub"] = sub;
    providers["sub2"] = sub2;
    // A group parsed before, as the proxy table holds it.
    auto other = Parse("{name: Other, type: select, proxies: [HK-1]}");
    ASSERT_TRUE(other) << other.error().Message();
    // Stored wrapped, so the parser has to look behind the proxy to see a group. The parse above
    // also left a Compatible provider named Other in `providers`, which the case `use: [sub,
    // Other]` relies on.
    proxies["Other"] = NewProxy(*other);
  }
  Result<api::ProxyAdapterPtr> Parse(std::string_view yaml) {
    auto v = structure::ParseYaml(yaml);
    EXPECT_TRUE(v && v->IsMap()) << yaml;
    return ParseProxyGroup(v->AsMap(), proxies, providers, allProxies, allProviders);
  }
  std::shared_ptr<ProxyGroup> Group(std::string_view yaml) {
    auto g = Parse(yaml);
    // EXPECT and not ASSERT, because ASSERT works only in functions that return void.
    EXPECT_TRUE(g) << yaml << ": " << (g ? "" : g.error().Message());
    return g ? std::dynamic_pointer_cast<ProxyGroup>(*g) : nullptr;
  }
  static nlohmann::json JSON(const std::shared_ptr<ProxyGroup>& g) { return nlohmann::json::parse(*g->MarshalJSON()); }
  // Reads back the interval the parser settled on. It works only for groups that listed proxies,
  // since at() throws when no provider was stored under the name.
  unsigned OwnInterval(const std::string& name) {
    auto own = std::dynamic_pointer_cast<provider::CompatibleProvider>(providers.at(name));
    return static_cast<unsigned>(own->HealthChecker()->Interval().count());
  }

  ProxyTable proxies;
  ProviderTable providers;
  FakeProviderPtr sub = Provider({Member("s-HK"), Member("s-US")}, VehicleType::HTTP, "sub");
  FakeProviderPtr sub2 = Provider({Member("t-JP")}, VehicleType::File, "sub2");
  // Sorted, as ParseProxyGroup asks; the member orders expected below follow from it.
  std::vector<std::string> allProxies{"HK-1", "HK-2", "JP-1", "US-1"};
  std::vector<std::string> allProviders{"sub", "sub2"};
};

// The G entries can share one name because each fails before the own provider is stored. Errors
// from the common steps carry the group's name in front, while those that come back through Build,
// such as the bad strategy or exclude-filter, do not.
TEST_F(ParserFixture, MalformedEntriesFailWithTheirTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{type: select, proxies: [HK-1]}", "format error"},
      {"{name: G, proxies: [HK-1]}", "format error"},
      {"{name: '', type: select, proxies: [HK-1]}", "format error"},
      {"{name: G, type: select, proxies: {a: 1}}", "format error"},
      {"{name: G, type: select, proxies: [[1]]}", "format error"},
      {"{name: [1, 2], type: select, proxies: [HK-1]}", "format error"},
      {"{name: G, type: select, interval: soon, proxies: [HK-1]}", "format error"},
      {"{name: G, type: select, lazy: {x: 1}, proxies: [HK-1]}", "format error"},
      {"{name: G, type: select, empty-fallback: Other, proxies: [HK-1]}", "G: empty fallback proxy 'Other' not found"},
      {"{name: G, type: select, empty-fallback: NOPE, proxies: [HK-1]}", "G: empty fallback proxy 'NOPE' not found"},
      {"{name: G, type: select}", "G: `use` or `proxies` missing"},
      {"{name: G, type: select, proxies: [HK-1], expected-status: 200-x}", "G: invalid range: 200-x"},
      {"{name: G, type: select, use: [nope]}", "G: 'nope' not found"},
      {"{name: G, type: select, use: [sub, Other]}", "G: proxy group Other can't contains in `use`"},
      {"{name: G, type: select, proxies: [HK-1, nope]}", "G: 'nope' not found"},
      {"{name: sub, type: select, proxies: [HK-1]}", "sub: duplicate provider name"},
      {"{name: R, type: relay, proxies: [HK-1]}",
       "unsupported type: The group [R] with relay type was removed, please using dialer-proxy "
       "instead"},
      {"{name: N, type: chain, proxies: [HK-1]}", "unsupported type: chain"},
      {"{name: L, type: load-balance, strategy: bogus, proxies: [HK-1]}", "unsupported strategy: bogus"},
      {"{name: F, type: select, include-all-proxies: true, filter: 'HK`(x'}",
       "F: invalid filter regex (x: missing closing parenthesis at offset 2"},
      {"{name: X, type: select, use: [sub], exclude-filter: '[a'}",
       "invalid filter regex [a: missing terminating ] for character class at offset 2"},
  };
  for (const auto& [yaml, want] : cases) {
    auto g = Parse(yaml);
    ASSERT_FALSE(g) << yaml;
    EXPECT_EQ(g.error().Message(), want) << yaml;
  }
  // The common options decode here and the second decode, the one for the kind, fails, so the text
  // differs from the plain format error.
  auto r = Parse("{name: U, type: url-test, tolerance: fast, proxies: [HK-1]}");
  ASSERT_FALSE(r) << "a kind option that does not decode";
  EXPECT_NE(r.error().Message(), "format error");
  EXPECT_NE(r.error().Message().find("tolerance"), std::string::npos) << r.error().Message();
}

TEST_F(ParserFixture, TheGroupsOwnProviderStaysEvenWhenTheTypeFails) {
  // An unknown type is refused at the very end, after the own provider went into the table.
  ASSERT_FALSE(Parse("{name: N, type: chain, proxies: [HK-1]}"));
  ASSERT_TRUE(providers.contains("N"));
  EXPECT_EQ(providers["N"]->VehicleType(), VehicleType::Compatible);
}

TEST_F(ParserFixture, IncludeAllProxiesByFilter) {
  // No name matches and no provider is in use, so the empty fallback becomes the only member.
  auto g = Group("{name: G, type: select, include-all-proxies: true, filter: 'nothing'}");
  EXPECT_EQ(Names(g->Proxies()), std::vector<std::string>{"COMPATIBLE"});

  // HK matches HK-1 and HK-2, and 1 matches HK-1, JP-1 and US-1. The parser loops over names first
  // and patterns second, so the two HK-1 stand together.
  g = Group("{name: G2, type: select, include-all-proxies: true, filter: 'HK`1'}");
  EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"HK-1", "HK-1", "HK-2", "JP-1", "US-1"}));

  // DIRECT is listed, so it leads; the included proxies follow it in the own provider, and the
  // members of sub and sub2 come after.
  g = Group("{name: G3, type: select, proxies: [DIRECT], include-all: true}");
  EXPECT_EQ(Names(g->Proxies()),
            (std::vector<std::string>{"DIRECT", "HK-1", "HK-2", "JP-1", "US-1", "s-HK", "s-US", "t-JP"}));
}

TEST_F(ParserFixture, IncludeAllProvidersReplacesUse) {
  // The listed sub2 gives way to the whole of allProviders. Without proxies there is no own
  // provider, hence two and not three.
  auto g = Group("{name: G, type: select, use: [sub2], include-all-providers: true}");
  ASSERT_EQ(g->Providers().size(), 2u);
  EXPECT_EQ(g->Providers()[0], sub);
  EXPECT_EQ(g->Providers()[1], sub2);
}

// A written interval is kept, and an unset one becomes 300 except for select, where it stays 0.
TEST_F(ParserFixture, IntervalDefaultsByKind) {
  Group("{name: S, type: select, proxies: [HK-1]}");
  EXPECT_EQ(OwnInterval("S"), 0u);
  Group("{name: F, type: fallback, proxies: [HK-1]}");
  EXPECT_EQ(OwnInterval("F"), 300u);
  Group("{name: U, type: url-test, proxies: [HK-1], interval: 60}");
  EXPECT_EQ(OwnInterval("U"), 60u);
}

TEST_F(ParserFixture, TestURLFromProvidersOrRegisteredWithThem) {
  // sub2 is asked first but has no check URL, so the search goes on to sub.
  auto g = Group("{name: U, type: url-test, use: [sub2, sub]}");
  EXPECT_EQ(JSON(g)["testUrl"], "http://sub.test/check");
  // A borrowed URL must not be registered with the provider as a further task.
  EXPECT_TRUE(sub->RegisteredTasks().empty());

  // sub2 alone offers no URL, which leaves the global default.
  g = Group("{name: L, type: load-balance, use: [sub2]}");
  EXPECT_EQ(JSON(g)["testUrl"], api::DefaultCheckURL.Load());

  g = Group(
      "{name: V, type: url-test, use: [sub, sub2], url: 'http://mine.test/', "
      "filter: HK, expected-status: 204, proxies: [HK-1]}");
  EXPECT_EQ(JSON(g)["testUrl"], "http://mine.test/");
  // The two parses above registered nothing, so the single task on each provider comes from V.
  for (const auto& p : {sub, sub2}) {
    ASSERT_EQ(p->RegisteredTasks().size(), 1u);
    const auto t = p->RegisteredTasks()[0];
    EXPECT_EQ(t.url, "http://mine.test/");
    EXPECT_EQ(t.expected, "204");
    EXPECT_EQ(t.filter, "HK");
    // The default of 300 reaches V's own health check, but the tasks are registered before it is
    // applied.
    EXPECT_EQ(t.interval, 0u) << "the raw interval";
  }
  EXPECT_EQ(g->Providers().front(), providers.at("V")) << "the own provider comes first";
}

TEST_F(ParserFixture, KindOptionsAndNormalisedStatus) {
  // The number given for hidden and the quoted number for max-failed-times both decode, so scalars
  // of another type are converted where they can be.
  auto g = Group(
      "{name: S, type: select, proxies: [HK-1, US-1], default-selected: US-1, "
      "expected-status: '   ', hidden: 1, icon: x.png, max-failed-times: '3'}");
  auto j = JSON(g);
  EXPECT_EQ(j["now"], "US-1");
  EXPECT_EQ(j["hidden"], true);
  EXPECT_EQ(j["icon"], "x.png");
  g = Group("{name: F, type: fallback, proxies: [HK-1], expected-status: ' 200/204 '}");
  EXPECT_EQ(JSON(g)["expectedStatus"], "200/204");
  // Blanks alone are accepted by the range parser and then stored as *, the same as no status at
  // all.
  g = Group("{name: F2, type: fallback, proxies: [HK-1], expected-status: '  '}");
  EXPECT_EQ(JSON(g)["expectedStatus"], "*");
  g = Group("{name: L, type: load-balance, strategy: round-robin, proxies: [HK-1]}");
  EXPECT_EQ(JSON(g)["type"], "LoadBalance");
}

TEST_F(ParserFixture, RemovedKeysOnlyLog) {
  zelk::testing::LogWatch watch;
  auto g = Group("{name: S, type: select, proxies: [HK-1], routing-mark: 7}");
  ASSERT_TRUE(g);
  EXPECT_TRUE(
      watch.SawError("The group [S] with routing-mark configuration was removed, please "
                     "set it directly on the proxy instead"));
  // The expected text is only the start of the logged message, so SawError has to accept a part of
  // it.
  Group("{name: T, type: select, proxies: [HK-1], dialer-proxy: HK-2}");
  EXPECT_TRUE(watch.SawError("The group [T] with dialer-proxy configuration is not allowed"));
}

}  // namespace
}  // namespace zelk::adapter::outboundgroup
