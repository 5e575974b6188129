/*
 * Pins the SSID rules through the three functions alone, with no widgets or store. The cases cover
 * the dialog's refusals, the order of the list after an add or an edit, and deletion.
 */
#include "app/pages/settings/ssid_list.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"

namespace zelk::app::settings_pages {
namespace {

using List = std::vector<std::string>;

TEST(SsidList, TheDialogRefusesAnEmptyNameAndOneAlreadyListed) {
  // The expected messages are English, so that language is loaded before the first check.
  AppLocalizations::load("en");
  const List list{"Home", "Office"};
  EXPECT_EQ(ValidateSsid(list, std::nullopt, ""), "SSID cannot be empty");
  EXPECT_EQ(ValidateSsid(list, std::nullopt, "Office"), "Current SSID already exists");
  EXPECT_EQ(ValidateSsid(list, "Office", "Office"), std::nullopt) << "the SSID being edited";
  EXPECT_EQ(ValidateSsid(list, "Home", "Office"), "Current SSID already exists");
  EXPECT_EQ(ValidateSsid(list, std::nullopt, " Office"), std::nullopt) << "blanks count";
  EXPECT_EQ(ValidateSsid(list, std::nullopt, "office"), std::nullopt) << "case counts";
}

TEST(SsidList, AnAddGoesLastAnEditMovesToTheEndAndTheSameTextChangesNothing) {
  // An empty `after` means no change, which differs from an empty list.
  struct Case {
    List list;
    std::optional<std::string> edited;
    std::string text;
    std::optional<List> after;
  } cases[] = {
      {{}, std::nullopt, "Cafe", List{"Cafe"}},
      {{"A", "C"}, std::nullopt, "B", List{"A", "C", "B"}},
      {{"A", "C"}, "A", "B", List{"C", "B"}},
      {{"A", "C"}, "A", "A", std::nullopt},
      {{"A", "C", "A"}, std::nullopt, "D", List{"A", "C", "D"}},
      {{"A"}, std::nullopt, " A ", List{"A", " A "}},
  };
  // The typed text is printed on failure to tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(SsidsAfter(c.list, c.edited, c.text), c.after) << c.text;
}

TEST(SsidList, DeletingTheSelectionKeepsTheRestInOrder) {
  EXPECT_EQ(SsidsWithout({"A", "B", "C"}, {"A", "C"}), List{"B"});
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(SsidsWithout({"A", "B"}, {}), (List{"A", "B"}));
}

}  // namespace
}  // namespace zelk::app::settings_pages
