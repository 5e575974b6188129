// The six translated tables against the English one: their keys, their arguments, the English
// fallback for what they leave out, and their plural forms, through the real catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/l10n/intl/messages_all.h"
#include "app/l10n/l10n.h"
#include "app/l10n/message_format.h"
#include "app/l10n/message_registry.h"

namespace zelk::app {
namespace {

// The shipped tables other than English; a new language has to be added here to be covered by
// these tests.
constexpr std::string_view kTranslated[] = {"ja", "ko", "ru", "vi", "zh_CN", "zh_TW"};

// Gives each English pattern by its key; the views stay valid because the table is kept for the
// life of the process.
std::map<std::string_view, std::string_view> EnglishPatterns() {
  std::map<std::string_view, std::string_view> out;
  for (const MessageEntry& e : englishMessages().entries) out.emplace(e.key, e.pattern);
  return out;
}

// The argument positions a pattern writes ("{0}", "{1, plural, ...}"), and those it chooses
// plural forms by.
struct Arguments {
  // Every position in `plural` is also in `all`, since ArgumentsOf adds to `all` first.
  std::set<int> all, plural;
  bool operator==(const Arguments&) const = default;
};

Arguments ArgumentsOf(std::string_view pattern) {
  // Matches an opening brace and a number followed either by a closing brace or by ", plural". A
  // form such as "{# rules}" has no number after its brace and is skipped, while a "{1}" inside a
  // form is still found, because the search goes on just after ", plural".
  static const std::regex argument(R"(\{\s*(\d+)\s*(?:\}|(,\s*plural)))");
  Arguments out;
  const std::string text(pattern);
  // For "{0}: {1}" this gives all = {0, 1} and no plural; for "{0, plural, one {# rule} other {#
  // rules}}" it gives 0 in both sets. A position written twice counts once.
  for (std::sregex_iterator it(text.begin(), text.end(), argument), end; it != end; ++it) {
    const int index = std::stoi((*it)[1]);
    out.all.insert(index);
    // The second group takes part in the match only in the plural branch, so it tells the two
    // kinds apart.
    if ((*it)[2].matched) out.plural.insert(index);
  }
  return out;
}

// Sample arguments that the filled text must show: a marked text each, 7 where a plural form
// is chosen.
std::vector<MessageArg> SampleArguments(const Arguments& a) {
  std::vector<MessageArg> args;
  // Runs up to the highest position, so the vector has no gaps even if a pattern skips a number.
  // With all = {0, 1} and plural = {1} the result is "<arg0>" and 7; with no arguments the bound
  // is -1 and the vector stays empty.
  for (int i = 0; i <= (a.all.empty() ? -1 : *a.all.rbegin()); ++i) {
    if (a.plural.contains(i))
      args.emplace_back(int64_t{7});
    else
      args.emplace_back("<arg" + std::to_string(i) + ">");
  }
  return args;
}

TEST(LanguageTables, EveryKeyIsAnEnglishKeyInCodeUnitOrder) {
  const auto english = EnglishPatterns();
  for (std::string_view name : kTranslated) {
    const MessageTable* table = findExactMessageTable(name);
    // Ends the test before the table is read through a null pointer.
    ASSERT_NE(table, nullptr) << name;
    EXPECT_EQ(table->localeName, name);
    // A loose lower bound that catches a table which came out empty or nearly so, without fixing
    // the number of translations.
    EXPECT_GT(table->entries.size(), 100u) << name;
    for (size_t i = 0; i < table->entries.size(); ++i) {
      const std::string_view key = table->entries[i].key;
      EXPECT_TRUE(english.contains(key)) << name << ": " << key;
      // Strictly less, so a key that occurs twice in a table fails as well.
      if (i > 0) EXPECT_LT(table->entries[i - 1].key, key) << name;  // ASCII keys: bytes order as code units
    }
  }
}

// The English pattern decides which arguments exist and of what kind; the translation has to fill
// itself from exactly those. Keys are looked up with at(), which throws for a key that English
// lacks.
TEST(LanguageTables, EveryMessageFillsTheArgumentsOfItsEnglishMessage) {
  const auto english = EnglishPatterns();
  for (std::string_view name : kTranslated) {
    size_t withArguments = 0;
    for (const MessageEntry& e : findExactMessageTable(name)->entries) {
      const Arguments expected = ArgumentsOf(english.at(e.key));
      const Arguments got = ArgumentsOf(e.pattern);
      // Only the positions are compared, not the way they are used: a language with a single form
      // may write a plain {0} where English chooses a plural.
      EXPECT_EQ(got.all, expected.all) << name << ": " << e.key;
      const std::vector<MessageArg> args = SampleArguments(expected);
      // The table name doubles as the locale whose plural rule is applied.
      const std::optional<std::string> text = formatMessage(e.pattern, args, name);
      ASSERT_TRUE(text.has_value()) << name << ": " << e.key << " does not fill: " << e.pattern;
      for (int i : expected.all) {
        // A plural argument must appear as the number 7, any other as its marked text. This
        // catches a form that drops the number, such as one without "#".
        const std::string shown = expected.plural.contains(i) ? "7" : "<arg" + std::to_string(i) + ">";
        EXPECT_NE(text->find(shown), std::string::npos) << name << ": " << e.key << " -> " << *text;
      }
      if (!expected.all.empty()) ++withArguments;
    }
    EXPECT_EQ(withArguments, 53u) << name;  // every message with arguments is translated
  }
}

// Loads shipped tables through the real catalogue, in a registry of its own for each test, so no
// test sees the locale or tables left by another.
class LanguageCatalogue : public ::testing::Test {
 protected:
  ScopedMessageRegistry scoped_{&findExactMessageTable};
  const AppLocalizations& l = AppLocalizations::of();
  // Goes through the text form of load, so names such as "ru_RU" and "zh_Hant_TW" are first parsed
  // into a locale.
  void Load(std::string_view name) { AppLocalizations::load(name); }
};

TEST_F(LanguageCatalogue, KeysATableLacksShowTheirEnglishMessage) {
  const auto& english = englishMessages().entries;
  for (std::string_view name : kTranslated) {
    Load(name);
    // Makes sure the name was parsed as a locale and kept, since text that is no locale would
    // quietly load English and make every comparison below succeed.
    ASSERT_EQ(l.locale(), std::string(name));
    // Collected from the table itself, so that the loop can tell a translated key from one that
    // must fall back.
    std::set<std::string_view> translated;
    for (const MessageEntry& e : findExactMessageTable(name)->entries) translated.insert(e.key);
    size_t fallbacks = 0;
    // The registry is asked by position in the English table, which is the number that MessageKey
    // values carry.
    for (size_t key = 0; key < english.size(); ++key) {
      const Arguments a = ArgumentsOf(english[key].pattern);
      const std::vector<MessageArg> args = SampleArguments(a);
      const std::string shown = scoped_.registry().lookup(key, args);
      // Read without a check, which relies on every English pattern formatting with its own sample
      // arguments.
      const std::string inEnglish = *formatMessage(english[key].pattern, args, "en");
      // Translated keys leave here, after their lookup has been made; their texts are the subject
      // of the tests around this one.
      if (translated.contains(english[key].key)) continue;
      EXPECT_EQ(shown, inEnglish) << name << ": " << english[key].key;
      ++fallbacks;
    }
    // Each English key is either translated or a fallback. A translated key unknown to English
    // would make the sum larger than the English table.
    EXPECT_EQ(fallbacks + translated.size(), english.size()) << name;
  }
}

// Fixes the text that a member really shows under each locale, whichever language it is written
// in: under "ko", maxLengthTip reads in English. Names with a country or script, such as "ru_RU",
// "ko_KR" and "zh_Hant_TW", also exercise the way to the table that serves them.
TEST_F(LanguageCatalogue, MembersShowEachLanguagesOwnTexts) {
  struct Case {
    const char* locale;
    // A plain function pointer is enough, as the lambdas capture nothing and receive the catalogue
    // as their argument.
    std::string (*member)(const AppLocalizations&);
    const char* text;
  } cases[] = {
      {"ru_RU", [](const AppLocalizations& l) { return l.confirmAdvanceNextPeriod(); }, "OK"},
      {"ru", [](const AppLocalizations& l) { return l.confirmLogout(); }, "Ок"},
      {"ru", [](const AppLocalizations& l) { return l.dashboard(); }, "Главная"},
      {"ru", [](const AppLocalizations& l) { return l.maxLengthTip("Имя", 32); }, "«Имя» — не более 32 символов"},
      {"ru", [](const AppLocalizations& l) { return l.retryWithCount(2, 5); }, "Повторить (2/5)"},
      {"ru", [](const AppLocalizations& l) { return l.invalidPolicy("x"); }, "x is an invalid policy"},
      {"ru", [](const AppLocalizations& l) { return l.entries(); }, " записей"},
      {"ru", [](const AppLocalizations& l) { return l.zhCN(); }, "Упрощённый китайский"},
      {"ko_KR", [](const AppLocalizations& l) { return l.requestFailedRetries(3); }, "요청 실패, 3회 재시도했습니다"},
      {"ko", [](const AppLocalizations& l) { return l.updateApiNoDownloadLink("Linux"); },
       "업데이트 API가 Linux 플랫폼의 다운로드 링크를 제공하지 않습니다"},
      {"ko", [](const AppLocalizations& l) { return l.landingProxyDeleteConfirm("A"); },
       "\"A\"을(를) 삭제하시겠습니까?"},
      {"ko", [](const AppLocalizations& l) { return l.iHavePaidCountdown(5); }, "결제 완료 (5s)"},
      {"ko", [](const AppLocalizations& l) { return l.maxLengthTip("L", 32); }, "L must be at most 32 characters"},
      {"ja", [](const AppLocalizations& l) { return l.zhCN(); }, "簡体字中国語"},
      {"ja", [](const AppLocalizations& l) { return l.redeemGiftCardFailed(); }, "兑换礼品卡失败"},
      {"vi", [](const AppLocalizations& l) { return l.zh_TW(); }, "中文繁體"},
      {"vi", [](const AppLocalizations& l) { return l.entries(); }, "mục"},
      {"vi", [](const AppLocalizations& l) { return l.addProfile(); }, "Add profile"},
      {"vi", [](const AppLocalizations& l) { return l.createTime(); }, "Thời gian tạo:"},
      {"zh_CN", [](const AppLocalizations& l) { return l.language(); }, "语言"},
      {"zh_CN", [](const AppLocalizations& l) { return l.about(); }, "关于"},
      {"zh_CN", [](const AppLocalizations& l) { return l.landingProxyServerHint(); }, "例如: 1.2.3.4 或 example.com"},
      {"ja", [](const AppLocalizations& l) { return l.unmaximize(); }, "元に戻す"},
      {"vi", [](const AppLocalizations& l) { return l.more(); }, "Thêm"},
      {"zh_Hant_TW", [](const AppLocalizations& l) { return l.retryWithCount(1, 3); }, "重試 (1/3)"},
      // Traditional Chinese names the app's settings and its connections apart from the system's.
      {"zh_TW", [](const AppLocalizations& l) { return l.settings(); }, "設置"},
      {"zh_TW", [](const AppLocalizations& l) { return l.connections(); }, "連接"},
  };
  for (const Case& c : cases) {
    // Every row loads its own locale, so rows can be added or moved without regard to the one
    // before.
    Load(c.locale);
    EXPECT_EQ(c.member(l), c.text) << c.locale;
  }
}

// proxiesCount and rulesCount have no member: they are looked up by key, as their lists do.
TEST_F(LanguageCatalogue, CountsTakeThePluralFormOfTheLanguagesRule) {
  const auto& english = englishMessages().entries;
  // Turns a key into the number that lookup() takes. An unknown key would give the size of the
  // table, so rows must use keys that English has.
  const auto index = [&](std::string_view key) {
    return static_cast<size_t>(std::ranges::find(english, key, &MessageEntry::key) - english.begin());
  };
  struct Case {
    const char* locale;
    const char* key;
    // Holds whole numbers and fractions alike, so 1.5 can stand among the integers and reach the
    // Russian form for fractions.
    MessageArg count;
    const char* text;
  } cases[] = {
      // Russian: one for 1, 21, 101; few for 2-4, 22; many for 0, 5-20, 111; other for fractions.
      {"ru", "rulesCount", int64_t{1}, "1 правило"},
      {"ru", "rulesCount", int64_t{21}, "21 правило"},
      {"ru", "rulesCount", int64_t{101}, "101 правило"},
      {"ru", "rulesCount", int64_t{3}, "3 правила"},
      {"ru", "rulesCount", int64_t{22}, "22 правила"},
      {"ru", "rulesCount", 1.5, "1.5 правила"},
      {"ru", "rulesCount", int64_t{0}, "0 правил"},
      {"ru", "rulesCount", int64_t{11}, "11 правил"},
      {"ru", "rulesCount", int64_t{14}, "14 правил"},
      {"ru", "rulesCount", int64_t{111}, "111 правил"},
      {"ru", "proxiesCount", int64_t{1}, "1 прокси"},
      {"ru", "proxiesCount", int64_t{5}, "5 прокси"},
      // Korean and Vietnamese have one form; the English wording keeps its text for exactly 1.
      {"ko", "rulesCount", int64_t{1}, "1 rule"},
      {"ko", "rulesCount", int64_t{0}, "0 rules"},
      {"ko", "rulesCount", int64_t{21}, "21 rules"},
      {"ko", "proxiesCount", int64_t{5}, "5 proxies"},
      {"vi", "proxiesCount", int64_t{1}, "1 proxy"},
      {"vi", "proxiesCount", int64_t{2}, "2 proxies"},
      {"ja", "proxiesCount", int64_t{1}, "プロキシ 1 件"},
      {"ja", "rulesCount", int64_t{12}, "ルール 12 件"},
      {"zh_CN", "rulesCount", int64_t{1}, "1 条规则"},
      {"zh_CN", "proxiesCount", int64_t{4}, "4 个代理"},
      {"zh_TW", "proxiesCount", int64_t{1}, "1 個代理"},
      {"zh_TW", "rulesCount", int64_t{9}, "9 條規則"},
      {"en", "rulesCount", int64_t{21}, "21 rules"},
  };
  for (const Case& c : cases) {
    // The plural form follows the locale loaded here: 21 takes the singular form in Russian, "21
    // правило", but the plural in English, "21 rules".
    Load(c.locale);
    const MessageArg args[] = {c.count};
    // The pattern's only argument is the count, passed as a list of one.
    EXPECT_EQ(scoped_.registry().lookup(index(c.key), args), c.text) << c.locale << " " << c.key;
  }
}

}  // namespace
}  // namespace zelk::app
