// The account page as a user sees it, in a window on the virtual display over the tests' own
// panel of both kinds: cached records at once and fresh ones after the quiet refresh, a
// visible load with nothing cached, the expiry warning, the error view without a sign-in and
// the logout that asks first and then forgets everything. Pictures are kept under shots/.
#include <gtest/gtest.h>

#include "app/pages/account/profile_fragment.h"
#include "app/pages/account/support_card.h"
#include "app/pages/account/ticket_unread_state.h"
#include "app/panel/shop_money.h"
#include "app/providers/remote_state.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/theme/paint.h"

#include "app/pages/account/account_testing.h"

// Last: it brings Xlib's macros.
#include "app/pages/page_window_testing.h"

namespace zelk::app::account {
namespace {

using account::testing::ButtonNamed;
using account::testing::Find;
using app::testing::Pump;
using app::testing::TestPanel;
using pages::testing::Draw;
using pages::testing::ShownTexts;
using pages::testing::Shows;
using pages::testing::WaitUntil;
using ui::testing::RunSync;

// Each test runs against both kinds of panel. The links given to the account and to the page only
// count their calls, so a test can tell what was asked for without a real sign-in page, tray or
// store behind it.
class AccountWindowTest : public pages::testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    window_->set_default_size(680, 760);
    // The badge state is shared by the whole process and would otherwise carry counts over from
    // the test before.
    TicketUnreadState::instance().reset();
    // A fatal failure here keeps the test body from running without a panel.
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
    PanelAccountLinks links;
    links.deleteSubscriptionProfile = [this]() -> ui::Task<ui::Result<bool>> {
      ++profile_deletes_;
      co_return true;
    };
    links.showLogin = [this] { ++logins_; };
    account_->setLinks(std::move(links));
  }
  void TearDown() override {
    // The host leaves the window and is destroyed before the base fixture is torn down, because
    // the page inside it holds references to the base's store and account.
    window_->unset_child();
    host_.reset();
    PageWindowTest::TearDown();
  }
  // Signs in over the panel and waits for the user info, so tests start with a user on record but
  // no subscription. The latency is raised only afterwards, which keeps the sign-in itself quick.
  void SignIn() {
    auto signedIn =
        RunSync(account_->signIn({.email = "user@example.com", .password = "secret-1"}), std::chrono::seconds(60))
            .value();
    ASSERT_TRUE(signedIn) << signedIn.error().Message();
    // The sign-in fetches the user info behind it.
    ASSERT_TRUE(WaitUntil([&] { return account_->data().userInfo().has_value(); }, 30000));
    // The panel's fields are changed under its mutex, here as in the tests that set a balance or
    // an expiry.
    std::lock_guard lock(panel_->mu);
    panel_->latency = std::chrono::milliseconds(600);  // so that the loads can be watched
  }
  // Replaces the three counted links and passes the others through as given, such as storeShown.
  // The page is managed and lives as long as the host around it.
  ProfileFragment& Open(ProfileLinks links = {}) {
    links.showLogin = [this] { ++shown_login_; };
    links.updateTray = [this] { ++trays_; };
    links.openPlans = [this] { ++plans_opened_; };
    auto* page = Gtk::make_managed<ProfileFragment>(store_, *account_, std::move(links));
    host_ = std::make_unique<widgets::ModalHost>(*page);
    Show(*host_);
    return *page;
  }
  // Goes into the picture names, so that the run for one panel does not overwrite the pictures of
  // the other.
  const char* Kind() const { return Ppanel() ? "ppanel" : "v2board"; }

  std::unique_ptr<widgets::ModalHost> host_;
  int profile_deletes_ = 0, logins_ = 0, shown_login_ = 0, trays_ = 0, plans_opened_ = 0;
};

TEST_P(AccountWindowTest, CachedRecordsShowAtOnceAndTheQuietRefreshBringsFreshOnes) {
  SignIn();
  SubscribeInfo cached;
  cached.plan = {3, "Pro"};
  // 10 GiB; with the 4.5 GiB used below, the card must show 45%.
  cached.transferEnable = 10LL << 30;
  cached.u = 9LL << 29;  // 4.5 GiB
  cached.expiredAt = 4102444800;
  account_->data().updateSubscribeInfo(cached, account_->nowMillis());
  UserInfo user;
  user.email = "user@example.com";
  user.balance = 100;
  account_->data().updateUserInfo(user);
  {
    std::lock_guard lock(panel_->mu);
    // Differs from the cached 100, so the label tells which of the two sources it was drawn from.
    panel_->balance = 2750;
  }
  ProfileFragment& page = Open();
  // At once: no spinner, the cached figures.
  ASSERT_FALSE(page.isLoading());
  ASSERT_TRUE(page.userCard());
  // Read straight after opening, before the delayed answer of the panel can have arrived.
  EXPECT_EQ(page.userCard()->balanceLabel()->get_text().raw(), formatMoney(100));
  EXPECT_EQ(page.userCard()->trafficText().get_text().raw(), "4.50 GB / 10.00 GB");
  EXPECT_EQ(page.userCard()->percentLabel().get_text().raw(), "45%");
  // The quiet refresh: the panel's balance replaces the cached one, no spinner on the way.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The card and its label are looked up anew on each try, since a refresh may replace them.
        return page.userCard() && page.userCard()->balanceLabel() &&
               page.userCard()->balanceLabel()->get_text().raw() == formatMoney(2750);
      },
      30000));
  EXPECT_FALSE(page.isLoading());
  Pump(200);
  const auto texts = ShownTexts(page);
  EXPECT_TRUE(Shows(texts, "user@example.com"));
  EXPECT_TRUE(Shows(texts, "Pro"));
  const std::string end = page.userCard()->expiryPill().get_text();
  // 4102444800 is midnight UTC on 2100-01-01, which is still the last day of 2099 in zones west of
  // it.
  EXPECT_TRUE(end == "2100-01-01" || end == "2099-12-31") << "the plan's end in local time: " << end;
  (void)Draw(*host_, std::string("account-cached-") + Kind());
  // The eye masks the address and shows it again.
  PressOn(page.userCard()->eyeButton());
  // The masked form keeps the "u", then "e.com" from the last letter of "example" on.
  EXPECT_EQ(page.userCard()->emailLabel().get_text().raw(), "u****e.com");
  PressOn(page.userCard()->eyeButton());
  EXPECT_EQ(page.userCard()->emailLabel().get_text().raw(), "user@example.com");
}

TEST_P(AccountWindowTest, NothingCachedLoadsVisiblyAndTheLogoutForgetsEverything) {
  SignIn();
  // The sign-in stored the user but no subscription, and this gap is what makes the load a visible
  // one.
  ASSERT_FALSE(account_->data().subscribeInfo());
  ProfileFragment& page = Open();
  EXPECT_TRUE(page.isLoading()) << "a visible load behind the spinner";
  ASSERT_TRUE(WaitUntil([&] { return !page.isLoading() && page.userCard(); }, 30000));
  Pump(200);
  auto texts = ShownTexts(page);
  // The device count is expected only of the v2board panel.
  if (!Ppanel()) EXPECT_TRUE(Shows(texts, "1 / 3")) << "the devices online of the limit";
  EXPECT_TRUE(Shows(texts, "0.00 GB / 0.00 GB"));
  // Gives the badges known values, so that the -1 checked after the logout proves a reset.
  TicketUnreadState::instance().updateFromStat({2, 3});
  ASSERT_TRUE(RunSync(secure_->getString("auth_token")).value());
  // Taken here so that only the deletion made by the logout is measured.
  const int deletesBefore = profile_deletes_;
  // Cancel changes nothing.
  ASSERT_TRUE(page.logoutCard());
  PressOn(*page.logoutCard());
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && ButtonNamed(*host_, "Cancel"); }));
  Pump(300);
  (void)Draw(*host_, std::string("account-logout-dialog-") + Kind());
  PressOn(*ButtonNamed(*host_, "Cancel"));
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));
  // The token is still stored and the sign-in page was not asked for: cancelling left the session
  // alone.
  EXPECT_TRUE(RunSync(secure_->getString("auth_token")).value());
  EXPECT_EQ(shown_login_, 0);
  // Yes: the session, the cached records, the badges and the subscription profile go, and
  // the sign-in page is shown.
  PressOn(*page.logoutCard());
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && ButtonNamed(*host_, "Yes"); }));
  Pump(300);
  PressOn(*ButtonNamed(*host_, "Yes"));
  // The sign-in page is the signal waited for, and the checks below follow without further
  // waiting. The logout therefore has to finish its clearing before it calls showLogin.
  ASSERT_TRUE(WaitUntil([&] { return shown_login_ == 1; }, 30000));
  EXPECT_FALSE(RunSync(secure_->getString("auth_token")).value());
  EXPECT_FALSE(RunSync(secure_->getString(PanelData::kUserKey)).value());
  EXPECT_FALSE(RunSync(secure_->getString(PanelData::kSubscribeKey)).value());
  EXPECT_FALSE(account_->data().userInfo());
  EXPECT_FALSE(account_->data().subscribeInfo());
  EXPECT_FALSE(account_->signedIn());
  EXPECT_EQ(profile_deletes_, deletesBefore + 1);
  EXPECT_EQ(trays_, 1);
  EXPECT_EQ(TicketUnreadState::instance().openTicketCount(), -1);
  EXPECT_EQ(TicketUnreadState::instance().pendingOrderCount(), -1);
  EXPECT_TRUE(page.userCard()) << "the page keeps what it showed";
}

TEST_P(AccountWindowTest, ExpiryThreeDaysAheadWarnsInTheErrorColourAndOffersTheRenewal) {
  {
    std::lock_guard lock(panel_->mu);
    // The extra hour keeps the whole days left at 3 while the test runs; exactly three days would
    // drop to 2 after a moment. It is set before the sign-in so that every later fetch sees it.
    panel_->expiredAt = account_->nowMillis() / 1000 + 3 * 86400 + 3600;
  }
  SignIn();
  // The renewal is looked for with the store reported as shown.
  ProfileFragment& page = Open({.storeShown = [] { return true; }});
  ASSERT_TRUE(WaitUntil([&] { return !page.isLoading() && page.userCard(); }, 30000));
  Pump(300);
  UserInfoCard& card = *page.userCard();
  EXPECT_TRUE(card.warning());
  ASSERT_TRUE(card.renewButton());
  EXPECT_EQ(widgets::AccessibleNameOf(*card.renewButton()), "Remaining 3 days,renew now");
  const auto pic = Draw(card, std::string("account-expiring-") + Kind());
  // Samples one pixel near the card's left edge and allows some distance from the theme's colour.
  EXPECT_TRUE(pages::testing::Near(pic.rgb(6, 40), pages::testing::Rgb(widgets::Scheme().error), 40))
      << "the header band in the error colour";
}

// SignIn is left out on purpose: with neither a session nor cached records, the load has to end in
// the error view.
TEST_P(AccountWindowTest, WithoutASignInTheErrorViewOffersRetryAndLogout) {
  ProfileFragment& page = Open();
  ASSERT_TRUE(WaitUntil([&] { return !page.isLoading(); }, 30000));
  Pump(200);
  ASSERT_TRUE(page.error());
  EXPECT_EQ(*page.error(), "Check error");
  EXPECT_TRUE(page.retryButton().get_mapped());
  EXPECT_TRUE(page.errorLogoutButton().get_mapped());
  (void)Draw(*host_, std::string("account-error-") + Kind());
  PressOn(page.retryButton());
  EXPECT_TRUE(WaitUntil([&] { return !page.isLoading() && page.error(); }, 30000)) << "Retry loads again";
}

TEST_P(AccountWindowTest, TheSupportCardFollowsTheRemoteConfigurationAndTheBadges) {
  // The source reads this shared value on each call, so the test can swap the configuration under
  // a living card.
  auto remote = std::make_shared<std::optional<RemoteConfig>>();
  ui::store::Container c(
      {ui::store::OverrideWithValue(remoteConfigSourceProvider, RemoteConfigSource([remote] { return *remote; }))});
  std::vector<std::string> opened;
  int knowledge = 0, orders = 0;
  SupportLinks links;
  links.openOrders = [&] { ++orders; };
  links.openKnowledge = [&] { ++knowledge; };
  links.openUrl = [&](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  auto* card = Gtk::make_managed<SupportCard>(c, std::move(links));
  host_ = std::make_unique<widgets::ModalHost>(*card);
  Show(*host_);
  // No remote configuration: no website or group rows, the documentation shown.
  EXPECT_TRUE(card->row("Orders"));
  EXPECT_TRUE(card->row("Usage documentation"));
  EXPECT_FALSE(card->row("Official website"));
  EXPECT_FALSE(card->badgeOf("Orders")) << "an unknown count shows no badge";
  TicketUnreadState::instance().setPendingOrderCount(3);
  // No pumping is needed before this check: the card takes the new count while the setter runs.
  EXPECT_EQ(card->badgeOf("Orders"), "3");
  TicketUnreadState::instance().setPendingOrderCount(150);
  // Counts above 99 are cut to "99+".
  EXPECT_EQ(card->badgeOf("Orders"), "99+");
  // A configuration with the site and the group, the documentation switched off.
  *remote = RemoteConfig{};
  (*remote)->document = ui::Json{
      {"host_source", "https://service.example"}, {"Customer", "https://t.me/group"}, {"KnowledgeCenter", "0"}};
  // Changing the value alone goes unnoticed; invalidating makes the provider read its source
  // again, and the pump lets the card redraw.
  invalidateRemoteConfig(c);
  Pump(100);
  EXPECT_FALSE(card->row("Usage documentation"));
  ASSERT_TRUE(card->row("Official website"));
  ASSERT_TRUE(card->row("Join group"));
  Pump(200);
  (void)Draw(*host_, std::string("account-support-card-") + Kind());
  PressOn(*card->row("Official website"));
  PressOn(*card->row("Join group"));
  PressOn(*card->row("Orders"));
  // Both addresses come from the configuration, and the order shows that each row opens its own.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://service.example", "https://t.me/group"}));
  EXPECT_EQ(orders, 1);
  (*remote)->document.erase("KnowledgeCenter");  // absent counts as on
  invalidateRemoteConfig(c);
  Pump(100);
  ASSERT_TRUE(card->row("Usage documentation"));
  PressOn(*card->row("Usage documentation"));
  EXPECT_EQ(knowledge, 1);
}

// Names the runs after the panel kind, where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(BothPanels, AccountWindowTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app::account
