// What the node selector decides without drawing: the group it follows, the node the traffic
// finally uses and the card's text for each state of the subscription.
#include "app/pages/proxies/proxy_selector_selection.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"

namespace zelk::app::pages {
namespace {

// Builds a group as the core would report it. Each member becomes a Proxy of the same fixed type,
// so the cases differ in names, choices and URLs alone. Leaving out `url` gives a group without a
// test URL, for which the selection cases expect "".
Group G(std::string name, GroupType type, std::vector<std::string> members, std::optional<std::string> now,
        std::optional<std::string> url = std::nullopt) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  for (auto& m : members) g.all.push_back(Proxy{m, "Shadowsocks", std::nullopt});
  g.now = std::move(now);
  g.testUrl = std::move(url);
  return g;
}

TEST(ProxySelectorSelection, TheShownGroup) {
  // A name that contains "global" in any case wins wherever it stands, and the earliest such name
  // wins over later ones: "global-out" comes before "GLOBAL" and is shown. With no such name the
  // first group is taken, and an empty list gives none.
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{"Proxy", "Auto", "Streaming GLOBAL"}, "Streaming GLOBAL"},
      {{"Proxy", "Auto"}, "Proxy"},
      {{"Proxy", "global-out", "GLOBAL"}, "global-out"},  // any case
      {{"Auto", "GLOBAL"}, "GLOBAL"},
  };
  for (const auto& [names, shown] : cases)
    EXPECT_EQ(shownSelectorGroup(names), shown) << ::testing::PrintToString(names);
}

// An empty string counts as no value on either side, so "" falls through to "JP 01", and a missing
// first value with an empty second gives nullopt rather than "".
TEST(ProxySelectorSelection, FixedThenNow) {
  EXPECT_EQ(preferFixedThenNow("JP 02", "JP 01"), "JP 02");
  EXPECT_EQ(preferFixedThenNow("", "JP 01"), "JP 01");
  EXPECT_EQ(preferFixedThenNow(std::nullopt, ""), std::nullopt);
  EXPECT_EQ(preferFixedThenNow(std::nullopt, std::nullopt), std::nullopt);
}

TEST(ProxySelectorSelection, TheNodeTheShownGroupUses) {
  // Two different URLs, so a result tells whether a URL came from the shown group (u) or from the
  // group picked inside it (a).
  const std::string u = "http://t/204", a = "http://a/204";
  const std::vector<Group> groups = {
      G("Proxy", GroupType::Selector, {"Auto", "HK 01", "JP 02"}, "HK 01", u),
      G("Auto", GroupType::URLTest, {"HK 01", "JP 02"}, "HK 01", a),
      G("Fixed", GroupType::URLTest, {"JP 01", "JP 02"}, "JP 01"),
      G("Empty", GroupType::Selector, {"HK 01"}, std::nullopt),
      G("Inner", GroupType::Selector, {"Plain"}, "", std::nullopt),
      G("Outer", GroupType::Selector, {"Inner"}, "Inner", u),
  };
  // In `want`, the values are the shown group's pick, the node at the end, the shown group's URL,
  // the URL that goes with the end node, and whether the pick led on through a group.
  struct Case {
    const char* name;
    std::optional<std::string> shown;
    bool hasNodes;
    SelectedMap picks;
    ProxySelectorSelection want;
  };
  // Stored picks go before the core's choice at both levels. With Proxy set to Auto, Auto's own
  // choice "HK 01" is the end node and the second URL is a; storing "JP 02" for Auto changes that
  // node alone. Outer shows the stop: Inner has an empty choice, so Inner itself stays the end
  // node, with u twice and false.
  const std::vector<Case> cases = {
      {"no nodes", "Proxy", false, {}, {}},
      {"no group shown", std::nullopt, true, {}, {}},
      {"unknown group", "Gone", true, {}, {}},
      {"the core's choice", "Proxy", true, {}, {"HK 01", "HK 01", u, u, false}},
      {"the stored pick first", "Proxy", true, {{"Proxy", "JP 02"}}, {"JP 02", "JP 02", u, u, false}},
      {"a picked automatic group and its node", "Proxy", true, {{"Proxy", "Auto"}}, {"Auto", "HK 01", u, a, true}},
      {"a picked group's own pick",
       "Proxy",
       true,
       {{"Proxy", "Auto"}, {"Auto", "JP 02"}},
       {"Auto", "JP 02", u, a, true}},
      {"a computed group's fixed pick", "Fixed", true, {{"Fixed", "JP 02"}}, {"JP 02", "JP 02", "", "", false}},
      {"a computed group without a pick", "Fixed", true, {}, {"JP 01", "JP 01", "", "", false}},
      {"nothing picked nor chosen", "Empty", true, {}, {std::nullopt, std::nullopt, "", "", false}},
      {"a picked group that chose nothing", "Outer", true, {}, {"Inner", "Inner", u, u, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(selectionOf(c.shown, c.hasNodes, groups, c.picks), c.want) << c.name;
}

TEST(ProxySelectorSelection, TheCardsText) {
  // The wanted strings below are the English texts, so the language has to be set before the first
  // comparison.
  AppLocalizations::load("en");
  // `sameNode` has equal group and node names, which must print once and not as "Auto - Auto".
  const ProxySelectorSelection none{}, plain{"JP 02", "JP 02", "", "", false}, nested{"Auto", "HK 01", "", "", true},
      sameNode{"Auto", "Auto", "", "", true};
  struct Case {
    bool hasNodes, usable;
    ProxySelectorSelection selection;
    std::optional<std::string> message;
    std::string want;
  };
  // Nodes decide first. Without them a usable subscription asks for an update even though a
  // message is given, and an unusable one shows its message, or the general text when there is
  // none.
  const std::vector<Case> cases = {
      {true, true, none, std::nullopt, "No nodes available"},
      {true, true, plain, std::nullopt, "JP 02"},
      {true, true, nested, std::nullopt, "Auto - HK 01"},
      {true, true, sameNode, std::nullopt, "Auto"},
      {false, true, plain, "expired", "Click to update nodes"},
      {false, false, none, "Your plan has expired", "Your plan has expired"},
      {false, false, none, std::nullopt, "Invalid subscription"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selectorDisplayText(c.hasNodes, c.usable, c.selection, c.message), c.want) << c.want;
}

TEST(ProxySelectorSelection, DelayColours) {
  // Both sides of each limit are tried: 99 and 100, then 199 and 200. The upper class starts at
  // the round number.
  for (auto [delay, cls] : std::vector<std::pair<int64_t, std::string>>{
           {1, "fast"}, {99, "fast"}, {100, "medium"}, {199, "medium"}, {200, "slow"}})
    EXPECT_EQ(selectorDelayClass(delay), cls) << delay;
}

}  // namespace
}  // namespace zelk::app::pages
