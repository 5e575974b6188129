// The decisions of the proxies views without a window: which proxies an automatic test takes,
// the delay chip's look, what a tap stores, the card heights and the offset of the selected row.
#include "app/pages/proxies/proxy_common.h"

#include <gtest/gtest.h>

namespace zelk::app::pages {
namespace {

// The default type is not one of the group types, so a plain P("name") counts as an ordinary
// proxy.
Proxy P(std::string name, std::string type = "Shadowsocks") {
  return Proxy{std::move(name), std::move(type), std::nullopt};
}

// Types match in exact case and built-in names in any case, so "Nested" of type "selector" stays
// while "direct" goes. The expected list also fixes the order.
TEST(ProxyCommonTest, AutomaticTestTargets) {
  EXPECT_EQ(selectableDelayTestProxies({P("HK 01"), P("Auto", "URLTest"), P("Reject-Drop", "RejectDrop"),
                                        P("direct", "Direct"), P("Nested", "selector"), P("PASS", "Pass"),
                                        P("JP 02", "Vmess")}),
            (std::vector<Proxy>{P("HK 01"), P("Nested", "selector"), P("JP 02", "Vmess")}));
  for (const char* type : {"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"})
    EXPECT_TRUE(isGroupProxy(P("g", type))) << type;
  EXPECT_FALSE(isGroupProxy(P("g", "urltest")));
  for (const char* name : {"DIRECT", "reject", "Reject-Drop", "pass", "COMPATIBLE"})
    EXPECT_TRUE(isBuiltinUntestableProxy(P(name))) << name;
  // A name that merely begins with a built-in one is still testable.
  EXPECT_FALSE(isBuiltinUntestableProxy(P("DIRECTLY")));

  Group a, b;
  a.name = "Proxy";
  b.name = "Auto";
  EXPECT_EQ(preferredDelayTestGroup("Auto", {a, b})->name, "Auto");
  EXPECT_EQ(preferredDelayTestGroup("Nowhere", {a, b})->name, "Proxy");
  EXPECT_EQ(preferredDelayTestGroup("", {a, b})->name, "Proxy");
  // The groups are swapped here, which shows that the fallback is the first in the list and not a
  // particular name.
  EXPECT_EQ(preferredDelayTestGroup(std::nullopt, {b, a})->name, "Auto");
  // A name is given but there are no groups, so the result is empty.
  EXPECT_FALSE(preferredDelayTestGroup("Proxy", {}).has_value());
}

TEST(ProxyCommonTest, DelayChip) {
  // The colours are written out rather than taken from proxyCardDelayColour, so a change there
  // fails this test.
  const auto red = colour::Color::FromArgb(0xFFF44336), green = colour::Color::FromArgb(0xFF4CAF50),
             amber = colour::Color::FromArgb(0xFFC57F0A);
  struct Case {
    std::optional<int64_t> delay;
    bool testing;
    DelayChipLook look;
  };
  // The cases sit on both sides of each bound: -1 and 0 for the colour, 599 and 600 for green and
  // amber. The last two show that testing hides a delay and also covers a missing one. "Timeout"
  // needs the English texts to be in use.
  const Case cases[] = {
      {-1, false, {DelayChipKind::measured, "Timeout", red}},
      {0, false, {DelayChipKind::measured, "Timeout", green}},
      {599, false, {DelayChipKind::measured, "599 ms", green}},
      {600, false, {DelayChipKind::measured, "600 ms", amber}},
      {std::nullopt, false, {DelayChipKind::untested, "", {}}},
      {87, true, {DelayChipKind::testing, "", {}}},
      {std::nullopt, true, {DelayChipKind::testing, "", {}}},
  };
  // -99 stands for no delay in the failure message, since -1 is a real case above.
  for (const auto& c : cases)
    EXPECT_EQ(delayChipOf(c.delay, c.testing), c.look) << c.delay.value_or(-99) << " " << c.testing;
}

// Each row gives the group type, the tapped proxy, the stored pick and the effective selection,
// then the plan expected.
TEST(ProxyCommonTest, TapRules) {
  using O = ProxyTapOutcome;
  struct Case {
    GroupType type;
    std::string proxy;
    std::optional<std::string> fixed, selected;
    ProxyTapPlan plan;
  };
  // The same tap on A differs by type and pick: a selector stores A again, a URL-test group with A
  // fixed releases it, and one without a pick does nothing. The Fallback row with "" shows that an
  // empty pick counts as none.
  const Case cases[] = {
      {GroupType::Selector, "B", "A", "A", {O::store, "B"}},
      {GroupType::Selector, "A", "A", "A", {O::store, "A"}},
      {GroupType::URLTest, "A", "A", "A", {O::store, ""}},  // the fixed pick is released
      {GroupType::URLTest, "B", "A", "A", {O::store, "B"}},
      {GroupType::URLTest, "A", std::nullopt, "A", {O::nothing, ""}},  // already the automatic choice
      {GroupType::Fallback, "A", "", "A", {O::nothing, ""}},
      {GroupType::Fallback, "B", std::nullopt, "A", {O::store, "B"}},
      {GroupType::LoadBalance, "A", std::nullopt, std::nullopt, {O::notSelectable, ""}},
      {GroupType::Relay, "A", std::nullopt, std::nullopt, {O::notSelectable, ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(planProxyTap(c.type, c.proxy, c.fixed, c.selected), c.plan) << static_cast<int>(c.type) << " " << c.proxy;
}

// The inputs are whole numbers that doubles hold exactly, so EXPECT_EQ needs no tolerance.
TEST(ProxyCommonTest, HeightsAndSelectedOffset) {
  // 30 is 10 above the threshold of 20, but growth stops at 8: 64 + 8 = 72.
  EXPECT_EQ(sheetItemHeightOf(ProxyCardType::min, 30), 72);
  EXPECT_EQ(sheetItemHeightOf(ProxyCardType::expand, 20), 76);
  EXPECT_EQ(sheetItemHeightOf(ProxyCardType::shrink, 24), 74);
  // 12 lies below the threshold and must not make the card smaller than 76.
  EXPECT_EQ(sheetItemHeightOf(ProxyCardType::expand, 12), 76);
  // base = 2 x 20 + 10 + 16 + 4 + 1 = 71
  EXPECT_EQ(itemHeightOf(ProxyCardType::expand, 20, 16, 16), 90);
  EXPECT_EQ(itemHeightOf(ProxyCardType::shrink, 20, 16, 16), 71);
  EXPECT_EQ(itemHeightOf(ProxyCardType::min, 20, 16, 16), 51);
  // Index 7 in 3 columns is row 2, with one gap counted.
  EXPECT_EQ(scrollToSelectedOffset(3, 7, 90), 2 * 90 + 8);
  // The first row comes out negative, before the caller adds its allowance.
  EXPECT_EQ(scrollToSelectedOffset(3, 0, 90), -8);
  // In one column the index is the row.
  EXPECT_EQ(scrollToSelectedOffset(1, 2, 50), 2 * 50 + 8);
}

}  // namespace
}  // namespace zelk::app::pages
