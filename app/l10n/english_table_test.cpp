/*
 * Pins down the shipped English table: its keys and their order, which patterns take arguments,
 * and a choice of exact texts. The order carries weight beyond tidiness, because a MessageKey
 * value is the position of its key in this table. The first test therefore compares the two, the
 * second runs every pattern through formatMessage, and the last compares raw patterns without
 * formatting them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/l10n/intl/messages_all.h"
#include "app/l10n/message_format.h"
#include "app/l10n/message_key.h"

namespace zelk::app {
namespace {

// Keys compare by UTF-16 code units; they are ASCII, so their bytes compare the same way.
std::u16string CodeUnits(std::string_view key) { return std::u16string(key.begin(), key.end()); }

// The views point into the table's own storage, which lasts for the life of the process, so the
// map can be returned freely. emplace would keep the first of two equal keys; the order test is
// what rules duplicates out.
std::map<std::string_view, std::string_view> Texts() {
  std::map<std::string_view, std::string_view> out;
  for (const MessageEntry& e : englishMessages().entries) out.emplace(e.key, e.pattern);
  return out;
}

TEST(EnglishTable, HoldsThe1140KeysOnceEachInCodeUnitOrder) {
  const auto entries = englishMessages().entries;
  EXPECT_EQ(englishMessages().localeName, "en");
  // Stops the test on a wrong size, since the fixed indexes up to 1139 below would otherwise read
  // past the end.
  ASSERT_EQ(entries.size(), 1140u);
  EXPECT_EQ(kMessageKeyCount, entries.size());
  for (size_t i = 1; i < entries.size(); ++i) {
    // Plain ASCII is what lets CodeUnits widen byte by byte, and what makes byte order and
    // code-unit order agree.
    ASSERT_TRUE(std::ranges::all_of(entries[i].key, [](char c) { return c > 0 && c < 0x7f; })) << entries[i].key;
    // Strictly less, so one comparison of neighbours proves both the order and that no key occurs
    // twice.
    EXPECT_LT(CodeUnits(entries[i - 1].key), CodeUnits(entries[i].key))
        << entries[i - 1].key << " / " << entries[i].key;
  }
  // Capitals sort before small letters, so the one key with a capital O comes before "about". In
  // the same way "zhCN" precedes "zh_CN", because 'C' (0x43) is below '_' (0x5F).
  EXPECT_EQ(entries[0].key, "Onlinedevices");
  EXPECT_EQ(entries[1].key, "about");
  EXPECT_EQ(entries[1137].key, "zhCN");
  EXPECT_EQ(entries[1138].key, "zh_CN");
  EXPECT_EQ(entries[1139].key, "zh_TW");
  // Gives the key's index, or the number of entries when the key is absent, as the made-up key
  // below shows.
  auto position = [&](std::string_view key) {
    return std::ranges::find(entries, key, &MessageEntry::key) - entries.begin();
  };
  // Code-unit order differs from dictionary order here: after "add", 'S' (0x53) comes before 'e'
  // (0x65).
  EXPECT_LT(position("addSsid"), position("addedRules"));
  EXPECT_EQ(position("MessageKeyThatDoesNotExist"), static_cast<long>(entries.size()));
  // Inserting a key in the table without the same change in the enum would shift every later
  // message by one; these two samples catch such a shift if it happens before them.
  EXPECT_EQ(static_cast<size_t>(position("retryWithCount")), static_cast<size_t>(MessageKey::retryWithCount));
  // The enumerator ends in an underscore because delete is a C++ keyword; the key in the table has
  // none.
  EXPECT_EQ(static_cast<size_t>(position("delete")), static_cast<size_t>(MessageKey::delete_));
}

TEST(EnglishTable, Has53ParameterisedMessagesAndEveryPatternFormats) {
  // Two arguments are enough for every English pattern; one that named {2} would fail to format.
  const std::vector<MessageArg> args = {int64_t{7}, int64_t{9}};
  size_t parameterised = 0;
  for (const MessageEntry& e : englishMessages().entries) {
    // Braces are always syntax in a pattern, so a single '{' is enough to tell that the message
    // takes arguments.
    const bool takesArguments = e.pattern.find('{') != std::string_view::npos;
    parameterised += takesArguments;
    auto text = formatMessage(e.pattern, args, "en");
    ASSERT_TRUE(text.has_value()) << e.key;
    // A message without arguments must pass through the formatter unchanged, including its spaces,
    // line breaks and quotes.
    if (!takesArguments) EXPECT_EQ(*text, e.pattern) << e.key;
  }
  EXPECT_EQ(parameterised, 53u);
}

// Leading and trailing spaces, colons and letter case are part of these texts, as in " entries"
// and "Paid time: ", and are compared exactly.
TEST(EnglishTable, PlainTexts) {
  const auto texts = Texts();
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {
      // The key's words in sentence case.
      {"accountInfo", "Account info"},
      {"addProxyGroup", "Add proxy group"},
      {"cancelAutoRetryAndRetryNow", "Cancel auto retry and retry now"},
      // Case and punctuation of their own.
      {"Onlinedevices", "Online devices"},
      {"zhCN", "Simplified Chinese"},
      {"zh_CN", "中文简体"},
      {"zh_TW", "中文繁体"},
      {"en", "English"},
      {"ko", "한국인"},
      {"entries", " entries"},
      {"createTime", "Create time: "},
      {"paidTime", "Paid time: "},
      {"connectivity", "Connectivity\uFF1A"},
      {"none", "none"},
      {"redo", "redo"},
      {"undo", "undo"},
      {"tip", "tip"},
      {"specialRules", "special rules"},
      {"passwordLengthCannotBeLessThan6", "Password length cannot be less than 6"},
      {"matchTarget", "MATCH-TARGET"},
      // Feature texts.
      {"month", "Monthly"},
      {"monthPrice", "Monthly"},
      {"authCaptchaHint", "Enter the captcha on the right"},
      {"registerCaptchaHint", "Enter the captcha on the right"},
      {"confirmLogout", "Yes"},
      {"forgotPassword", "Forgot"},
      {"checkinDesc", "Tap the button below to complete today's check-in\nand get a random traffic reward!"},
      {"failedGetOrderInfo", "Failed to get order info: "},
      {"openPaymentPageFailed", "Failed to open payment page:"},
      {"cancelOrderDesc",
       "System did not detect payment success,continuing to cancel will close this order. Do you want to continue?"},
      {"scancodetopay", "After scanning the QR code, click \"I have paid\""},
      {"daviveOrderTypeNew", "New purchase"},
      {"rule", "Smart"},
      {"dashboard", "Home"},
      {"proxyGuardIntervalDesc", "Seconds between checks (5\u2013600). Default 30."},
      {"landingProxyPortInvalid", "Please enter valid port (1-65535)"},
      {"landingProxyInfo",
       "When enabled, traffic flow: Your device \u2192 Subscription node \u2192 Chain proxy \u2192 Target "
       "website\nOnly one chain proxy can be active at a time"},
      {"tunDesc", "only effective in administrator mode"},
      {"initErrorTitle", "Init Failed"},
      {"stackTraceLabel", "Stack Trace:"},
      {"themeDesc", "Set dark mode,adjust the color"},
      {"fruitSaladScheme", "FruitSalad"},
      {"expand", "Standard"},
      {"onlyIcon", "Icon"},
      {"planExpiredRenewBlocked",
       "This plan has sales disabled. With only renewal enabled, active subscribers can renew \u2014 but expired "
       "accounts cannot. Enable sales status in the admin panel, or choose another plan on sale."},
  };
  for (const auto& c : cases) {
    auto at = texts.find(c.key);
    // Ends the test on a missing key before the next line reads through the iterator.
    ASSERT_NE(at, texts.end()) << c.key;
    EXPECT_EQ(at->second, c.text) << c.key;
  }
  // Checks the start and then that something follows it, without fixing the example name itself.
  EXPECT_TRUE(texts.at("landingProxyServerHint").starts_with("e.g. 1.2.3.4 or "));
  EXPECT_GT(texts.at("landingProxyServerHint").size(), std::string_view("e.g. 1.2.3.4 or ").size());
}

}  // namespace
}  // namespace zelk::app
