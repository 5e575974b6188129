// The account's cards that talk to the panel, as a user meets them. The daily check-in, in a real window on a virtual
// display against the tests' panel of either kind: the service switches it on, the dialog opens by itself over the
// page, a press on "Check In Now" (through the X server, as a mouse does) shows the panel's
// answer and records the day; a refusal shows the panel's text and records nothing. The
// subscription card starts the next traffic period early once the user confirmed it. Pictures
// (light and dark) are kept under the build directory's shots/.
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "app/l10n/l10n.h"
#include "app/pages/dashboard/checkin_popup.h"
#include "app/pages/dashboard/next_period_dialog.h"
#include "app/pages/dashboard/subscription_card.h"
#include "app/pages/page_picture_testing.h"
#include "app/panel/panel_fixture.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/testing/frame_testing.h"
#include "app/widgets/testing/main_loop_testing.h"
// Last: Xlib's macros (Bool, Status) clash with names in the headers above.
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::dashboard {
namespace {

using namespace app::testing;

class CheckinTest : public PanelClientTest {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    PanelClientTest::SetUp();
    AppLocalizations::load("en");
    Theme(false);
    SetCheckInSwitch(1);
    account_ = std::make_unique<PanelAccount>(*api_, *config_, *secure_, *prefs_);
  }
  void TearDown() override {
    if (window_) window_->destroy();
    window_.reset();
    Pump(50);
    account_.reset();
    PanelClientTest::TearDown();
  }
  // The remote configuration's check-in switch, as the next fetch of it reads it.
  void SetCheckInSwitch(int value) {
    Json doc = Json::parse(doc_);
    doc["checkIn"] = value;
    doc_ = doc.dump();
  }
  static void Theme(bool dark) {
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    widgets::PublishTheme(widgets::ColorScheme::FromSeed(widgets::kDefaultSeed, colour::SchemeVariant::tonalSpot, dark),
                          1.0, context);
    g_object_unref(context);
  }
  // Signed in at the panel as the account of that e-mail (each test its own: a run offers the
  // check-in once an account), whose plan ends in `days`.
  void SignIn(const std::string& email, std::optional<int> days) {
    {
      std::lock_guard lock(panel_->mu);
      panel_->email = email;
    }
    auto signedIn = RunSync(account_->signIn({email, panel_->password}), std::chrono::seconds(60));
    ASSERT_TRUE(signedIn && *signedIn) << (signedIn ? signedIn->error().Message() : "time-out");
    // The sign-in's prefetch brings the account's e-mail, which the popup goes by.
    ASSERT_TRUE(
        WaitUntil([&] { return account_->data().userInfo() && account_->data().userInfo()->email == email; }, 20000));
    if (!days) return;
    const int64_t end = (account_->nowMillis() + *days * 86'400'000LL) / 1000;
    auto info = SubscribeInfo::fromJson(Json{{"expired_at", end}, {"plan", {{"id", 3}, {"name", "Pro"}}}});
    ASSERT_TRUE(info);
    account_->data().updateSubscribeInfo(*info, account_->nowMillis());
  }
  // An account of this test's panel kind (a run offers the check-in once an account).
  std::string Mail(const char* name) const { return std::string(name) + (Ppanel() ? "@ppanel.test" : "@v2board.test"); }
  // A page in a window, the modal host over it, and the popup of that page.
  void ShowPage(int width = 420, int height = 640, Gtk::Widget* shown = nullptr) {
    Gtk::Widget* page = shown ? shown : Gtk::make_managed<Gtk::Label>("the dashboard");
    host_ = Gtk::make_managed<widgets::ModalHost>(*page);
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(width, height);
    window_->set_child(*host_);
    window_->present();
    ASSERT_TRUE(WaitUntil([&] { return host_->get_width() == width; }));
    popup_ = std::make_unique<CheckinPopup>(
        *page, *account_, [this]() -> Preferences& { return *prefs_; },
        CheckinPopup::Timing{std::chrono::milliseconds(300), std::chrono::milliseconds(100)});
  }
  CheckinDialogBody* Dialog() {
    return host_->top() ? dynamic_cast<CheckinDialogBody*>(&host_->top()->panel()) : nullptr;
  }
  void PressOn(Gtk::Widget& widget) { PressAt(window_->gobj(), widget.gobj()); }
  // Runs the popup's flow until it shows the dialog (or ends without one).
  ui::Future<ui::Unit> Run() { return ui::Start(popup_->run()); }

  std::unique_ptr<PanelAccount> account_;
  std::unique_ptr<Gtk::Window> window_;
  widgets::ModalHost* host_ = nullptr;
  std::unique_ptr<CheckinPopup> popup_;
};

TEST_P(CheckinTest, TheDialogOpensByItselfAndRecordsASuccessfulCheckIn) {
  SignIn(Mail("daily"), 30);
  for (bool dark : {false, true}) {
    if (dark) {
      Theme(true);
      window_->destroy();
      SignIn(Mail("daily-dark"), 30);
    }
    ShowPage();
    const std::string email = dark ? Mail("daily-dark") : Mail("daily");
    const std::string key = checkinDateKey(email);
    auto flow = Run();
    ASSERT_TRUE(WaitUntil([&] { return Dialog() != nullptr; }));
    CheckinDialogBody& d = *Dialog();
    Pump(250);  // the dialog's entrance
    EXPECT_FALSE(d.messageShown());
    EXPECT_EQ(std::string(d.laterButton().get_label()), "Later");
    EXPECT_LE(d.get_width(), 360);
    const auto texts = pages::testing::ShownTexts(d);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Daily Check-in"), texts.end());
    (void)pages::testing::Draw(*host_, std::string("checkin-dialog-") + (dark ? "dark" : "light"));
    // A tap beside the dialog leaves it open.
    XPointer pointer(window_->gobj());
    pointer.move(5, 5, 20);
    pointer.button(1, true, 20);
    pointer.button(1, false, 100);
    Pump(100);
    ASSERT_EQ(Dialog(), &d);

    PressOn(d.checkInButton());
    ASSERT_TRUE(WaitUntil([&] { return d.done(); }));
    EXPECT_EQ(std::string(d.message().get_text()), "You got 100 MB") << "the panel's own words";
    EXPECT_FALSE(d.checkInButton().get_visible());
    EXPECT_EQ(std::string(d.laterButton().get_label()), "Close");
    EXPECT_EQ(prefs_->getString(key), localDateToday());
    EXPECT_EQ(panel_->count(Ppanel() ? "/v1/public/user/checkin" : "/api/v1/user/checkin"), dark ? 2u : 1u);
    Pump(100);
    (void)pages::testing::Draw(*host_, std::string("checkin-done-") + (dark ? "dark" : "light"));
    PressOn(d.laterButton());
    ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0 && flow.IsDone(); }));
    // Once a run for this account.
    auto again = Run();
    ASSERT_TRUE(WaitUntil([&] { return again.IsDone(); }));
    EXPECT_EQ(host_->layerCount(), 0u);
  }
  Theme(false);
}

TEST_P(CheckinTest, ARefusalShowsThePanelsTextAndRecordsNothing) {
  {
    std::lock_guard lock(panel_->mu);
    panel_->checkinSucceeds = false;
    panel_->checkinMessage = "You have already checked in today";
    panel_->checkinStatus = Ppanel() ? 200 : 400;
  }
  SignIn(Mail("refused"), 30);
  ShowPage();
  auto flow = Run();
  ASSERT_TRUE(WaitUntil([&] { return Dialog() != nullptr; }));
  CheckinDialogBody& d = *Dialog();
  Pump(250);
  PressOn(d.checkInButton());
  ASSERT_TRUE(WaitUntil([&] { return !d.loading() && d.messageShown(); }));
  // v2board refuses with its message; a ppanel reply without "message" is the fallback text.
  EXPECT_EQ(std::string(d.message().get_text()),
            Ppanel() ? AppLocalizations::of().checkinFailed() : "You have already checked in today");
  EXPECT_FALSE(d.done());
  EXPECT_TRUE(d.checkInButton().get_visible());
  EXPECT_TRUE(d.checkInButton().get_sensitive()) << "the user may try again";
  EXPECT_FALSE(prefs_->getString(checkinDateKey(Mail("refused"))).has_value());
  (void)pages::testing::Draw(*host_, "checkin-refused-light");
  PressOn(d.laterButton());
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0 && flow.IsDone(); }));
}

TEST_P(CheckinTest, NoInvitationWhereItDoesNotApply) {
  struct Case {
    std::string email;
    std::optional<int> days;  // none: no subscription record arrives
    int checkIn;
    bool checkedInToday;
  } cases[] = {
      {Mail("off"), 30, 0, false},
      {Mail("two"), 30, 2, false},
      {Mail("today"), 30, 1, true},
      {Mail("expired"), -1, 1, false},
      {Mail("no-record"), std::nullopt, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    SetCheckInSwitch(c.checkIn);
    ASSERT_TRUE(RunSync(config_->fetchConfig(/*forceRefresh=*/true)).value());
    if (!c.days) RunSync(account_->data().clear());
    SignIn(c.email, c.days);
    if (c.checkedInToday) {
      auto stored = prefs_->setString(checkinDateKey(c.email), localDateToday());
      ASSERT_TRUE(WaitUntil([&] { return stored.IsDone(); }));
    }
    if (window_) window_->destroy();
    ShowPage();
    auto flow = Run();
    ASSERT_TRUE(WaitUntil([&] { return flow.IsDone(); }));
    Pump(150);
    EXPECT_EQ(host_->layerCount(), 0u);
  }
  EXPECT_EQ(checkinDateKey("  "), "checkin_last_shown_date");
}

// A subscription low on traffic offers the shop's traffic reset of its plan; without the shop's
// road the card offers none.
TEST_P(CheckinTest, TheSubscriptionCardOffersATrafficResetOfTheCurrentPlan) {
  {
    std::lock_guard lock(panel_->mu);
    panel_->usedUp = 500;
    panel_->usedDown = 450;  // 95 % of the quota: low
  }
  SignIn(Mail("reset"), std::nullopt);
  auto info = RunSync(account_->subscribe().fetchSubscribeInfo(true)).value();
  ASSERT_TRUE(info) << info.error().Message();
  account_->data().updateSubscribeInfo(info->data, account_->nowMillis());
  std::vector<int64_t> resets;
  auto* card = Gtk::make_managed<SubscriptionCard>(
      *account_, SubscriptionCard::Links{.nowMillis = [this] { return account_->nowMillis(); },
                                         .storeShown = [] { return true; },
                                         .openPlans = [] {},
                                         .resetTraffic = [&](Gtk::Widget&, int64_t plan) -> ui::Task<void> {
                                           resets.push_back(plan);
                                           co_return;
                                         }});
  card->set_valign(Gtk::Align::START);
  ShowPage(420, 320, card);
  ASSERT_TRUE(card->resetTraffic().get_visible());
  (void)pages::testing::Draw(*host_, "subscription-reset-traffic-light");
  PressOn(card->resetTraffic());
  ASSERT_TRUE(WaitUntil([&] { return !resets.empty(); }));
  EXPECT_EQ(resets, std::vector<int64_t>{3}) << "the current plan's reset";
  window_->destroy();
  card = Gtk::make_managed<SubscriptionCard>(
      *account_, SubscriptionCard::Links{.nowMillis = [this] { return account_->nowMillis(); },
                                         .storeShown = [] { return true; },
                                         .openPlans = [] {}});
  ShowPage(420, 320, card);
  EXPECT_FALSE(card->resetTraffic().get_visible());
}

TEST_P(CheckinTest, TheSubscriptionCardStartsTheNextPeriodEarlyOnceConfirmed) {
  {
    std::lock_guard lock(panel_->mu);
    panel_->allowNewPeriod = true;
    panel_->usedUp = 500;
    panel_->usedDown = 450;  // 95 % of the quota: low
  }
  SignIn(Mail("period"), std::nullopt);
  auto info = RunSync(account_->subscribe().fetchSubscribeInfo(true)).value();
  ASSERT_TRUE(info) << info.error().Message();
  account_->data().updateSubscribeInfo(info->data, account_->nowMillis());
  auto* card = Gtk::make_managed<SubscriptionCard>(
      *account_, SubscriptionCard::Links{.nowMillis = [this] { return account_->nowMillis(); },
                                         .storeShown = [] { return true; },
                                         .openPlans = [] {}});
  card->set_valign(Gtk::Align::START);
  ShowPage(420, 320, card);
  EXPECT_EQ(std::string(card->percent().get_text()), "95%");
  ASSERT_TRUE(card->nextPeriod().get_visible());
  EXPECT_FALSE(card->renewOrBuy().get_visible()) << "a plan far from its end";
  EXPECT_FALSE(card->actionSection().has_css_class("zk-sub-actions")) << "one action fills the width";
  (void)pages::testing::Draw(*host_, "subscription-next-period-light");

  // Cancel: nothing is sent.
  PressOn(card->nextPeriod());
  NextPeriodDialogBody* dialog = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] { return host_->top() && (dialog = dynamic_cast<NextPeriodDialogBody*>(&host_->top()->panel())); }));
  Pump(250);
  (void)pages::testing::Draw(*host_, "subscription-next-period-ask-light");
  PressOn(dialog->cancelButton());
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));
  EXPECT_EQ(panel_->count("/newPeriod"), 0u);
  // Confirmed: the panel starts the period and the card shows it.
  PressOn(card->nextPeriod());
  ASSERT_TRUE(WaitUntil(
      [&] { return host_->top() && (dialog = dynamic_cast<NextPeriodDialogBody*>(&host_->top()->panel())); }));
  Pump(250);
  PressOn(dialog->confirmButton());
  ASSERT_TRUE(WaitUntil([&] { return !card->advancing() && panel_->count("/newPeriod") == 1; }));
  EXPECT_EQ(std::string(card->percent().get_text()), "0%");
  EXPECT_EQ(account_->data().subscribeInfo()->u + account_->data().subscribeInfo()->d, 0);
  EXPECT_FALSE(card->nextPeriod().get_visible()) << "the panel allows no further period now";

  // Two actions: a row of compact buttons, a column below 360 pixels.
  auto near = SubscribeInfo::fromJson(Json{{"u", 950},
                                           {"transfer_enable", 1000},
                                           {"allow_new_period", 1},
                                           {"expired_at", (account_->nowMillis() + 3 * 86'400'000LL) / 1000},
                                           {"plan", {{"id", 3}, {"name", "Pro"}}}});
  ASSERT_TRUE(near);
  account_->data().updateSubscribeInfo(*near, account_->nowMillis());
  ASSERT_TRUE(card->renewOrBuy().get_visible());
  ASSERT_TRUE(card->nextPeriod().get_visible());
  EXPECT_TRUE(card->actionSection().has_css_class("zk-sub-actions"));
  EXPECT_EQ(card->actionSection().get_orientation(), Gtk::Orientation::HORIZONTAL);
  EXPECT_TRUE(card->nextPeriod().has_css_class("compact"));
  Pump(100);
  (void)pages::testing::Draw(*host_, "subscription-two-actions-light");
  window_->destroy();
  card = Gtk::make_managed<SubscriptionCard>(
      *account_, SubscriptionCard::Links{.nowMillis = [this] { return account_->nowMillis(); },
                                         .storeShown = [] { return true; },
                                         .openPlans = [] {}});
  card->set_valign(Gtk::Align::START);
  ShowPage(340, 320, card);
  ASSERT_TRUE(WaitUntil([&] { return card->actionSection().get_orientation() == Gtk::Orientation::VERTICAL; }))
      << card->get_width() << " wide, the actions " << card->actionSection().get_width();
  EXPECT_FALSE(card->nextPeriod().has_css_class("compact"));
  Pump(100);
  (void)pages::testing::Draw(*host_, "subscription-two-actions-narrow-light");
}

// The card lays its two actions out again only when its width changes (a row from 360 pixels
// on, a column below), and a card that stands still draws no frames.
TEST_P(CheckinTest, TheSubscriptionCardFollowsItsWidthAndAStillCardDrawsNoFrames) {
  auto near = SubscribeInfo::fromJson(Json{{"u", 950},
                                           {"transfer_enable", 1000},
                                           {"allow_new_period", 1},
                                           {"expired_at", (account_->nowMillis() + 3 * 86'400'000LL) / 1000},
                                           {"plan", {{"id", 3}, {"name", "Pro"}}}});
  ASSERT_TRUE(near);
  account_->data().updateSubscribeInfo(*near, account_->nowMillis());
  auto* card = Gtk::make_managed<SubscriptionCard>(
      *account_, SubscriptionCard::Links{.nowMillis = [this] { return account_->nowMillis(); },
                                         .storeShown = [] { return true; },
                                         .openPlans = [] {}});
  card->set_valign(Gtk::Align::START);
  ShowPage(420, 320, card);
  ASSERT_TRUE(card->renewOrBuy().get_visible());
  ASSERT_TRUE(card->nextPeriod().get_visible());
  EXPECT_TRUE(ComesToRest(GTK_WIDGET(window_->gobj()))) << "frames drawn while nothing changes";
  for (auto [width, column] : {std::pair{340, true}, {400, false}, {359, true}, {360, false}}) {
    window_->set_default_size(width, 320);
    const auto inColumn = [&] { return card->actionSection().get_orientation() == Gtk::Orientation::VERTICAL; };
    EXPECT_TRUE(WaitUntil([&] { return card->get_width() == width && inColumn() == column; }))
        << width << " asked, " << card->get_width() << " given, in a column: " << inColumn();
    EXPECT_EQ(card->nextPeriod().has_css_class("compact"), !column) << width;
    EXPECT_EQ(card->renewOrBuy().has_css_class("compact"), !column) << width;
    Pump(100);
    (void)pages::testing::Draw(*host_, "subscription-card-" + std::to_string(width) + "-light");
  }
  EXPECT_TRUE(ComesToRest(GTK_WIDGET(window_->gobj()))) << "frames drawn after the resizes";
}

// Renewing: the plan's detail from the panel goes to the shop's page; a plan the panel no longer
// has leads to the plans.
TEST_P(CheckinTest, RenewingOpensTheCurrentPlansDetail) {
  SignIn(Mail("renew"), 3);
  std::vector<PlanDetail> opened;
  int plansOpened = 0;
  auto* card = Gtk::make_managed<SubscriptionCard>(
      *account_, SubscriptionCard::Links{.nowMillis = [this] { return account_->nowMillis(); },
                                         .storeShown = [] { return true; },
                                         .openPlans = [&] { ++plansOpened; },
                                         .openPlanDetail = [&](PlanDetail d) { opened.push_back(std::move(d)); }});
  card->set_valign(Gtk::Align::START);
  ShowPage(420, 320, card);
  ASSERT_TRUE(card->renewOrBuy().get_visible());
  ASSERT_TRUE(card->renewOrBuy().has_css_class("emphasize"));
  PressOn(card->renewOrBuy());
  ASSERT_TRUE(WaitUntil([&] { return !opened.empty(); }, 20000));
  EXPECT_EQ(opened[0].id, 3);
  EXPECT_EQ(opened[0].name, "Pro");
  EXPECT_EQ(opened[0].monthPrice, 1000);
  EXPECT_EQ(plansOpened, 0);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; })) << "the loading dialog closed";

  auto gone = SubscribeInfo::fromJson(
      Json{{"expired_at", (account_->nowMillis() + 3 * 86'400'000LL) / 1000}, {"plan", {{"id", 77}, {"name", "Old"}}}});
  ASSERT_TRUE(gone);
  account_->data().updateSubscribeInfo(*gone, account_->nowMillis());
  PressOn(card->renewOrBuy());
  ASSERT_TRUE(WaitUntil([&] { return plansOpened == 1; }, 20000));
  EXPECT_EQ(opened.size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(BothPanels, CheckinTest, ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel),
                         [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app::dashboard
