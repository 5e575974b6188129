/*
 * Checks the document sanitisers with in-memory JSON, and provider confinement with real files in
 * a temporary directory. The proxy group tests build their input through Group and mostly run it
 * against the shared kDoc, so a change to kDoc alters the expected counts and orders in several
 * tests. The expected values also fix how malformed input is treated: it is skipped or left as it
 * was.
 */
#include "app/profile/sanitize.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/crypto/crypto.h"
#include "app/profile/profile_paths.h"

namespace zelk::app {
namespace {
namespace fs = std::filesystem;

ProxyGroup Group(std::string name, std::optional<std::vector<std::string>> proxies,
                 std::optional<std::vector<std::string>> use = std::nullopt) {
  ProxyGroup g;
  // Derived from the name's length, so ids are not unique: "Mine" and "Also" both get 104.
  g.id = 100 + static_cast<int64_t>(name.size());
  g.profileId = 7;
  g.order = "a0";
  g.name = std::move(name);
  g.proxies = std::move(proxies);
  g.use = std::move(use);
  return g;
}

// Each entry serves a case: " hk1 " must match after trimming, A leads to C only through B, Shadow
// shares its name with a custom group, and no custom group refers to Unused. The null, text, blank
// and numeric entries must be passed over.
const ui::Json kDoc = ui::Json::parse(R"({
  "proxies": [{"name": " hk1 "}, {"name": "jp1"}, {"name": null}, "junk"],
  "proxy-providers": {"prov": {"url": "https://p"}},
  "proxy-groups": [
    {"name": "A", "type": "select", "proxies": ["B", "hk1"]},
    {"name": "B", "type": "select", "proxies": ["jp1", null, "C"]},
    {"name": "C", "type": "select", "proxies": ["DIRECT"]},
    {"name": "Shadow", "type": "select", "proxies": ["hk1"]},
    {"name": "Unused", "proxies": ["A"]},
    {"name": "  "}, 5
  ]})");

std::vector<std::string> Names(const ui::Json& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.value("name", "?"));
  return out;
}

TEST(ProxyGroupSanitiser, RetainsNestedSubscriptionGroupsOnceAndDropsUnknownNames) {
  std::vector<ProxyGroup> custom = {
      Group("Mine", std::vector<std::string>{"A", "hk1", "PASS", "GLOBAL", "gone"}),
      Group("Also", std::vector<std::string>{"A"}, std::vector<std::string>{"prov", "other"}),
      Group("Shadow", std::vector<std::string>{"jp1"})};
  auto r = sanitizeCustomProxyGroups(custom, kDoc);
  EXPECT_TRUE(r.changed);
  // Three come from Mine and one from Also; the null inside the subscription's own group B is not
  // counted.
  EXPECT_EQ(r.droppedRefs, 4);                 // PASS, GLOBAL, gone, other
  // A counts once though two custom groups name it. The subscription's Shadow gives way to the
  // custom one, and Unused is left out.
  EXPECT_EQ(r.retainedSubscriptionGroups, 3);  // A, B and C through B
  // Retained subscription groups come before the custom ones, which keep their input order.
  EXPECT_EQ(Names(r.proxyGroups), (std::vector<std::string>{"A", "B", "C", "Mine", "Also", "Shadow"}));
  ASSERT_EQ(r.groups.size(), 3u);
  EXPECT_EQ(r.groups[0].proxies, (std::vector<std::string>{"A", "hk1"}));
  EXPECT_EQ(r.groups[0].id, custom[0].id);
  EXPECT_EQ(r.groups[1].use, std::vector<std::string>{"prov"});
  EXPECT_EQ(r.groups[2], custom[2]);  // untouched
  const ui::Json& mine = r.proxyGroups[3];
  // These fields stay in r.groups but must not reach the document's entry.
  EXPECT_FALSE(mine.contains("id") || mine.contains("profileId") || mine.contains("order"));
  // An unset option is written as an explicit null, not left out.
  EXPECT_TRUE(mine.contains("filter") && mine["filter"].is_null());
}

TEST(ProxyGroupSanitiser, EmptiedGroupsFallBackToDirect) {
  ProxyGroup all = Group("All", std::vector<std::string>{"gone"});
  all.includeAll = true;
  struct Case {
    ProxyGroup group;
    std::optional<std::vector<std::string>> proxies;
  } cases[] = {
      {Group("Gone", std::vector<std::string>{"gone"}), std::vector<std::string>{"DIRECT"}},
      {Group("Nothing", std::nullopt), std::vector<std::string>{"DIRECT"}},
      {Group("Use", std::vector<std::string>{"gone"}, std::vector<std::string>{"prov"}), std::vector<std::string>{}},
      {all, std::vector<std::string>{}},
  };
  // An empty proxies list is acceptable only if members come from elsewhere: "Use" still has the
  // provider prov, and "All" has includeAll. The other two get DIRECT, whether their list was
  // emptied or never set.
  for (const auto& c : cases) {
    auto r = sanitizeCustomProxyGroups({c.group}, kDoc);
    EXPECT_EQ(r.groups.at(0).proxies, c.proxies) << c.group.name;
    EXPECT_TRUE(r.changed) << c.group.name;
  }
  // Without custom groups nothing is retained either, although kDoc has groups of its own.
  auto empty = sanitizeCustomProxyGroups({}, kDoc);
  EXPECT_FALSE(empty.changed);
  EXPECT_TRUE(empty.proxyGroups.empty());
  // REJECT passes without being listed in kDoc, unlike PASS and GLOBAL above.
  auto clean = sanitizeCustomProxyGroups({Group("Ok", std::vector<std::string>{"hk1", "REJECT"})}, kDoc);
  EXPECT_FALSE(clean.changed);
  EXPECT_EQ(clean.droppedRefs, 0);
  // Wrong shapes are ignored.
  auto odd = sanitizeCustomProxyGroups({Group("X", std::vector<std::string>{"A"})},
                                       ui::Json::parse(R"({"proxies": 1, "proxy-groups": {}})"));
  // With "proxy-groups" an object instead of a list, A is unknown, which empties the group.
  EXPECT_EQ(odd.groups[0].proxies, std::vector<std::string>{"DIRECT"});
}

TEST(ProxyGroupSanitiser, Collectors) {
  auto groups = collectSubscriptionGroupsByName(
      ui::Json::parse(R"({"proxy-groups": [{"name": "a", "v": 1}, {"name": 5}, {"name": " a ", "v": 2}]})"));
  // " a " trims to "a" and so replaces the first entry's value while keeping its place; the number
  // 5 becomes the name "5".
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "a");
  EXPECT_EQ(groups[0].second["v"], 2);
  EXPECT_EQ(groups[1].first, "5");
  EXPECT_EQ(collectProxyProviderNamesFromRawConfig(kDoc), std::set<std::string>{"prov"});
  EXPECT_TRUE(collectProxyProviderNamesFromRawConfig(ui::Json::parse(R"({"proxy-providers": []})")).empty());
}

TEST(RuleLines, DropsRulesThatCannotWork) {
  // The third rule has no target and the fourth has empty content. MATCH is complete without
  // content.
  std::vector<Rule> rules = {Rule::parse("DOMAIN,example.com,DIRECT"), Rule::parse("MATCH,REJECT"),
                             Rule::parse("DOMAIN-SUFFIX,x.com"), Rule::parse("GEOIP,,DIRECT")};
  auto r = sanitizeRuleLines(rules);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"DOMAIN,example.com,DIRECT", "MATCH,REJECT"}));
  EXPECT_EQ(r.skipped, 2);
}

TEST(ProviderConfinement, EveryCacheLiesInTheProfilesOwnDirectory) {
  std::string dir = ::testing::TempDir() + "/confine_" + std::to_string(::getpid());
  fs::remove_all(dir);
  ui::Json doc = ui::Json::parse(R"({"proxy-providers": {
      "net": {"type": "http", "url": "https://sub.example/p", "path": "../../etc/passwd"},
      "local": {"type": "file", "path": "/etc/shadow"},
      "inline": {"type": "inline", "payload": []},
      "odd": 3}})");
  // A cache of the older naming (the URL's MD5 alone) moves to the new one.
  std::string legacy = dir + "/providers/12/proxies/" + ui::Md5Hex("https://sub.example/p");
  fs::create_directories(fs::path(legacy).parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // moved.
  std::ofstream(legacy) << "cache";
  confineProviders(doc, "proxy-providers", "proxies", dir, 12);
  auto& p = doc["proxy-providers"];
  // The provider's name is part of the hash, so two providers with one URL get different files.
  std::string net = dir + "/providers/12/proxies/" + ui::Md5Hex("net@https://sub.example/p");
  EXPECT_EQ(p["net"]["path"], net);
  EXPECT_TRUE(fs::exists(net));
  EXPECT_FALSE(fs::exists(legacy));
  // Without a URL the hash is taken from the section and the provider's name.
  EXPECT_EQ(p["local"]["path"], dir + "/providers/12/proxies/" + ui::Md5Hex("proxy-providers/local"));
  EXPECT_FALSE(p["inline"].contains("path"));
  EXPECT_EQ(p["odd"], 3);
  // The same URL in another profile has its own cache.
  ui::Json other = ui::Json::parse(R"({"proxy-providers": {"net": {"url": "https://sub.example/p"}}})");
  confineProviders(other, "proxy-providers", "proxies", dir, 999999);
  // This entry has no "type" and still gets a path.
  EXPECT_EQ(other["proxy-providers"]["net"]["path"],
            dir + "/providers/cf7a2b91e3d4086f/proxies/" + ui::Md5Hex("net@https://sub.example/p"));
  ui::Json notMap = ui::Json::parse(R"({"rule-providers": []})");
  confineProviders(notMap, "rule-providers", "rules", dir, 12);
  EXPECT_EQ(notMap, ui::Json::parse(R"({"rule-providers": []})"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelk::app
