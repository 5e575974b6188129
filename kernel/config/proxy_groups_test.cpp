#include "kernel/config/proxy_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/common/structure/value.h"
#include "kernel/config/document.h"

namespace zelk::config {
namespace {

std::vector<Mapping> Groups(std::string_view yaml) {
  auto v = structure::ParseYaml(yaml);
  EXPECT_TRUE(v && v->IsList()) << yaml;
  std::vector<Mapping> out;
  if (!v || !v->IsList()) return out;
  for (const auto& item : v->AsList()) out.push_back(item.AsMap());
  return out;
}

std::string Names(const std::vector<Mapping>& groups) {
  std::string out;
  for (const Mapping& g : groups) {
    if (!out.empty()) out += ",";
    const auto* name = g.Find("name");
    auto text = name ? document::ScalarText(*name) : std::nullopt;
    out += text.value_or("?");
  }
  return out;
}

struct SortCase {
  const char* what;
  const char* groups;
  const char* order;  // names after the sort; empty when it fails
  const char* error;
};

TEST(ProxyGroupsDagSort, OrdersGroupsAfterTheGroupsTheyList) {
  const SortCase cases[] = {
      {"no groups", "[]", "", ""},
      {"listing only proxies", "[{name: A, proxies: [p, q]}]", "A", ""},
      {"A lists B defined later", "[{name: A, proxies: [B]}, {name: B, proxies: [p]}]", "B,A", ""},
      {"chain in reverse document order",
       "[{name: A, proxies: [B, p]}, {name: B, proxies: [C]}, {name: C, proxies: [DIRECT]}]",
       "C,B,A", ""},
      {"use and include-all make no edges",
       "[{name: A, use: [B], include-all: true}, {name: B, proxies: [p]}]", "B,A", ""},
      {"a member listed twice", "[{name: A, proxies: [B, B]}, {name: B}]", "B,A", ""},
      {"weakly typed members", "[{name: 7, proxies: [8]}, {name: 8}]", "8,7", ""},
      {"a group listing itself", "[{name: A, proxies: [A]}]", "",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A]"},
      {"two groups listing each other, a third only listing one",
       "[{name: C, proxies: [A]}, {name: A, proxies: [B, p]}, {name: B, proxies: [A]}]", "",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"a group below a loop is not reported",
       "[{name: A, proxies: [B, D]}, {name: B, proxies: [A]}, {name: D, proxies: [p]}]", "",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"duplicate name", "[{name: A}, {name: B, proxies: [A]}, {name: A}]", "",
       "ProxyGroup A: duplicate group name"},
      {"listed before defined, then defined twice",
       "[{name: B, proxies: [A]}, {name: A}, {name: A}]", "", "ProxyGroup A: duplicate group name"},
      {"missing name", "[{proxies: [p]}]", "",
       "ProxyGroup : '' has unset fields: name"},
      {"members not a list", "[{name: A, proxies: {p: 1}}]", "",
       "ProxyGroup A: 'proxies' is not a slice"},
  };
  for (const auto& c : cases) {
    auto groups = Groups(c.groups);
    const std::string before = Names(groups);
    auto r = proxyGroupsDagSort(groups);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      EXPECT_EQ(Names(groups), c.order) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.error) << c.what;
      EXPECT_EQ(Names(groups), before) << c.what << ": the list changed on failure";
    }
  }
}

TEST(ProxyGroupsDagSort, EveryGroupFollowsItsMembersInAWideGraph) {
  // Each group i lists groups i+1 and i+2 (defined later), and proxy p.
  std::string yaml = "[";
  const int n = 40;
  for (int i = 0; i < n; ++i) {
    yaml += fmt::format("{}{{name: g{}, proxies: [p", i == 0 ? "" : ",", i);
    for (int j : {i + 1, i + 2}) {
      if (j < n) yaml += fmt::format(", g{}", j);
    }
    yaml += "]}";
  }
  yaml += "]";
  auto groups = Groups(yaml);
  ASSERT_TRUE(proxyGroupsDagSort(groups));
  ASSERT_EQ(groups.size(), static_cast<std::size_t>(n));
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < groups.size(); ++i) at[groups[i].Find("name")->AsString()] = i;
  ASSERT_EQ(at.size(), static_cast<std::size_t>(n));
  for (int i = 0; i + 1 < n; ++i) {
    EXPECT_LT(at[fmt::format("g{}", i + 1)], at[fmt::format("g{}", i)]);
  }
}

}  // namespace
}  // namespace zelk::config
