/*
 * Checks which text the message catalogue shows as locales are loaded, and how a preferred locale
 * is matched to a supported one. The Catalogue tests run on a scoped registry fed by TestTables,
 * load locales through AppLocalizations, then read the shared catalogue object and the registry.
 * The current locale is shared state, so the order of loads within a test matters. The later tests
 * use the shipped tables, or call the delegate's functions, which need no registry.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/l10n/intl/messages_all.h"
#include "app/l10n/l10n.h"
#include "app/l10n/message_registry.h"

namespace zelk::app {
namespace {

// Small tables standing in for translations: a few keys each, so that every other key shows
// the English message.
constexpr MessageEntry kJapanese[] = {{"cancel", "キャンセル"}};
// Keys stay sorted, as MessageTable requires. Do not add confirm or crashDetectedTip here: the
// fallback test needs both to be absent from the Russian table.
constexpr MessageEntry kRussian[] = {
    {"cancel", "Отмена"},
    {"proxiesCount",
     "{0, plural, one {# прокси} few {# прокси-сервера} many {# прокси-серверов} other {# прокси-сервера}}"},
    {"retryWithCount", "Попытка {0} из {1}"},
    {"rulesCount", "{0, plural, one {# правило}"},  // malformed: the English message stands in
    {"urlTip", "{0}: {1}"},                         // names an argument the member does not pass
};
// The second pattern writes {1} before {0}, so arguments 2 and 5 must come out as 5 first and 2
// second: filling goes by number, not by place in the text.
constexpr MessageEntry kTraditionalChinese[] = {{"cancel", "取消"}, {"retryWithCount", "{1} 次中的第 {0} 次"}};

// Matches exact names only, as findExactMessageTable does. It gives null for "zh_Hant_TW" or
// "en_US", so the fallback to "zh_TW" or "en" that the tests expect has to come from the registry.
const MessageTable* TestTables(std::string_view name) {
  // Static storage keeps the returned pointers valid after the call. The tables without entries
  // give a locale that counts as having a table and still shows English for every key.
  static constexpr MessageTable tables[] = {{"ja", kJapanese}, {"ko", {}},    {"ru", kRussian},
                                            {"vi", {}},        {"zh_CN", {}}, {"zh_TW", kTraditionalChinese}};
  if (name == "en") return &englishMessages();
  for (const auto& t : tables)
    if (t.localeName == name) return &t;
  return nullptr;
}

Locale L(std::string language, std::optional<std::string> script = std::nullopt,
         std::optional<std::string> country = std::nullopt) {
  return Locale{std::move(language), std::move(script), std::move(country)};
}

class Catalogue : public ::testing::Test {
 protected:
  ScopedMessageRegistry scoped_{&TestTables};
  MessageRegistry& registry() { return scoped_.registry(); }
  // Bound before any load, and still good after each one, because the catalogue object holds no
  // text and reads the registry at every call.
  const AppLocalizations& l = AppLocalizations::of();
};

TEST_F(Catalogue, BeforeAnyLoadEveryMemberGivesItsEnglishMessage) {
  EXPECT_FALSE(registry().initialized());
  EXPECT_EQ(l.cancel(), "Cancel");
  EXPECT_EQ(l.retryWithCount(2, 5), "Retry (2/5)");
  EXPECT_EQ(l.locale(), std::nullopt);
  // Both accessors throw while no current locale is set, whereas a member called through `l` at
  // the same moment simply gives English.
  EXPECT_THROW(appLocalizations(), std::logic_error);
  EXPECT_THROW(currentAppLocalizations(), std::logic_error);
}

TEST_F(Catalogue, LoadGivesTheLocaleNameAndItsTable) {
  struct Case {
    Locale locale;
    const char* name;
    const char* cancel;
  } cases[] = {
      {L("en"), "en", "Cancel"},
      {L("zh", std::nullopt, "CN"), "zh_CN", "Cancel"},  // a table without this key
      {L("en", std::nullopt, "US"), "en_US", "Cancel"},  // by its language alone
      {L("ja"), "ja", "キャンセル"},
      {L("zh", "Hant", "TW"), "zh_Hant_TW", "取消"},  // by its language and region
      {L("ru", std::nullopt, ""), "ru", "Отмена"},    // an empty country is left out
      {L("ru", std::nullopt, "ru"), "ru_RU", "Отмена"},
  };
  for (const auto& c : cases) {
    const std::string text = localeText(c.locale);
    AppLocalizations loaded = AppLocalizations::load(c.locale);
    EXPECT_EQ(loaded.locale(), c.name) << text;
    EXPECT_EQ(loaded.cancel(), c.cancel) << text;
    // Reads through the throwing accessor as well, which shows that each load has set a current
    // locale.
    EXPECT_EQ(appLocalizations().cancel(), c.cancel) << text;
  }
}

TEST_F(Catalogue, AScriptFormIsRegisteredUnderItsTablesName) {
  AppLocalizations::load(L("zh", "Hant", "TW"));
  EXPECT_EQ(registry().currentLocale(), "zh_Hant_TW");
  // The lookup goes by the table's own name, while the current locale keeps the full "zh_Hant_TW".
  EXPECT_EQ(registry().findGeneratedMessagesFor("zh_TW")->localeName, "zh_TW");
  EXPECT_EQ(l.retryWithCount(2, 5), "5 次中的第 2 次");
}

TEST_F(Catalogue, ALocaleWithoutATableKeepsTheRegistryUninitialised) {
  AppLocalizations::load(L("de", std::nullopt, "DE"));
  EXPECT_FALSE(registry().initialized());
  // The name is recorded although no table was found, so appLocalizations() would no longer throw
  // here; having a current locale and having a table are separate states.
  EXPECT_EQ(registry().currentLocale(), "de_DE");
  EXPECT_EQ(l.cancel(), "Cancel");
  EXPECT_EQ(l.retryWithCount(2, 5), "Retry (2/5)");
  for (const char* name : {"zh", "zh_HK", "zh_SG", "de_DE", "pt"})
    EXPECT_FALSE(registry().initializeMessages(name)) << name;
  EXPECT_FALSE(registry().initialized());
}

TEST_F(Catalogue, TablesStayRegisteredAndLookupsFollowTheLatestLoad) {
  AppLocalizations::load(L("ja"));
  EXPECT_EQ(l.cancel(), "キャンセル");
  AppLocalizations::load(L("en"));
  EXPECT_EQ(l.cancel(), "Cancel");
  AppLocalizations::load(L("ja", std::nullopt, "JP"));
  EXPECT_EQ(l.cancel(), "キャンセル");
  AppLocalizations::load(L("de"));  // no table: English, though tables are registered
  EXPECT_TRUE(registry().initialized());
  EXPECT_EQ(l.cancel(), "Cancel");
}

// The Russian rule picks one for 1 and 21, few for 2 and 24, many for 0, 5 and 11, and other for
// 1.5. The counts are doubles, and whole ones must still print without a decimal part.
TEST_F(Catalogue, ATableFillsItsOwnMessageWithTheMembersArgumentsInOrder) {
  AppLocalizations::load(L("ru"));
  EXPECT_EQ(l.retryWithCount(2, 5), "Попытка 2 из 5");
  struct Case {
    double count;
    const char* text;
  } cases[] = {{1, "1 прокси"},           {21, "21 прокси"},          {2, "2 прокси-сервера"},
               {24, "24 прокси-сервера"}, {5, "5 прокси-серверов"},   {11, "11 прокси-серверов"},
               {0, "0 прокси-серверов"},  {1.5, "1.5 прокси-сервера"}};
  for (const auto& c : cases) EXPECT_EQ(l.proxiesCount(c.count), c.text) << c.count;
}

TEST_F(Catalogue, AKeyATableLacksOrCannotFillShowsTheEnglishMessage) {
  AppLocalizations::load(L("ru"));
  EXPECT_EQ(l.confirm(), "Confirm");
  EXPECT_EQ(l.crashDetectedTip("x"), AppLocalizations::load(L("en")).crashDetectedTip("x"));
  // The comparison above made English current, so Russian has to be loaded again before the next
  // two lines can reach the Russian patterns.
  AppLocalizations::load(L("ru"));
  EXPECT_EQ(l.rulesCount(2), "2 rules");
  // The Russian pattern wants {1}, but the member passes one argument. The whole message then
  // comes from English, not a half-filled Russian text.
  EXPECT_EQ(l.urlTip("URL"), "URL must be a url");
}

TEST(CatalogueProcess, ShipsTheEnglishTableAndTheOtherSix) {
  for (std::string_view name : kMessageTableNames) {
    const MessageTable* table = findExactMessageTable(name);
    ASSERT_NE(table, nullptr) << name;
    EXPECT_EQ(table->localeName, name);
  }
  // The finder does no fallback, not even from "zh" to one of the two Chinese tables.
  EXPECT_EQ(findExactMessageTable("de"), nullptr);
  EXPECT_EQ(findExactMessageTable("zh"), nullptr);
  ScopedMessageRegistry scoped(&findExactMessageTable);
  AppLocalizations::load(L("ko"));
  EXPECT_TRUE(scoped.registry().initialized());
  EXPECT_EQ(AppLocalizations::of().cancel(), "취소");  // the shipped Korean table, not the English default
}

TEST(CatalogueDelegate, SupportsALanguageWhateverItsScriptOrCountry) {
  struct Case {
    Locale locale;
    bool supported;
  } cases[] = {{L("zh", std::nullopt, "HK"), true},
               {L("en", std::nullopt, "GB"), true},
               {L("ru"), true},
               {L("vi", std::nullopt, "VN"), true},
               {L("zh", "Hans"), true},
               {L("de"), false},
               {L("iw"), false},
               {L(""), false}};
  for (const auto& c : cases)
    EXPECT_EQ(AppLocalizationDelegate::isSupported(c.locale), c.supported) << localeText(c.locale);
  EXPECT_FALSE(AppLocalizationDelegate::shouldReload(AppLocalizationDelegate{}));
}

// For zh_Hant_HK the script rules out a direct match and HK is no listed country, so zh_CN serves
// it. For bo_CN the language is unlisted, and the country alone leads to zh_CN.
TEST(CatalogueDelegate, ResolvesAPreferredLocaleToASupportedOne) {
  struct Case {
    Locale preferred;
    const char* resolved;
  } cases[] = {
      {L("ja"), "ja"},
      {L("zh", std::nullopt, "TW"), "zh_TW"},
      {L("zh", "Hant", "TW"), "zh_TW"},
      {L("zh", "Hans", "CN"), "zh_CN"},
      {L("zh", "Hant", "HK"), "zh_CN"},
      {L("zh", std::nullopt, "SG"), "zh_CN"},
      {L("zh"), "zh_CN"},
      {L("en", std::nullopt, "GB"), "en"},
      {L("ja", std::nullopt, "JP"), "ja"},
      {L("bo", std::nullopt, "CN"), "zh_CN"},
      {L("de", std::nullopt, "DE"), "en"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(localeText(AppLocalizationDelegate::resolve(c.preferred)), c.resolved) << localeText(c.preferred);
}

// resolve() picks zh_CN and English by their index in this list, so a change of order affects more
// than the pickers.
TEST(CatalogueDelegate, ListsTheSupportedLocalesInThePickersOrder) {
  std::vector<std::string> texts;
  for (const Locale& l : AppLocalizations::supportedLocales()) {
    EXPECT_FALSE(l.script.has_value());
    texts.push_back(localeText(l));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}));
}

}  // namespace
}  // namespace zelk::app
