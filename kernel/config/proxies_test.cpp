/*
 * Checks parseProxies by itself: documents are unmarshalled and handed straight to it, so the
 * other sections of a configuration play no part. The tests look at the two returned tables and at
 * the process-wide name list, which must change on success and stay untouched on failure. Refusals
 * are compared by their full text, which also pins down which stage found the fault.
 */
#include "kernel/config/proxies.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/adapter/provider/provider.h"
#include "kernel/adapter/provider/test_home.h"
#include "kernel/config/proxy_names.h"

namespace zelk::config {
namespace {

// The temporary home directory gives relative provider paths a known root.
class ParseProxiesTest : public adapter::provider::TempHomeTest {
 protected:
  // Inside the fixture this hides the namespace's Parse, which would run the whole configuration.
  // A YAML error and a parseProxies error come back through the same Result.
  static Result<ParsedProxies> Parse(std::string_view document) {
    auto raw = UnmarshalRawConfig(document);
    if (!raw) return Fail(raw.error());
    return parseProxies(*raw);
  }

  // Returns the members' names in the provider's own order, so callers can check order as well as
  // content. An unknown provider throws from at().
  static std::vector<std::string> ProviderNames(const ParsedProxies& parsed, const std::string& provider) {
    std::vector<std::string> names;
    for (const auto& p : parsed.Providers.at(provider)->Proxies()) names.push_back(p->Name());
    return names;
  }
};

// The groups are declared in the reverse of the order they can be built in: outer needs inner, and
// inner needs deepest.
TEST_F(ParseProxiesTest, BuildsProxiesNestedGroupsAndAFileProvider) {
  auto parsed = Parse(R"(
proxies:
  - {name: d1, type: direct}
  - {name: r1, type: reject}
  - {name: n1, type: dns}
proxy-groups:
  - {name: outer, type: select, proxies: [inner, d1]}
  - {name: inner, type: fallback, proxies: [deepest, r1], url: "http://127.0.0.1:1/"}
  - {name: deepest, type: select, proxies: [n1], use: [local]}
proxy-providers:
  local: {type: file, path: ./providers/local.yaml, health-check: {enable: false, interval: 60}}
)");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const ProxyTable& proxies = parsed->Proxies;

  // Built-ins, proxies, groups and GLOBAL.
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE", "d1", "r1", "n1",
                           "outer", "inner", "deepest", "GLOBAL"}) {
    ASSERT_TRUE(proxies.contains(name)) << name;
    EXPECT_EQ(proxies.at(name)->Name(), name);
  }
  // 13 is six built-ins, three proxies, three groups and GLOBAL.
  EXPECT_EQ(proxies.size(), 13u);
  EXPECT_EQ(proxies.at("outer")->Type(), api::AdapterType::Selector);
  EXPECT_EQ(proxies.at("inner")->Type(), api::AdapterType::Fallback);
  EXPECT_EQ(proxies.at("GLOBAL")->Type(), api::AdapterType::Selector);

  // Document order, not build order.
  const std::vector<std::string> order = {"DIRECT", "REJECT", "d1", "r1", "n1", "outer", "inner", "deepest"};
  EXPECT_EQ(*GetProxyNameList(), order);
  // The reserved provider mirrors the name list here. GLOBAL is not a member, since the parser's
  // own GLOBAL is never added to the names.
  EXPECT_EQ(ProviderNames(*parsed, "default"), order);

  const auto& local = parsed->Providers.at("local");
  EXPECT_EQ(local->VehicleType(), api::provider::VehicleType::File);
  // VehicleType() is on the interface, but reaching the vehicle's path takes the concrete class.
  auto set = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(local);
  ASSERT_NE(set, nullptr);
  // The relative path from the document has been resolved against the home directory.
  EXPECT_EQ(set->Vehicle()->Path(), home_ + "/providers/local.yaml");
  EXPECT_TRUE(parsed->Providers.contains("default"));
}

TEST_F(ParseProxiesTest, AnEmptyDocumentStillHasTheReservedProviderAndGlobal) {
  auto parsed = Parse("");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // The list starts with these two names, so GLOBAL has members to choose from even when nothing
  // is declared.
  EXPECT_EQ(ProviderNames(*parsed, "default"), (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ(parsed->Proxies.at("GLOBAL")->Type(), api::AdapterType::Selector);
  // The only provider is the reserved one.
  EXPECT_EQ(parsed->Providers.size(), 1u);
}

TEST_F(ParseProxiesTest, AGroupNamedGlobalTakesThePlaceOfTheBuiltInOne) {
  auto parsed = Parse(R"(
proxies: [{name: d1, type: direct}]
proxy-groups: [{name: GLOBAL, type: fallback, proxies: [d1, DIRECT], url: "http://127.0.0.1:1/"}]
)");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->Proxies.at("GLOBAL")->Type(), api::AdapterType::Fallback);
  // Unlike the parser's own, a GLOBAL declared in the document counts as a listed name, so it also
  // becomes a member of the reserved provider.
  EXPECT_EQ(ProviderNames(*parsed, "default"), (std::vector<std::string>{"DIRECT", "REJECT", "d1", "GLOBAL"}));
}

TEST_F(ParseProxiesTest, RefusesDocumentsWithTheTextsOfTheirFault) {
  struct Case {
    std::string document;
    std::string error;
  };
  std::vector<Case> cases;
  // All six are tried because the duplicate check goes by the table, which also holds the four
  // that are left out of the name list.
  for (const char* builtIn : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE"}) {
    // Doubled braces are how fmt writes a literal brace; the single pair takes the name.
    cases.push_back({fmt::format("proxies: [{{name: {}, type: direct}}]", builtIn),
                     fmt::format("proxy {} is the duplicate name", builtIn)});
  }
  // Several cases show which stage speaks first. A group named 5 is a number in YAML, not a
  // string, so it counts as having no name. Two groups named g are caught by the sort, while a
  // group sharing a proxy's name passes the sort and fails when it is stored. In the loop case c
  // only leads into the loop, so just a and b are reported. In the `nowhere` case b is built
  // before a, hence index 0.
  const Case more[] = {
      {"proxies: [{name: a, type: direct}, {name: a, type: reject}]", "proxy a is the duplicate name"},
      {"proxies: [{name: a, type: direct}, {type: direct}]", "proxy 1: '' has unset fields: name"},
      {"proxies: [{name: a}]", "proxy 0: missing type"},
      {"proxies: [{name: a, type: zerotier}]", "proxy 0: '' has unset fields: network"},
      {"proxies: [{name: a, type: direct, routing-mark: [1]}]",
       "proxy 0: 'routing-mark' expected type 'int32', got unconvertible type 'list'"},
      {"proxy-groups: [{name: g, type: select, proxies: [DIRECT]}, {type: select}]", "proxy group 1: missing name"},
      {"proxy-groups: [{name: 5, type: select, proxies: [DIRECT]}]", "proxy group 0: missing name"},
      {"proxy-groups: [{name: REJECT-DROP, type: select, proxies: [DIRECT]}]",
       "proxy group REJECT-DROP: the duplicate name"},
      {"proxies: [{name: a, type: direct}]\nproxy-groups: [{name: a, type: select, proxies: [DIRECT]}]",
       "proxy group a: the duplicate name"},
      {"proxy-groups: [{name: g, type: select, proxies: [g]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [g]"},
      {"proxy-groups: [{name: c, type: select, proxies: [a]}, {name: a, type: select, proxies: [b]},"
       " {name: b, type: select, proxies: [a]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [a b]"},
      {"proxy-groups: [{name: g, type: select, proxies: {a: 1}}]", "ProxyGroup g: 'proxies' is not a slice"},
      {"proxy-groups: [{name: g, type: select, proxies: [DIRECT]}, {name: g, type: select, proxies: [DIRECT]}]",
       "ProxyGroup g: duplicate group name"},
      {"proxy-groups: [{name: a, type: select, proxies: [b]}, {name: b, type: select, proxies: [nowhere]}]",
       "proxy group[0]: b: 'nowhere' not found"},
      {"proxy-groups: [{name: g, type: relay, proxies: [DIRECT]}]",
       "proxy group[0]: unsupported type: The group [g] with relay type was removed, please using "
       "dialer-proxy instead"},
      {"proxy-providers: {default: {type: inline, payload: [{name: x, type: direct}]}}",
       "can not defined a provider called `default`"},
      {"proxy-providers: {p: {type: HTTP, url: 'http://127.0.0.1:1/'}}",
       "parse proxy provider p error: unsupport vehicle type: HTTP"},
      {"proxy-providers: {p: {path: a.yaml}}", "parse proxy provider p error: '' has unset fields: type"},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));

  // A marker value: no refused document below may replace it, however far its parse got before
  // failing.
  SetProxyNameList({"before"});
  for (const auto& c : cases) {
    auto parsed = Parse(c.document);
    ASSERT_FALSE(parsed) << c.document;
    EXPECT_EQ(parsed.error().Message(), c.error) << c.document;
  }
  EXPECT_EQ(*GetProxyNameList(), std::vector<std::string>{"before"});
}

TEST_F(ParseProxiesTest, AProviderPathOutsideTheHomeDirectoryIsRefused) {
  // The check applies to both kinds of vehicle, although for http the path names only where the
  // download is kept.
  for (const char* type : {"file", "http"}) {
    auto parsed = Parse(
        fmt::format("proxy-providers: {{p: {{type: {}, url: 'http://127.0.0.1:1/', path: ../outside.yaml}}}}", type));
    ASSERT_FALSE(parsed) << type;
    // "../outside.yaml" is resolved from the home directory, so the message shows the file in its
    // parent, followed by the home directory as the only allowed path.
    EXPECT_EQ(parsed.error().Message(),
              fmt::format("parse proxy provider p error: path is not subpath of home directory or "
                          "SAFE_PATHS: {} \n allowed paths: [{}]",
                          std::filesystem::path(home_).parent_path().string() + "/outside.yaml", home_))
        << type;
  }
}

TEST_F(ParseProxiesTest, ADirectProxyNamingADialerProxyNeverDialsThroughIt) {
  // DIRECT-kind outbounds take `dialer-proxy` and ignore it, so no chain is checked.
  auto parsed = Parse("proxies: [{name: a, type: direct, dialer-proxy: nowhere}]");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // The outbound reports no dialer at all, which is why a name that exists nowhere does not fail
  // the parse.
  EXPECT_EQ(parsed->Proxies.at("a")->ProxyInfo().DialerProxy, "");
}

}  // namespace
}  // namespace zelk::config
