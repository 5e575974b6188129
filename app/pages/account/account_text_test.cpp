/*
 * Checks the text and state helpers behind the account pages: masking, expiry wording, age and
 * time formats, link handling, invite links and symbols, and the ticket badges. Most tests walk a
 * table or a run of literal cases, and those about age or expiry pass in a fixed "now", so the
 * machine's clock plays no part. The tests on the fixture need the English texts loaded first,
 * because they compare whole strings. The badge test works on a shared instance, which it resets
 * at both ends.
 */
#include "app/pages/account/account_text.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"
#include "app/pages/account/invite_link.h"
#include "app/pages/account/invite_qr.h"
#include "app/pages/account/ticket_pages.h"
#include "app/pages/account/ticket_unread_state.h"
#include "app/pages/account/traffic_detail_page.h"

namespace zelk::app::account {
namespace {

class AccountTextTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture; the helpers take their wording from AppLocalizations
  // without being handed a language.
  void SetUp() override { AppLocalizations::load("en"); }
};

TEST_F(AccountTextTest, MaskEmailKeepsTheEdgesOfNameAndDomain) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"ab@cd.ef", "a****d.ef"},
      {"ab@cd.ef.gh", "a****d.ef.gh"},
      {"ab@cd", "a****"},
      {"a@b@c.d", "a@b@c.d"},
      {"plain", "plain"},
      {"@cd.ef", "****d.ef"},
      {"张三@例子.中国", "张****子.中国"},
  };
  // The input is streamed so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(maskEmail(c.in), c.out) << c.in;
}

// Days count whole and towards zero: 3 days and 1 hour ahead is 3, while 10 hours ahead and 10
// hours past are both day 0. That is why the row at -10 hours reads "Expired" yet prompts with
// "Today", and only the one at -30 hours prompts with "Already". Ten days ahead gives no warning.
TEST_F(AccountTextTest, ExpiryAndRenewalFollowTheWholeDaysLeft) {
  constexpr int64_t kHour = 3'600'000;
  const int64_t now = 1'800'000'000'000;
  const struct {
    std::optional<int64_t> endOffset;  // from now
    const char* expiry;                // "date" for the local date
    const char* prompt;                // none when the warning does not hold
  } cases[] = {
      {std::nullopt, "Infinite", nullptr},
      {3 * 24 * kHour + kHour, "date", "Remaining 3 days,renew now"},
      {10 * kHour, "date", "Today expired, renew now"},
      {-10 * kHour, "Expired", "Today expired, renew now"},
      {-30 * kHour, "Expired", "Already expired, renew now"},
      {10 * 24 * kHour, "date", nullptr},
  };
  for (const auto& c : cases) {
    SubscribeInfo info;
    info.plan.id = 3;
    // The offsets are milliseconds, while expiredAt is kept in seconds.
    if (c.endOffset) info.expiredAt = (now + *c.endOffset) / 1000;
    const auto f = dashboard::FiguresOf(info, now, true);
    const std::string expiry = formatExpiredAt(f);
    if (std::string(c.expiry) == "date") {
      // A missing date becomes "?" and fails the comparison instead of throwing.
      EXPECT_EQ(expiry, f.expiryDate.value_or("?"));
      // Only the length of a YYYY-MM-DD date is checked, as the day itself depends on the local
      // time zone.
      EXPECT_EQ(expiry.size(), 10u) << expiry;
    } else {
      EXPECT_EQ(expiry, c.expiry);
    }
    EXPECT_EQ(f.urgent, c.prompt != nullptr) << expiry;
    if (c.prompt) EXPECT_EQ(renewalPrompt(f), c.prompt);
  }
}

// A limit of 0 reads as unlimited and an unknown number of devices as 0. Of an error text, the
// "Exception: " prefix is dropped, and a known exception name anywhere in it selects the
// translated message.
TEST_F(AccountTextTest, DevicesAndFailureTexts) {
  EXPECT_EQ(devicesText(2, 0), "2 / Unlimited");
  EXPECT_EQ(devicesText(std::nullopt, 3), "0 / 3");
  EXPECT_EQ(formatErrorMessage(std::string("Exception: boom")), "boom");
  EXPECT_EQ(formatErrorMessage(std::string("x TimeoutException y")), AppLocalizations::of().networkConnectionTimeout());
  EXPECT_EQ(formatErrorMessage(std::string("SocketException (refused)")),
            AppLocalizations::of().networkConnectionFailed());
  // The kind of the error decides here; its own text "waited" is not shown.
  EXPECT_EQ(formatErrorMessage(ui::Error::Timeout("waited")), AppLocalizations::of().networkConnectionTimeout());
  EXPECT_EQ(formatErrorMessage(ui::Error::State("Exception: Check error")), "Check error");
}

TEST(TicketUnreadStateTest, BadgesFollowTicketsStatisticsAndReset) {
  auto& state = TicketUnreadState::instance();
  state.reset();
  int changes = 0;
  // The listener counts notifications, which lets the test tell a real change from a repeated
  // value.
  const uint64_t id = state.listen([&] { ++changes; });
  // -1 stands for a count not known yet, as distinct from 0.
  EXPECT_EQ(state.openTicketCount(), -1);
  EXPECT_EQ(state.pendingOrderCount(), -1);
  // The first element is the pending orders, the second, when there is one, the open tickets.
  state.updateFromStat({2});
  EXPECT_EQ(state.pendingOrderCount(), 2);
  EXPECT_EQ(state.openTicketCount(), -1) << "one element changes only the orders";
  Ticket open, answered, closed;
  answered.replyStatus = 1;
  closed.status = 1;
  closed.replyStatus = 1;
  // The open and the answered ticket both count as open, which makes 2; the closed one does not,
  // although it has a reply.
  state.update({open, answered, closed});
  EXPECT_TRUE(state.hasUnreadReply());
  EXPECT_EQ(state.openTicketCount(), 2);
  state.update({closed});
  EXPECT_FALSE(state.hasUnreadReply()) << "a closed ticket's answer is no badge";
  EXPECT_EQ(state.openTicketCount(), 0);
  state.updateFromStat({1, 4});
  EXPECT_EQ(state.openTicketCount(), 4);
  const int before = changes;
  state.updateFromStat({1, 4});
  EXPECT_EQ(changes, before) << "the same values notify nobody";
  state.reset();
  EXPECT_FALSE(state.hasUnreadReply());
  EXPECT_EQ(state.openTicketCount(), -1);
  EXPECT_EQ(state.pendingOrderCount(), -1);
  // The listener refers to a local variable and the state outlives this test, so it has to be
  // taken off before the test returns.
  state.unlisten(id);
}

}  // namespace
}  // namespace zelk::app::account

#include "app/pages/account/knowledge_pages.h"

namespace zelk::app::account {
namespace {

// Only the region TW gives "zh-TW", with or without a script part; HK and a missing language fall
// back to "zh-CN". Other languages lose their region, and the old code "iw" becomes "he". Ages
// round down: 90 minutes is 1 hour, 59 seconds is 0 minutes.
TEST_F(AccountTextTest, KnowledgeLanguageAgeAndLinks) {
  EXPECT_EQ(knowledgeRequestLanguage(std::nullopt), "zh-CN");
  EXPECT_EQ(knowledgeRequestLanguage("zh_TW"), "zh-TW");
  EXPECT_EQ(knowledgeRequestLanguage("zh_Hant_TW"), "zh-TW");
  EXPECT_EQ(knowledgeRequestLanguage("zh_HK"), "zh-CN");
  EXPECT_EQ(knowledgeRequestLanguage("en_US"), "en");
  EXPECT_EQ(knowledgeRequestLanguage("iw"), "he");
  const int64_t now = 1'700'000'000'000;
  constexpr int64_t kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;
  EXPECT_EQ(formatKnowledgeAge((now - 90 * kMinute) / 1000, now), "1 hours ago");
  EXPECT_EQ(formatKnowledgeAge((now - 59'000) / 1000, now), "0 minutes ago");
  EXPECT_EQ(formatKnowledgeAge((now - 6 * kDay - 23 * kHour) / 1000, now), "6 days ago");
  EXPECT_EQ(formatKnowledgeAge(1'700'000'000, now + 7 * kDay), formatKnowledgeAge(1'700'000'000'000, now + 7 * kDay));
  EXPECT_EQ(formatKnowledgeAge((now - 7 * kDay) / 1000, now).size(), 10u) << "a date from 7 days on";
  std::vector<std::string> opened;
  // Records each address that gets through, in place of opening it.
  auto open = [&](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  // Links without a scheme and schemes that run or embed content are refused, whatever the case of
  // their letters.
  for (const char* refused : {"", "#top", "/relative/path", "javascript:alert(1)", "JavaScript:alert(1)",
                              "data:text/html,x", "file:///etc/passwd", "vbscript:x"}) {
    EXPECT_FALSE(handleArticleLink(refused, open)) << refused;
  }
  EXPECT_TRUE(handleArticleLink("https://example.com/a", open));
  EXPECT_TRUE(handleArticleLink("mailto:help@example.com", open));
  // The list also proves that no refused link reached the opener.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a", "mailto:help@example.com"}));
}

// Seconds up to 99,999,999,999, milliseconds above: the two readings of one moment agree.
TEST(PanelTimeTest, SecondsAndMillisecondsShowTheSameMoment) {
  EXPECT_EQ(formatPanelTime(1700000000, "%Y-%m-%d %H:%M"), formatPanelTime(1700000000000, "%Y-%m-%d %H:%M"));
  // As seconds this is the year 5138, as milliseconds 1973, so a year above 2200 shows which
  // reading was taken. Comparing as text works because both years have four digits.
  EXPECT_GT(formatPanelTime(99'999'999'999, "%Y"), "2200") << "still seconds (held to the clock's range)";
  EXPECT_EQ(formatPanelTime(100'000'000'000, "%Y"), "1973") << "milliseconds";
  EXPECT_EQ(formatTrafficDate(1700000000), formatTrafficDate(1700000000000));
  EXPECT_EQ(formatTicketTime(1700000000), formatPanelTime(1700000000, "%Y-%m-%d %H:%M"));
}

// The link of a code: the configured one with the code put in, else the sign-up page at the
// API base's origin, else the bare code.
TEST(InviteLinkTest, ConfiguredLinksAndTheApiBasesOrigin) {
  // A link ending in "=" takes the code directly; otherwise a parameter is added with "?" or "&",
  // named "invite" for ppanel and "code" for the other kind. From an API base, port 8443 stays and
  // the default 443 is dropped. Without `configured` the invite link is ignored.
  const struct {
    InviteLinkInput in;
    const char* link;
  } cases[] = {
      {{.configured = true, .inviteLink = "https://a.example/reg?code="}, "https://a.example/reg?code=C1"},
      {{.configured = true, .inviteLink = "https://a.example/x?invite=1&y="}, "https://a.example/x?invite=1&y=C1"},
      {{.configured = true, .inviteLink = "https://a.example/join"}, "https://a.example/join?code=C1"},
      {{.configured = true, .ppanel = true, .inviteLink = "https://a.example/join"},
       "https://a.example/join?invite=C1"},
      {{.configured = true, .inviteLink = "https://a.example/join?src=app"}, "https://a.example/join?src=app&code=C1"},
      {{.configured = true, .apiBase = "https://p.example:8443/api/v1/"}, "https://p.example:8443/#/register?code=C1"},
      {{.configured = true, .ppanel = true, .apiBase = "https://p.example:8443/api/v1/"},
       "https://p.example:8443/#/auth?invite=C1"},
      {{.configured = true, .apiBase = "https://p.example:443/api/v1/"}, "https://p.example/#/register?code=C1"},
      {{.inviteLink = "https://ignored.example/", .apiBase = "http://p.example/api/v1/?q=1#f"},
       "http://p.example/#/register?code=C1"},
      {{.apiBase = "p.example/api/v1/"}, "p.example/api/v1/#/register?code=C1"},
      {{.apiBase = "p.example/api"}, "C1"},
      {{}, "C1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(generateInviteLink(c.in, "C1"), c.link);
  }
}

// The link has 27 bytes. Version 2 holds 26 at level M, so version 3 is the first that fits, and
// its side is 17 + 4 * 3 = 29 modules. The largest symbol, version 40, holds 2331 bytes at that
// level, fewer than the 3000 tried last.
TEST(InviteQrTest, TheSmallestSymbolThatHoldsTheLinkAndNoneForTooMuch) {
  auto small = encodeInviteQr("https://a.example/r?code=C1");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 29) << "version 3 at level M";
  EXPECT_EQ(small->dark.size(), 29u * 29u);
  EXPECT_TRUE(small->dark[0]) << "a finder pattern's corner";
  EXPECT_FALSE(encodeInviteQr(std::string(3000, 'x'))) << "beyond the largest symbol at level M";
}

}  // namespace
}  // namespace zelk::app::account
