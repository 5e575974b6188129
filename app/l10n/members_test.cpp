/*
 * Calls the generated catalogue members and compares them with the full English texts, so a change
 * to a message or to the filling of its arguments shows up here. The fixture puts its own registry
 * in place and loads English into it before each test, and the former registry comes back when the
 * fixture is destroyed.
 */
#include <gtest/gtest.h>

#include "app/l10n/intl/messages_all.h"
#include "app/l10n/l10n.h"
#include "app/l10n/message_registry.h"

namespace zelk::app {
namespace {

// The members under the English table (a fresh registry, loaded with en).
class EnglishMembers : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so scoped_ has already replaced the registry
  // when load is called.
  EnglishMembers() { AppLocalizations::load(Locale{"en", std::nullopt, std::nullopt}); }
  // The scope object owns the registry, so it has to live as long as the test reads messages.
  ScopedMessageRegistry scoped_{&findExactMessageTable};
  const AppLocalizations& l = AppLocalizations::of();
};

// The proxy and rule counts cover both sides of the English plural: 1 takes the singular, while 0,
// 2 and 1.5 take the plural. An empty argument leaves the spaces on both sides of its place, hence
// the double space after "profile". In the subscription case one member's text is the argument of
// another.
TEST_F(EnglishMembers, ParameterisedMessagesFillTheirArguments) {
  struct Case {
    // Filled while the table is built, so the member calls have all run before the first
    // comparison.
    std::string text;
    const char* expected;
  } cases[] = {
      {l.applyScriptFailed("boom"), "Failed to apply: boom"},
      {l.campusOperatorSwitchAppliedLater("Line 2"),
       "Switched to \"Line 2\". It will apply after enabling campus mode."},
      {l.captchaLoadFailedWithStatus(503), "Failed to load captcha (503)"},
      {l.coreBlockedByPolicyTip(1260),
       "Windows refused to run NimbraCore.exe (error 1260). An app control policy such as Smart App Control or "
       "AppLocker blocks unsigned programs; allow Nimbra in that policy or turn it off, then try again."},
      {l.crashDetectedTip(""),
       "The app failed to finish launching twice in a row. To break the loop, the profile  has been deselected and "
       "automatic setup was skipped. You can select it again at any time."},
      {l.daysAgo(3), "3 days ago"},
      {l.details("Log"), "Log details"},
      {l.emptyTip("Name"), "Name cannot be empty"},
      {l.existsTip("Name"), "Current Name already exists"},
      {l.geoUpdating("GEOIP"), "Updating GEOIP..."},
      {l.getSubscribeFailedWithLocalUpdateFailed("first", "second"),
       "Failed to get subscription info: first. Local profile update also failed: second"},
      {l.iHavePaidCountdown(9), "I have paid (9s)"},
      {l.landingProxyDeleteConfirm("US"), "Are you sure you want to delete \"US\"?"},
      {l.locationPermissionGuide("Nimbra"),
       "1. Open System Settings > Privacy & Security\n2. Choose Location Services\n3. Find and check Nimbra in the "
       "right list\n\nAfter completing the setup, return to the app and use it normally. Thank you for your "
       "cooperation."},
      {l.maxLengthTip("Name", 20), "Name must be at most 20 characters"},
      {l.planStockRemaining(1234567), "Remaining 1234567"},
      {l.proxiesCount(0), "0 proxies"},
      {l.proxiesCount(1), "1 proxy"},
      {l.proxiesCount(2), "2 proxies"},
      {l.proxiesCount(1.5), "1.5 proxies"},
      {l.rulesCount(0), "0 rules"},
      {l.rulesCount(1), "1 rule"},
      {l.rulesCount(2), "2 rules"},
      {l.remainingDaysPrefix("5"), "Remaining 5 days,renew now"},
      {l.requestFailedRetries(3), "Request failed, retried 3 times"},
      {l.retryWithCount(2, 5), "Retry (2/5)"},
      {l.selectedCountTitle("4"), "4 items have been selected"},
      {l.subscribeUpdateCannotFetchNodes(l.subscribeValidButNoSubscribeUrlFromApi()),
       "Subscription is active but the API did not return a subscribe link. Unable to fetch node configuration"},
      {l.updateApiNoDownloadLink("Linux"), "Update API did not provide download link for Linux platform"},
      {l.urlTip("URL"), "URL must be a url"},
      {l.yearsAgo(-1), "-1 years ago"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST_F(EnglishMembers, KeysThatAreNotLowerCamelCaseOrAreKeywordsHaveMembers) {
  EXPECT_EQ(l.Onlinedevices(), "Online devices");
  // zhCN and zh_CN differ by an underscore only but are separate messages, one in English and one
  // in Chinese.
  EXPECT_EQ(l.zhCN(), "Simplified Chinese");
  EXPECT_EQ(l.zh_CN(), "中文简体");
  EXPECT_EQ(l.zh_TW(), "中文繁体");
  // delete, auto and register are reserved words in C++ and can't name a function without the
  // trailing underscore.
  EXPECT_EQ(l.delete_(), "Delete");
  EXPECT_EQ(l.auto_(), "Auto");
  EXPECT_EQ(l.register_(), "Register");
  EXPECT_EQ(l.import_(), "Import");
}

}  // namespace
}  // namespace zelk::app
