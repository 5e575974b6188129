/*
 * Checks the dependency sort of proxy groups on small YAML documents. Groups turns a YAML list
 * into the mappings the sort takes, and Names flattens the result into one comma-joined string, so
 * a whole order compares as text. One test runs a table of success and failure cases through both
 * helpers; the other generates a larger graph with many shared members and compares positions.
 */
#include "kernel/config/proxy_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/common/structure/value.h"
#include "kernel/config/document.h"

namespace zelk::config {
namespace {

// Uses EXPECT because gtest's ASSERT macros return void and this function returns a value; hence
// the separate early return, which yields an empty list once the failure is recorded.
std::vector<Mapping> Groups(std::string_view yaml) {
  auto v = structure::ParseYaml(yaml);
  EXPECT_TRUE(v && v->IsList()) << yaml;
  std::vector<Mapping> out;
  if (!v || !v->IsList()) return out;
  for (const auto& item : v->AsList()) out.push_back(item.AsMap());
  return out;
}

// A group without a scalar name shows as "?", so the missing-name case still has text to compare.
// Numeric names become text, so the name 7 reads "7".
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

// An empty error marks a case that must succeed; order cannot tell, as it is also empty for the
// empty list.
struct SortCase {
  const char* what;
  const char* groups;
  const char* order;  // names after the sort; empty when it fails
  const char* error;
};

TEST(ProxyGroupsDagSort, OrdersGroupsAfterTheGroupsTheyList) {
  // Expected orders are exact even between unrelated groups: with `use` making no edge, A and B
  // still come out as B,A. Members that name no group, such as p, are ignored.
  const SortCase cases[] = {
      {"no groups", "[]", "", ""},
      {"listing only proxies", "[{type: select, name: A, proxies: [p, q]}]", "A", ""},
      {"A lists B defined later", "[{type: select, name: A, proxies: [B]}, {type: select, name: B, proxies: [p]}]",
       "B,A", ""},
      {"chain in reverse document order",
       "[{type: select, name: A, proxies: [B, p]}, {type: select, name: B, proxies: [C]}, {type: select, name: C, "
       "proxies: [DIRECT]}]",
       "C,B,A", ""},
      {"use and include-all make no edges",
       "[{type: select, name: A, use: [B], include-all: true}, {type: select, name: B, proxies: [p]}]", "B,A", ""},
      {"a member listed twice", "[{type: select, name: A, proxies: [B, B]}, {type: select, name: B}]", "B,A", ""},
      {"weakly typed members", "[{type: select, name: 7, proxies: [8]}, {type: select, name: 8}]", "8,7", ""},
      {"a group listing itself", "[{type: select, name: A, proxies: [A]}]", "",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A]"},
      {"two groups listing each other, a third only listing one",
       "[{type: select, name: C, proxies: [A]}, {type: select, name: A, proxies: [B, p]}, {type: select, name: B, "
       "proxies: [A]}]",
       "", "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"a group below a loop is not reported",
       "[{type: select, name: A, proxies: [B, D]}, {type: select, name: B, proxies: [A]}, {type: select, name: D, "
       "proxies: [p]}]",
       "", "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"duplicate name", "[{type: select, name: A}, {type: select, name: B, proxies: [A]}, {type: select, name: A}]",
       "", "ProxyGroup A: duplicate group name"},
      {"listed before defined, then defined twice",
       "[{type: select, name: B, proxies: [A]}, {type: select, name: A}, {type: select, name: A}]", "",
       "ProxyGroup A: duplicate group name"},
      {"missing name", "[{type: select, proxies: [p]}]", "", "ProxyGroup : '' has unset fields: name"},
      {"missing type", "[{name: A, proxies: [p]}]", "", "ProxyGroup A: '' has unset fields: type"},
      {"members not a list", "[{type: select, name: A, proxies: {p: 1}}]", "",
       "ProxyGroup A: 'proxies' is not a slice"},
  };
  for (const auto& c : cases) {
    auto groups = Groups(c.groups);
    // Only names are compared, so this detects reordering or loss, not edits inside a mapping.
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
  // Enough to expose a walk that revisits shared members: starting from g0 it would make about 268
  // million visits.
  const int n = 40;
  for (int i = 0; i < n; ++i) {
    yaml += fmt::format("{}{{type: select, name: g{}, proxies: [p", i == 0 ? "" : ",", i);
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
  // Each name is present exactly once, so the lookups below cannot insert a zero position.
  ASSERT_EQ(at.size(), static_cast<std::size_t>(n));
  // Neighbours suffice: g2 before g1 and g1 before g0 also puts g2 before g0.
  for (int i = 0; i + 1 < n; ++i) {
    EXPECT_LT(at[fmt::format("g{}", i + 1)], at[fmt::format("g{}", i)]);
  }
}

}  // namespace
}  // namespace zelk::config
