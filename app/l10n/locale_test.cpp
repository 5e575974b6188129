#include "app/l10n/locale.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

TEST(LocaleForSetting, TheSettingElseTheDesktopsLanguageElseEnglish) {
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> setting, desktop;
    Locale locale;
  } cases[] = {
      {"ru", "ja_JP.UTF-8", {"ru", std::nullopt, std::nullopt}},  // a stored setting wins
      {"zh_Hant_TW", none, {"zh", "Hant", "TW"}},
      {none, "ru_RU.UTF-8", {"ru", std::nullopt, "RU"}},  // the codeset says nothing of the language
      {none, "sr_RS@latin", {"sr", std::nullopt, "RS"}},
      {none, "ko_KR.eucKR@euro", {"ko", std::nullopt, "KR"}},
      {none, "zh_TW", {"zh", std::nullopt, "TW"}},
      {none, "C", {"C", std::nullopt, std::nullopt}},  // no table serves it: the catalogue shows English
      {none, ".UTF-8", {"en", std::nullopt, std::nullopt}},
      {none, none, {"en", std::nullopt, std::nullopt}},
      {"a_b_c_d", none, {"en", std::nullopt, std::nullopt}},  // no locale at all
  };
  for (const Case& c : cases)
    EXPECT_EQ(localeForSetting(c.setting, c.desktop), c.locale)
        << c.setting.value_or("-") << " / " << c.desktop.value_or("-");
}

}  // namespace
}  // namespace zelk::app
