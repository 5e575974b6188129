/*
 * Pins down the validators and the page model behind the input pages, without building any
 * widgets. The validator tests compare whole English messages, so they depend on the catalogue's
 * wording as well as on the order of the checks. The model tests run as one sequence of steps
 * each, where later expectations rest on the state left by earlier calls.
 */
#include "app/widgets/input/validators.h"

#include <gtest/gtest.h>

#include "app/widgets/input/input_page_model.h"

namespace zelk::app::widgets {
namespace {

// The catalogue's texts; before any language is loaded they are the English ones.
const ValidatorTexts kTexts = ValidatorTextsOf(AppLocalizations::of());

TEST(SplitValues, CommasOfBothWidthsTrimmedWithoutEmptiesOrRepeats) {
  // The second "a" is a repeat and the piece between the two adjacent commas is empty, so five
  // pieces shrink to three.
  EXPECT_EQ(SplitValues(" a, x\xEF\xBC\x8C a ,, c "), (std::vector<std::string>{"a", "x", "c"}));
  EXPECT_TRUE(SplitValues(" , ,\xEF\xBC\x8C ").empty());
  EXPECT_EQ(SplitValues("one"), (std::vector<std::string>{"one"}));
}

TEST(AddValidator, RefusesEmptyTooLongAndExistingValues) {
  // Each case gives the typed text, the values already listed, the limit and the expected answer.
  // In "abc, abcdef" the first value fits the limit of 5 and the second, at 6, fails the whole
  // text.
  struct Case {
    std::string text;
    std::vector<std::string> items;
    int maxLength;
    Validation answer;
  } cases[] = {
      {" a, b\xEF\xBC\x8C a ,, c", {"b"}, 100, "Current Value already exists"},
      {" a, x\xEF\xBC\x8C a ,, c", {"b"}, 100, std::nullopt},
      {" , ,", {}, 100, "Value cannot be empty"},
      {"abc, abcdef", {}, 5, "Value must be at most 5 characters"},
      {"\U0001F600\U0001F600\U0001F600", {}, 5, "Value must be at most 5 characters"},  // six UTF-16 units
      {"\U0001F600\U0001F600", {}, 5, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AddValidator(c.text, c.items, c.maxLength, "Value", kTexts), c.answer) << c.text;
}

TEST(EditValidator, TheSameValueOrANewOneIsAccepted) {
  const std::vector<std::string> items = {"a", "b"};
  EXPECT_EQ(EditValidator("a", items, "a", "Value", kTexts), std::nullopt);
  EXPECT_EQ(EditValidator("b", items, "a", "Value", kTexts), "Current Value already exists");
  // The spaces stay in the comparison; " c " passes because no item equals it.
  EXPECT_EQ(EditValidator(" c ", items, "a", "Value", kTexts), std::nullopt);
}

TEST(UniqueValidator, KeysStayUnique) {
  const std::vector<Entry> entries = {{"k1", "v1"}, {"k2", "v2"}};
  EXPECT_EQ(UniqueValidator("k1", entries, std::nullopt, "Key", kTexts), "Current Key already exists");
  EXPECT_EQ(UniqueValidator("k1", entries, std::string("k1"), "Key", kTexts), std::nullopt);
  EXPECT_EQ(UniqueValidator("k2", entries, std::string("k1"), "Key", kTexts), "Current Key already exists");
  EXPECT_EQ(UniqueValidator("k3", entries, std::nullopt, "Key", kTexts), std::nullopt);
}

TEST(FieldValidation, TheFieldsOwnCheckComesFirstThenTheEmptyOne) {
  // An empty text gets no error from this check, so the "Key cannot be empty" answer below must
  // come from the fallback.
  auto own = [](const std::string& t) -> Validation { return t == "bad" ? Validation("bad key") : std::nullopt; };
  EXPECT_EQ(FieldValidation("bad", own, "Key", kTexts), "bad key");
  EXPECT_EQ(FieldValidation("", own, "Key", kTexts), "Key cannot be empty");
  EXPECT_EQ(FieldValidation("", nullptr, "Value", kTexts), "Value cannot be empty");
  EXPECT_EQ(FieldValidation(" x ", nullptr, "Value", kTexts), std::nullopt);
}

TEST(InputPageModel, SelectionDeleteResetAndBack) {
  auto m = ListInputModel({"1", "2", "3"});
  EXPECT_EQ(m.actions(), (InputPageActions{false, false, false}));
  // The target index counts after the removal: taking "1" out leaves 2, 3, and index 2 then puts
  // it at the end.
  m.reorder(0, 2);
  EXPECT_EQ(m.items(), (std::vector<std::string>{"2", "3", "1"}));
  EXPECT_EQ(m.actions(), (InputPageActions{false, true, false}));
  m.toggleSelected("3");
  m.toggleSelected("1");
  // The order still differs from the opening one, but a selection replaces Reset with Delete and
  // Select all.
  EXPECT_EQ(m.actions(), (InputPageActions{true, false, true}));
  m.selectAll();
  EXPECT_EQ(m.selection().size(), 3u);
  m.selectAll();  // everything selected: none
  EXPECT_TRUE(m.selection().empty());
  m.toggleSelected("2");
  EXPECT_TRUE(m.back());   // the first back clears the selection
  EXPECT_FALSE(m.back());  // the second closes the page
  m.toggleSelected("2");
  m.toggleSelected("3");
  // Removes "2" and "3" from 2, 3, 1 and empties the selection too, which lets Reset come back.
  m.deleteSelected();
  EXPECT_EQ(m.items(), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(m.selection().empty());
  EXPECT_TRUE(m.actions().resetButton);
  m.reset();
  // Reset restores the list the model was created with, undoing both the deletion and the earlier
  // reorder.
  EXPECT_EQ(m.items(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(InputPageModel, AnEditedEntryKeepsItsPlaceAndAReadOnlyMapChangesNothing) {
  auto m = MapInputModel({{"a", "1"}, {"b", "2"}, {"c", "3"}}, false);
  // The entry is found by its old key "b", although the new entry carries the key "z".
  m.replace("b", {"z", "9"});
  EXPECT_EQ(m.items(), (std::vector<Entry>{{"a", "1"}, {"z", "9"}, {"c", "3"}}));
  m.append({{"d", "4"}});
  EXPECT_EQ(m.items().back(), (Entry{"d", "4"}));
  auto ro = MapInputModel({{"a", "1"}, {"b", "2"}}, true);
  // A read-only model ignores these calls by itself, without relying on the page to hold them
  // back.
  ro.toggleSelected({"a", "1"});
  ro.reorder(0, 1);
  EXPECT_TRUE(ro.selection().empty());
  EXPECT_FALSE(ro.changed());
  EXPECT_EQ(ro.actions(), InputPageActions{});
}

}  // namespace
}  // namespace zelk::app::widgets
