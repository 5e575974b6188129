/*
 * Checks the labels of pages, languages, modes and scheme variants against the shipped English
 * table. The fixture installs a scoped registry and loads English before each test body, because
 * the label functions throw without a current locale. The expected texts are the English messages
 * themselves, so a change of wording in that table has to be repeated here.
 */
#include "app/l10n/labels.h"

#include <gtest/gtest.h>

#include "app/l10n/intl/messages_all.h"
#include "app/l10n/l10n.h"
#include "app/l10n/message_registry.h"

namespace zelk::app {
namespace {

class Labels : public ::testing::Test {
 protected:
  // Members are initialised before the constructor body runs, although scoped_ is declared below
  // it. The load therefore already finds the scoped registry in place.
  Labels() { AppLocalizations::load(Locale{"en", std::nullopt, std::nullopt}); }
  ScopedMessageRegistry scoped_{&findExactMessageTable};
};

TEST_F(Labels, PagesHaveTheirNamesAndSomeADescription) {
  struct Case {
    PageLabel page;
    const char* label;
    // An optional, so that a page with no description is told apart from one with an empty text.
    std::optional<std::string> description;
  } cases[] = {
      {PageLabel::dashboard, "Home", std::nullopt},
      {PageLabel::proxies, "Proxies", std::nullopt},
      {PageLabel::profiles, "Profiles", std::nullopt},
      {PageLabel::tools, "Tools", std::nullopt},
      {PageLabel::logs, "Logs", "Log capture records"},
      {PageLabel::requests, "Requests", "View recently request records"},
      {PageLabel::resources, "Resources", "External resource related info"},
      {PageLabel::connections, "Connections", "View current connections data"},
      {PageLabel::plans, "Plans", "Subscription Plans"},
      {PageLabel::profile, "My Profile", std::nullopt},
      {PageLabel::more, "More", "Quick links and more features"},
  };
  for (const auto& c : cases) {
    // Name(c.page) is printed on failure to show which row of the table went wrong.
    EXPECT_EQ(PageLabelL10n::label(c.page), c.label) << Name(c.page);
    EXPECT_EQ(PageLabelL10n::description(c.page), c.description) << Name(c.page);
  }
}

// The last two locales show the fallback: "de" is not supported, and zh_Hant_TW differs from the
// listed "zh_TW" by its script, so both come back as their text form.
TEST_F(Labels, LanguagesModesAndSchemeVariants) {
  struct Case {
    Locale locale;
    const char* label;
  } locales[] = {
      {{"en", std::nullopt, std::nullopt}, "English"},
      {{"ja", std::nullopt, std::nullopt}, "日本語"},
      {{"ko", std::nullopt, std::nullopt}, "한국인"},
      {{"ru", std::nullopt, std::nullopt}, "Русский"},
      {{"vi", std::nullopt, std::nullopt}, "Tiếng Việt"},
      {{"zh", std::nullopt, "CN"}, "Simplified Chinese"},
      {{"zh", std::nullopt, "TW"}, "中文繁体"},
      {{"de", std::nullopt, std::nullopt}, "de"},
      {{"zh", "Hant", "TW"}, "zh_Hant_TW"},
  };
  for (const auto& c : locales) EXPECT_EQ(LocaleL10n::label(c.locale), c.label) << localeText(c.locale);
  // The label need not resemble the value's name: Mode::rule reads "Smart" in English.
  EXPECT_EQ(ModeL10n::label(Mode::rule), "Smart");
  EXPECT_EQ(ModeL10n::label(Mode::global), "Global");
  EXPECT_EQ(ModeL10n::label(Mode::direct), "Direct");
  const std::pair<SchemeVariant, const char*> variants[] = {
      {SchemeVariant::tonalSpot, "TonalSpot"},   {SchemeVariant::fidelity, "Fidelity"},
      {SchemeVariant::monochrome, "Monochrome"}, {SchemeVariant::neutral, "Neutral"},
      {SchemeVariant::vibrant, "Vibrant"},       {SchemeVariant::expressive, "Expressive"},
      {SchemeVariant::content, "Content"},       {SchemeVariant::rainbow, "Rainbow"},
      {SchemeVariant::fruitSalad, "FruitSalad"}};
  for (const auto& [variant, label] : variants) EXPECT_EQ(DynamicSchemeVariantL10n::label(variant), label);
}

}  // namespace
}  // namespace zelk::app
