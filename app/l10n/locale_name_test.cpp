/*
 * Pins down the name rules with tables of cases: the canonical form, the order of the candidates,
 * the match against a fixed set of tables, and the way between Locale and text. The functions are
 * pure, so the rows don't depend on each other and can be added in any order.
 */
#include "app/l10n/locale_name.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

// "english" and "de.DE" have no "-" or "_" at index 2 or 3, so they come back unchanged.
TEST(LocaleNames, CanonicalForm) {
  struct Case {
    const char* name;
    const char* canonical;
  } cases[] = {
      {"C", "en_ISO"},        {"en", "en"},           {"en_us", "en_US"},   {"en-us", "en_US"},
      {"zh-cn", "zh_CN"},     {"zh_CN", "zh_CN"},     {"fil-ph", "fil_PH"}, {"zh_Hant_TW", "zh_Hant_TW"},
      {"zh-Hant", "zh_Hant"}, {"english", "english"}, {"de.DE", "de.DE"},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalizedLocale(c.name), c.canonical) << c.name;
}

// "ZH-Hant-tw" passes through each step: the name itself, the first separator replaced, the script
// dropped and the region raised to "ZH_TW", then the lowered language "zh". For "en_US" the
// canonical form equals the name and is left out.
TEST(LocaleNames, CandidatesInTheOrderTheyAreTried) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V candidates;
  } cases[] = {
      {"en", V{"en"}},
      {"en_US", V{"en_US", "en"}},
      {"en_us", V{"en_us", "en_US", "en"}},
      {"zh_Hant_TW", V{"zh_Hant_TW", "zh_TW", "zh"}},
      {"zh_Hans_CN", V{"zh_Hans_CN", "zh_CN", "zh"}},
      {"ZH-Hant-tw", V{"ZH-Hant-tw", "ZH_Hant-tw", "ZH_TW", "zh"}},
      {"EN", V{"EN", "en"}},
      {"english", V{"english"}},
  };
  for (const auto& c : cases) EXPECT_EQ(localeNameCandidates(c.name), c.candidates) << c.name;
}

// "zh_HK" yields only "zh_HK" and "zh". Neither is in the set, so there is no match; another
// region's Chinese table is not chosen in its place.
TEST(LocaleNames, MatchTakesTheFirstAvailableCandidate) {
  auto seven = [](std::string_view n) {
    for (std::string_view t : {"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"})
      if (t == n) return true;
    return false;
  };
  struct Case {
    const char* name;
    std::optional<std::string> match;
  } cases[] = {{"zh_Hant_TW", "zh_TW"}, {"zh-cn", "zh_CN"},      {"en_US", "en"},         {"ja_JP", "ja"},
               {"zh", std::nullopt},    {"zh_HK", std::nullopt}, {"zh_SG", std::nullopt}, {"de_DE", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(matchLocaleName(c.name, seven), c.match) << c.name;
}

TEST(LocaleNames, NameOfALoadedLocale) {
  struct Case {
    Locale locale;
    const char* name;
  } cases[] = {
      {{"en", std::nullopt, std::nullopt}, "en"}, {{"zh", std::nullopt, "CN"}, "zh_CN"},
      {{"zh", "Hant", "TW"}, "zh_Hant_TW"},       {{"en", std::nullopt, ""}, "en"},
      {{"en", std::nullopt, "us"}, "en_US"},      {{"de", std::nullopt, "DE"}, "de_DE"},
  };
  for (const auto& c : cases) EXPECT_EQ(localeNameOf(c.locale), c.name) << localeText(c.locale);
}

// An empty text holds no "_" and so makes one empty part, which is a Locale with an empty
// language. Only a missing text or more than three parts gives none.
TEST(LocaleNames, StoredLocaleTextBackIntoALocale) {
  struct Case {
    std::optional<std::string> text;
    std::optional<Locale> locale;
  } cases[] = {
      {"zh_Hant_TW", Locale{"zh", "Hant", "TW"}},
      {"zh_CN", Locale{"zh", std::nullopt, "CN"}},
      {"en", Locale{"en", std::nullopt, std::nullopt}},
      {"", Locale{"", std::nullopt, std::nullopt}},
      {"a_b_c_d", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(getLocaleForString(c.text), c.locale) << c.text.value_or("none");
  EXPECT_EQ(localeText({"zh", "Hant", "TW"}), "zh_Hant_TW");
}

}  // namespace
}  // namespace zelk::app
