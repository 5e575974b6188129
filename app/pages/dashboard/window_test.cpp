// The home shell and its dashboard in a real window on a virtual display, pressed through the X
// server as a user's mouse does: the sidebar of the wide window and the tab bar of the narrow
// one switch between the shell's pages; each page is built on its first visit and kept. The
// dashboard's subscription card shows the account's figures, the mode switch follows and sets
// the outbound mode, the pills follow the core link and the running proxy. The pictures (wide
// and narrow, light and dark) are kept under the build directory's shots/.
#include <gtest/gtest.h>
#include <gtkmm/binlayout.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "app/l10n/l10n.h"
#include "app/pages/connect_button.h"
#include "app/pages/dashboard/dashboard_view.h"
#include "app/pages/dashboard/feature_cards.h"
#include "app/pages/dashboard/notice_dialog.h"
#include "app/pages/dashboard/notice_ticker.h"
#include "app/pages/home_page.h"
#include "app/pages/page_picture_testing.h"
#include "app/panel/panel_fixture.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/navigation.h"
#include "app/providers/network_detection.h"
#include "app/providers/shell_triggers.h"
#include "app/widgets/context/context.h"
#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/testing/main_loop_testing.h"
// Last: Xlib's macros (Bool, Status) clash with names in the headers above.
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::dashboard {
namespace {

using namespace app::testing;
using namespace pages;

// The page it holds, counting how often it is drawn.
class DrawCount : public Gtk::Widget {
 public:
  explicit DrawCount(std::unique_ptr<Gtk::Widget> page) : Glib::ObjectBase("ZelkTestDrawCount"), page_(std::move(page)) {
    set_layout_manager(Gtk::BinLayout::create());
    page_->set_parent(*this);
  }
  ~DrawCount() override { page_->unparent(); }
  Gtk::Widget& page() { return *page_; }
  int draws = 0;

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override {
    ++draws;
    snapshot_child(*page_, snapshot);
  }

 private:
  std::unique_ptr<Gtk::Widget> page_;
};

class DashboardTest : public PanelClientTest {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    PanelClientTest::SetUp();
    AppLocalizations::load("en");
    Theme(false);
    account_ = std::make_unique<PanelAccount>(*api_, *config_, *secure_, *prefs_);
  }
  void TearDown() override {
    if (window_) window_->destroy();
    home_.reset();
    window_.reset();
    Pump(50);
    account_.reset();
    PanelClientTest::TearDown();
  }
  // The shell with the dashboard and a page of the account, in a window of that size as the
  // window publishes it.
  void ShowShell(int width, int height, bool countDraws = false) {
    store_.notifier(viewSizeProvider).setValue({static_cast<double>(width), static_cast<double>(height)});
    HomePageLinks links;
    links.hasProfileWithUrl = [] { return true; };
    links.groupsEmpty = [] { return false; };
    links.sidebar.iconPath = "/nonexistent/icon.png";
    links.pages.emplace_back(PageLabel::dashboard, [this, countDraws](HomePageScope& scope) -> std::unique_ptr<Gtk::Widget> {
      ++dashboards_;
      auto view = std::make_unique<DashboardView>(scope, DashboardLinks{.preferences = prefs_.get()});
      if (!countDraws) return view;
      auto counted = std::make_unique<DrawCount>(std::move(view));
      counted_ = counted.get();
      return counted;
    });
    links.pages.emplace_back(PageLabel::profile, [this](HomePageScope&) -> std::unique_ptr<Gtk::Widget> {
      ++profiles_;
      return std::make_unique<Gtk::Label>("the account's page");
    });
    home_ = std::make_unique<HomePage>(store_, *account_, std::move(links));
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(width, height);
    window_->set_child(home_->widget());
    window_->present();
    ASSERT_TRUE(WaitUntil([&] { return home_->widget().get_width() == width; }));
    Pump(150);
  }
  // A press in the middle of a widget of the window.
  void PressOn(Gtk::Widget& widget) {
    graphene_rect_t r;
    ASSERT_TRUE(gtk_widget_compute_bounds(widget.gobj(), GTK_WIDGET(window_->gobj()), &r));
    XPointer pointer(window_->gobj());
    pointer.move(static_cast<int>(r.origin.x + r.size.width / 2), static_cast<int>(r.origin.y + r.size.height / 2), 50);
    pointer.button(1, true, 20);
    pointer.button(1, false, 150);
  }
  static void Theme(bool dark) {
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    widgets::PublishTheme(widgets::ColorScheme::FromSeed(widgets::kDefaultSeed, colour::SchemeVariant::tonalSpot, dark),
                          1.0, context);
    g_object_unref(context);
  }
  // A signed-in user with a plan 30 days from its end, 1.5 of 100 GB used; the core link up
  // with one group of nodes, so that connecting is possible.
  void SeedAccount() {
    UserInfo user;
    user.email = "user@example.com";
    account_->data().updateUserInfo(user);
    const int64_t end = (account_->nowMillis() + 30LL * 86'400'000) / 1000;
    auto info = SubscribeInfo::fromJson(Json{{"u", 512LL << 20},
                                             {"d", 1LL << 30},
                                             {"transfer_enable", 100LL << 30},
                                             {"expired_at", end},
                                             {"reset_day", 9},
                                             {"plan", {{"id", 1}, {"name", "Pro"}}}});
    ASSERT_TRUE(info.has_value());
    account_->data().updateSubscribeInfo(*info, account_->nowMillis());
    Group group;
    group.name = "Pick";
    group.all = {Proxy{"node", "Shadowsocks", std::nullopt}};
    store_.notifier(groupsProvider).setValue({group});
    store_.notifier(initProvider).setValue(true);
    store_.notifier(coreStatusProvider).setValue(CoreStatus::connected);
  }
  DashboardView& Dashboard() {
    Gtk::Widget* page = home_->page(PageLabel::dashboard);
    return *static_cast<DashboardView*>(counted_ ? &counted_->page() : page);
  }
  static std::string Text(Gtk::Label& l) { return l.get_text(); }
  bool Mapped(PageLabel label) {
    Gtk::Widget* page = home_->page(label);
    return page && page->get_mapped();
  }

  ui::store::Container store_;
  std::unique_ptr<PanelAccount> account_;
  std::unique_ptr<HomePage> home_;
  std::unique_ptr<Gtk::Window> window_;
  int dashboards_ = 0, profiles_ = 0;
  DrawCount* counted_ = nullptr;  // around the dashboard when asked
};

TEST_P(DashboardTest, TheRailSwitchesBetweenThePagesAndEachIsBuiltOnce) {
  ShowShell(1000, 700);
  ASSERT_TRUE(home_->sidebar().sidebarVisible());
  EXPECT_EQ(home_->shownPage(), PageLabel::dashboard);
  EXPECT_TRUE(Mapped(PageLabel::dashboard));
  EXPECT_EQ(home_->page(PageLabel::profile), nullptr) << "built on the first visit only";
  // The navigation offers exactly the pages the shell has, in their order.
  const auto items = store_.read(navigationStateProvider).navigationItems;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, PageLabel::dashboard);
  EXPECT_EQ(items[1].label, PageLabel::profile);
  ASSERT_EQ(home_->sidebar().destinationCount(), 2u);

  Gtk::Widget* dashboard = home_->page(PageLabel::dashboard);
  PressOn(*Glib::wrap(home_->sidebar().destination(1)));
  ASSERT_TRUE(WaitUntil([&] { return Mapped(PageLabel::profile) && !Mapped(PageLabel::dashboard); }));
  EXPECT_EQ(home_->shownPage(), PageLabel::profile);
  EXPECT_EQ(store_.read(currentPageLabelProvider), PageLabel::profile);
  (void)pages::testing::Draw(home_->widget(), "shell-wide-profile");

  PressOn(*Glib::wrap(home_->sidebar().destination(0)));
  ASSERT_TRUE(WaitUntil([&] { return Mapped(PageLabel::dashboard) && !Mapped(PageLabel::profile); }));
  EXPECT_EQ(home_->page(PageLabel::dashboard), dashboard) << "the page kept, not built again";
  EXPECT_EQ(dashboards_, 1);
  EXPECT_EQ(profiles_, 1);
}

TEST_P(DashboardTest, TheTabBarOfANarrowWindowSwitchesThePages) {
  ShowShell(400, 760);
  ASSERT_FALSE(home_->sidebar().sidebarVisible());
  ASSERT_TRUE(home_->tabBar().get_visible());
  ASSERT_EQ(home_->tabBar().itemCount(), 2u);
  EXPECT_TRUE(Mapped(PageLabel::dashboard));
  PressOn(home_->tabBar().item(1));
  ASSERT_TRUE(WaitUntil([&] { return Mapped(PageLabel::profile) && !Mapped(PageLabel::dashboard); }));
  EXPECT_EQ(home_->tabBar().currentIndex(), 1);
  // The page stands clear of the bar over the bottom edge.
  graphene_rect_t page, bar;
  ASSERT_TRUE(gtk_widget_compute_bounds(home_->page(PageLabel::profile)->gobj(), GTK_WIDGET(window_->gobj()), &page));
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(home_->tabBar().gobj()), GTK_WIDGET(window_->gobj()), &bar));
  EXPECT_LE(page.origin.y + page.size.height, bar.origin.y + 1);
  PressOn(home_->tabBar().item(0));
  ASSERT_TRUE(WaitUntil([&] { return Mapped(PageLabel::dashboard) && !Mapped(PageLabel::profile); }));
}

// A label the shell has no page for (the plans page of a shell without a shop) leaves the page
// shown as it is.
TEST_P(DashboardTest, ALabelWithoutAPageKeepsTheShownOne) {
  ShowShell(1000, 700);
  store_.notifier(currentPageLabelProvider).setValue(PageLabel::plans);
  Pump(100);
  EXPECT_EQ(home_->shownPage(), PageLabel::dashboard);
  EXPECT_TRUE(Mapped(PageLabel::dashboard));
}

TEST_P(DashboardTest, TheCardShowsTheSubscriptionAndTheModeSwitchSetsTheMode) {
  SeedAccount();
  ShowShell(1000, 700);
  DashboardView& d = Dashboard();
  SubscriptionCard& card = d.subscriptionCard();
  EXPECT_FALSE(card.loading()) << "cached data shows at once";
  EXPECT_EQ(Text(card.trafficValue()), "1.50 GB / 100.00 GB");
  EXPECT_EQ(Text(card.percent()), "2%");
  EXPECT_EQ(Text(card.expiryValue()).size(), 10u) << Text(card.expiryValue());
  EXPECT_FALSE(card.renewOrBuy().get_visible()) << "a plan far from its end offers no action";
  // The wide layout: the card 480 wide, centred in the page.
  graphene_rect_t box;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(d.floatingCard().gobj()), GTK_WIDGET(d.gobj()), &box));
  EXPECT_NEAR(box.size.width, 480, 1);
  EXPECT_NEAR(box.origin.x + box.size.width / 2, d.get_width() / 2.0, 2);

  // The rule mode: "Smart" selected; "Global" switches the stored mode.
  ASSERT_TRUE(d.modeSectionShown());
  ModeSwitch& mode = d.modeSwitch();
  EXPECT_TRUE(mode.segment(Mode::rule).has_css_class("selected"));
  PressOn(mode.segment(Mode::global));
  ASSERT_TRUE(WaitUntil([&] { return store_.read(patchVortaConfigProvider).mode == Mode::global; }));
  ASSERT_TRUE(WaitUntil([&] { return mode.highlightAt() == 1.0; })) << "the highlight slid over";
  EXPECT_TRUE(mode.segment(Mode::global).has_css_class("selected"));
  PressOn(mode.segment(Mode::rule));
  ASSERT_TRUE(WaitUntil([&] { return store_.read(patchVortaConfigProvider).mode == Mode::rule; }));
  // Direct, set elsewhere: neither segment selected, the highlight on the right.
  store_.notifier(patchVortaConfigProvider)
      .setValue(CopyWith(store_.read(patchVortaConfigProvider), [](PatchVortaConfig& p) { p.mode = Mode::direct; }));
  ASSERT_TRUE(WaitUntil([&] { return mode.highlightAt() == 1.0; }));
  EXPECT_FALSE(mode.segment(Mode::rule).has_css_class("selected"));
  EXPECT_FALSE(mode.segment(Mode::global).has_css_class("selected"));
  // Before the core is up the section is dimmed and inert; without nodes it is gone.
  store_.notifier(initProvider).setValue(false);
  Pump(50);
  PressOn(mode.segment(Mode::rule));
  EXPECT_EQ(store_.read(patchVortaConfigProvider).mode, Mode::direct) << "inert";
  store_.notifier(groupsProvider).setValue({});
  Pump(50);
  EXPECT_FALSE(d.modeSectionShown());
}

TEST_P(DashboardTest, ThePillsFollowTheCoreLinkAndTheRunningProxy) {
  SeedAccount();
  ShowShell(1000, 700);
  DashboardView& d = Dashboard();
  EXPECT_FALSE(d.coreStatus().word().get_visible()) << "a healthy link shows its mark and the version only";
  store_.notifier(coreStatusProvider).setValue(CoreStatus::disconnected);
  EXPECT_TRUE(d.coreStatus().word().get_visible());
  EXPECT_EQ(Text(d.coreStatus().word()), AppLocalizations::of().disconnected());
  store_.notifier(coreStatusProvider).setValue(CoreStatus::connected);
  // Stopped: no connection pill. Running: the time and the rates of the last two samples, a
  // counter that went back reads 0.
  EXPECT_FALSE(d.connectionPill().shown());
  store_.notifier(runTimeProvider).setValue(int64_t{25} * 3'600'000);
  store_.notifier(trafficsProvider).addTraffic({100, 1000});
  store_.notifier(trafficsProvider).addTraffic({50, 2536});
  Pump(50);
  const auto shown = d.connectionPill().shown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->down, "1.5KB/s");
  EXPECT_EQ(shown->up, "0B/s");
  EXPECT_EQ(shown->time, "1d 01:00:00") << "the day form of a run of 25 hours";
  (void)pages::testing::Draw(home_->widget(), "dashboard-wide-light-running");
}

// The widgets of a type under a widget, in order.
template <class W>
void Find(Gtk::Widget& under, std::vector<W*>& out) {
  if (auto* w = dynamic_cast<W*>(&under)) out.push_back(w);
  for (Gtk::Widget* c = under.get_first_child(); c; c = c->get_next_sibling()) Find(*c, out);
}

TEST_P(DashboardTest, TheFeatureSheetsSwitchesWriteTheSettingsTheyShow) {
  SeedAccount();
  store_.notifier(localIpProvider).setValue(std::string("192.168.1.20"));
  store_.notifier(networkDetectionProvider).setValue(NetworkDetectionState{false, IpInfo{"203.0.113.7", "de"}});
  ShowShell(1000, 700);
  PressOn(Dashboard().featureButton());
  std::vector<QuickSwitchCard*> switches;
  ASSERT_TRUE(WaitUntil([&] {
    switches.clear();
    Find(*window_, switches);
    return switches.size() == 2 && switches[0]->get_mapped() && switches[0]->get_width() > 0;
  })) << "the sheet with its switch cards";
  Pump(400);  // the sheet's entrance
  std::vector<NetworkDetectionCard*> detection;
  std::vector<IntranetIpCard*> intranet;
  Find(*window_, detection);
  Find(*window_, intranet);
  ASSERT_EQ(detection.size(), 1u);
  ASSERT_EQ(intranet.size(), 1u);
  EXPECT_EQ(Text(detection[0]->value()), "203.0.113.7");
  EXPECT_EQ(Text(detection[0]->flag()), "\U0001F1E9\U0001F1EA");
  EXPECT_EQ(intranet[0]->shown(), "192.168.1.20");
  // Two a row: the TUN card beside the detection card, the system proxy card under it.
  graphene_rect_t a, b;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(detection[0]->gobj()), GTK_WIDGET(window_->gobj()), &a));
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(switches[0]->gobj()), GTK_WIDGET(window_->gobj()), &b));
  EXPECT_NEAR(a.origin.y, b.origin.y, 1);
  EXPECT_GT(b.origin.x, a.origin.x + a.size.width);
  (void)pages::testing::Draw(*window_->get_child(), "dashboard-feature-sheet");

  // TUN, switched on the card: the stored TUN record changes its switch only.
  const PatchVortaConfig before = store_.read(patchVortaConfigProvider);
  ASSERT_FALSE(switches[0]->toggle().get_active());
  PressOn(switches[0]->toggle());
  ASSERT_TRUE(WaitUntil([&] { return store_.read(patchVortaConfigProvider).tun.enable; }));
  PatchVortaConfig expected = before;
  expected.tun.enable = true;
  EXPECT_EQ(store_.read(patchVortaConfigProvider), expected);
  // The system proxy: the card follows a change made elsewhere and writes its own.
  const bool proxyOn = store_.read(networkSettingProvider).systemProxy;
  EXPECT_EQ(switches[1]->toggle().get_active(), proxyOn);
  store_.notifier(networkSettingProvider).update([&](const NetworkProps& n) {
    NetworkProps next = n;
    next.systemProxy = !proxyOn;
    return next;
  });
  EXPECT_EQ(switches[1]->toggle().get_active(), !proxyOn);
  PressOn(switches[1]->toggle());
  ASSERT_TRUE(WaitUntil([&] { return store_.read(networkSettingProvider).systemProxy == proxyOn; }));
  // Detection states: a check running, then none found.
  store_.notifier(networkDetectionProvider).setValue(NetworkDetectionState{false, std::nullopt});
  EXPECT_EQ(Text(detection[0]->value()), "Timeout");
  EXPECT_FALSE(detection[0]->flag().get_visible());
  store_.notifier(localIpProvider).setValue(std::string());
  EXPECT_EQ(intranet[0]->shown(), AppLocalizations::of().noNetwork());
}

// The window's pixels as the X server shows them (what a user sees, after every partial
// redraw), kept as shots/<name>.png.
pages::testing::Picture OnScreen(Gtk::Window& window, const std::string& name) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const Window xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window.gobj())));
  XSync(x, false);
  XImage* image = XGetImage(x, xid, 0, 0, static_cast<unsigned>(window.get_width()),
                            static_cast<unsigned>(window.get_height()), AllPlanes, ZPixmap);
  pages::testing::Picture pic{window.get_width(), window.get_height(), {}};
  if (!image) return pic;
  if (image->bits_per_pixel == 32) {
    for (int row = 0; row < pic.height; ++row) {
      const auto* from = reinterpret_cast<const uint8_t*>(image->data + static_cast<ptrdiff_t>(row) * image->bytes_per_line);
      pic.bytes.insert(pic.bytes.end(), from, from + static_cast<ptrdiff_t>(pic.width) * 4);
    }
  }
  XDestroyImage(image);
  if (pic.bytes.empty()) return pic;
  for (size_t i = 3; i < pic.bytes.size(); i += 4) pic.bytes[i] = 255;  // the server leaves its fourth byte unset
  GBytes* bytes = g_bytes_new(pic.bytes.data(), pic.bytes.size());
  GdkTexture* texture = gdk_memory_texture_new(pic.width, pic.height, GDK_MEMORY_B8G8R8A8, bytes,
                                               static_cast<size_t>(pic.width) * 4);
  g_bytes_unref(bytes);
  ::mkdir(ShotDir().c_str(), 0755);
  gdk_texture_save_to_png(texture, (ShotDir() + "/" + name + ".png").c_str());
  g_object_unref(texture);
  return pic;
}

// The largest step in brightness between neighbouring pixels of a box: a few levels where the
// box is blurred, tens across the edge of a sharp glyph.
int SharpestStep(const pages::testing::Picture& pic, const graphene_rect_t& box) {
  auto luma = [&](int x, int y) {
    const auto p = pic.rgb(x, y);
    return (p[0] * 2126 + p[1] * 7152 + p[2] * 722) / 10000;
  };
  int sharpest = 0;
  for (int y = static_cast<int>(box.origin.y); y < static_cast<int>(box.origin.y + box.size.height); ++y)
    for (int x = static_cast<int>(box.origin.x); x + 1 < static_cast<int>(box.origin.x + box.size.width); ++x)
      sharpest = std::max(sharpest, std::abs(luma(x + 1, y) - luma(x, y)));
  return sharpest;
}

// The connected dashboard under its feature sheet, as the core moves its timer on: the connect
// button's aura runs on behind the blurred page, but while the sheet stands still the page is
// not drawn again on each of the aura's frames (without the sheet every frame draws it), and
// what changes on the page does not show through the blur sharp.
TEST_P(DashboardTest, ASheetStandingOverTheConnectedDashboardKeepsThePageStillAndBlurred) {
  SeedAccount();
  store_.notifier(desktopWindowFocusedProvider).setFocused(true);
  int64_t ran = 90'000;
  store_.notifier(runTimeProvider).setValue(ran);
  ShowShell(1000, 700, /*countDraws=*/true);
  std::vector<ConnectButton*> buttons;
  Find(Dashboard(), buttons);
  ASSERT_EQ(buttons.size(), 1u);
  ConnectAura& aura = buttons[0]->aura();
  ASSERT_TRUE(aura.animating()) << "the running button's aura moves while the dashboard is in front";
  // Two seconds of the timer going on, a second a quarter of a second; the page's draws then.
  auto drawsWhileTheTimerRuns = [&] {
    counted_->draws = 0;
    for (int i = 0; i < 8; ++i) {
      store_.notifier(runTimeProvider).setValue(ran += 1000);
      Pump(250);
    }
    return counted_->draws;
  };
  const int uncovered = drawsWhileTheTimerRuns();
  ASSERT_GE(uncovered, 12) << "the aura draws the page on its frames";

  PressOn(Dashboard().featureButton());
  auto* host = widgets::ModalHost::Of(Dashboard());
  ASSERT_TRUE(WaitUntil([&] { return host->top() && host->top()->value() >= 1; })) << "the sheet comes in";
  Pump(100);
  const int covered = drawsWhileTheTimerRuns();
  EXPECT_TRUE(aura.animating()) << "the aura runs on behind the sheet";
  EXPECT_LE(covered, 3) << "the page drawn again while the sheet stood, against " << uncovered << " without it";
  // The timer's label, found by what it reads.
  const auto shown = Dashboard().connectionPill().shown();
  ASSERT_TRUE(shown);
  std::vector<Gtk::Label*> labels;
  Find(Dashboard().connectionPill(), labels);
  auto timer = std::ranges::find_if(labels, [&](Gtk::Label* l) { return l->get_text().raw() == shown->time; });
  ASSERT_NE(timer, labels.end());
  graphene_rect_t box;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET((*timer)->gobj()), GTK_WIDGET(window_->gobj()), &box));
  const auto seen = OnScreen(*window_, "dashboard-running-under-sheet");
  ASSERT_FALSE(seen.bytes.empty());
  EXPECT_LT(SharpestStep(seen, box), 16) << "the timer stays blurred under the sheet";

  // A window made narrower under the sheet: the page is laid out and drawn again at its new size.
  counted_->draws = 0;
  window_->set_default_size(800, 600);
  ASSERT_TRUE(WaitUntil([&] { return home_->widget().get_width() == 800; }));
  EXPECT_TRUE(WaitUntil([&] { return counted_->draws > 0; })) << "the page drawn at the window's new size";
  (void)OnScreen(*window_, "dashboard-running-under-sheet-narrower");
}

TEST(CountryFlag, TwoLettersBecomeAFlagAnythingElseStays) {
  EXPECT_EQ(CountryFlag("us"), "\U0001F1FA\U0001F1F8");
  EXPECT_EQ(CountryFlag("JP"), "\U0001F1EF\U0001F1F5");
  for (const char* code : {"", "u", "usa", "1a"}) EXPECT_EQ(CountryFlag(code), code) << code;
}

// Signed in with two notices for this client: the newer pops up after the first frame, once a
// day; the bar scrolls its text while the dashboard is in front and resumes where it stopped.
TEST_P(DashboardTest, TheNoticeOfTheDayShowsOnceAndTheBarScrollsTheNewest) {
  {
    std::lock_guard lock(panel_->mu);
    panel_->notices = Json::array(
        {{{"id", 1},
          {"title", "older"},
          {"show", 1},
          {"tags", {"OpenVorta"}},
          {"created_at", 10},
          {"content", "older news"}},
         {{"id", 2},
          {"title", "Maintenance tonight"},
          {"show", 1},
          {"tags", {"OpenVorta"}},
          {"created_at", 20},
          {"content",
           "# Tokyo nodes\nThe **Tokyo** nodes restart at 02:00 UTC.\n\n- Osaka stays up\n- Traffic is not counted\n\n"
           "[Status page](https://status.example.com) &amp; more"}}});
  }
  store_.notifier(desktopWindowFocusedProvider).setValue(true);
  auto signedIn = RunSync(account_->signIn({panel_->email, panel_->password}), std::chrono::seconds(60));
  ASSERT_TRUE(signedIn && *signedIn) << (signedIn ? signedIn->error().Message() : "time-out");
  // The popup reads the account's e-mail as the sign-in's prefetch left it.
  ASSERT_TRUE(WaitUntil([&] { return account_->data().userInfo().has_value(); }, 20000));
  ShowShell(1000, 700);
  auto* host = widgets::ModalHost::Of(Dashboard());
  ASSERT_NE(host, nullptr);
  NoticeDialogBody* dialog = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] { return host->top() && (dialog = dynamic_cast<NoticeDialogBody*>(&host->top()->panel())); }, 20000));
  ASSERT_GE(dialog->labels().size(), 1u);
  const std::string body = dialog->labels()[0]->get_text();
  EXPECT_EQ(
      body.rfind("Tokyo nodes\n\nThe Tokyo nodes restart at 02:00 UTC.\n\n• Osaka stays up\n• Traffic is not counted",
                 0),
      0u)
      << body;
  EXPECT_NE(body.find("Status page & more"), std::string::npos) << body;
  EXPECT_LE(dialog->get_width(), 800);
  Pump(300);
  pages::testing::Draw(home_->widget(), "notice-dialog-light");
  const std::string key = noticePopupReadKey(panel_->email);
  EXPECT_FALSE(prefs_->getString(key).has_value()) << "recorded only once it closed";
  PressOn(dialog->closeButton());
  ASSERT_TRUE(WaitUntil([&] { return host->layerCount() == 0 && prefs_->getString(key).has_value(); }));
  EXPECT_EQ(prefs_->getString(key)->size(), 10u) << "yyyy-MM-dd";

  // The bar: the newest notice's text without tags; it scrolls only while the dashboard is in front.
  auto& bar = Dashboard().noticeBar();
  ASSERT_TRUE(WaitUntil([&] { return bar.get_visible(); }));
  EXPECT_EQ(bar.text()->rfind("# Tokyo nodes The **Tokyo** nodes restart", 0), 0u) << *bar.text();
  EXPECT_EQ(bar.marquee().cycleMillis(), noticeMarqueeCycleMillis(bar.marquee().cycleWidth()));
  ASSERT_TRUE(WaitUntil([&] { return bar.marquee().playing() && bar.marquee().position() > 0; }));
  store_.notifier(desktopWindowFocusedProvider).setValue(false);
  EXPECT_FALSE(bar.marquee().playing());
  const double held = bar.marquee().position();
  Pump(200);
  EXPECT_EQ(bar.marquee().position(), held) << "stopped where it was";
  store_.notifier(desktopWindowFocusedProvider).setValue(true);
  ASSERT_TRUE(WaitUntil([&] { return bar.marquee().position() > held; }));
  pages::testing::Draw(home_->widget(), "notice-bar-light");

  // The same list again does not restart the scroll; the popup stays closed for this account.
  const double before = bar.marquee().position();
  bar.applyNotices(filterNoticesForCurrentClient(panel_->notices));
  EXPECT_GE(bar.marquee().position(), before);
  (void)RunSync(Dashboard().showNoticePopup());
  EXPECT_EQ(host->layerCount(), 0u);

  // A failed list hides the bar; a list whose newest notice has no content too.
  bar.applyNotices(ui::Fail(ui::Error::State("offline")));
  EXPECT_FALSE(bar.get_visible());
  EXPECT_FALSE(bar.marquee().playing());
  bar.applyNotices(Json::array({{{"title", "no content"}}, {{"content", "later"}}}));
  EXPECT_FALSE(bar.get_visible());
  bar.applyNotices(Json::array({{{"content", "back"}}}));
  EXPECT_TRUE(bar.get_visible());
}

// The dashboard as a user sees it, wide and narrow, in the light and the dark theme.
TEST_P(DashboardTest, PicturesOfTheDashboard) {
  SeedAccount();
  for (bool dark : {false, true}) {
    for (auto [width, height, name] : {std::tuple{1000, 700, "wide"}, std::tuple{400, 760, "mobile"}}) {
      Theme(dark);
      ShowShell(width, height);
      const std::string shot = std::string("dashboard-") + name + (dark ? "-dark" : "-light");
      const auto pic = pages::testing::Draw(home_->widget(), shot);
      // The card stands on the page in the theme's own surface; the page is dark in the dark theme.
      const auto corner = pic.rgb(pic.width - 4, 4);
      const int luma = (corner[0] + corner[1] + corner[2]) / 3;
      if (dark) {
        EXPECT_LT(luma, 80) << shot;
      } else {
        EXPECT_GT(luma, 200) << shot;
      }
      if (dark && width == 1000) {
        // The notice dialog over the dark dashboard: its panel dark too, the text light on it.
        (void)showNoticeDialog(Dashboard(), "Maintenance tonight",
                               "# Tokyo nodes\nThe **Tokyo** nodes restart at 02:00 UTC.\n\n- Osaka stays "
                               "up\n\n[Status page](https://status.example.com)");
        auto* host = widgets::ModalHost::Of(Dashboard());
        NoticeDialogBody* dialog = nullptr;
        ASSERT_TRUE(WaitUntil([&] {
          return host->top() && host->top()->value() >= 1 &&
                 (dialog = dynamic_cast<NoticeDialogBody*>(&host->top()->panel()));
        }));
        Pump(300);
        const auto notice = pages::testing::Draw(home_->widget(), "notice-dialog-dark");
        graphene_rect_t r;
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(dialog->gobj()), home_->widget().gobj(), &r));
        const auto inside = notice.rgb(static_cast<int>(r.origin.x + r.size.width / 2),
                                       static_cast<int>(r.origin.y + r.size.height - 12));
        EXPECT_LT((inside[0] + inside[1] + inside[2]) / 3, 90) << "the dialog's panel in the dark theme";
        bool lightText = false;
        for (int y = static_cast<int>(r.origin.y); y < static_cast<int>(r.origin.y + r.size.height / 2) && !lightText;
             ++y)
          for (int x = static_cast<int>(r.origin.x); x < static_cast<int>(r.origin.x + r.size.width) && !lightText;
               ++x) {
            const auto p = notice.rgb(x, y);
            lightText = (p[0] + p[1] + p[2]) / 3 > 170;
          }
        EXPECT_TRUE(lightText) << "light text on the dark panel";
        PressOn(dialog->closeButton());
        ASSERT_TRUE(WaitUntil([&] { return host->layerCount() == 0; }));
      }
      window_->destroy();
      home_.reset();
      window_.reset();
      Pump(50);
    }
  }
  Theme(false);
}

INSTANTIATE_TEST_SUITE_P(V2board, DashboardTest, ::testing::Values(TestPanel::Kind::v2board),
                         [](const auto&) { return std::string("v2board"); });

// Signed in at the test panel of either kind with nothing cached: the card loads the account
// and shows the plan's end, the traffic used of its quota and the share the panel serves.
class DashboardPanelTest : public DashboardTest {};

TEST_P(DashboardPanelTest, TheCardShowsWhatThePanelServesAfterSignIn) {
  {
    std::lock_guard lock(panel_->mu);
    panel_->usedUp = 512LL << 20;
    panel_->usedDown = 1LL << 30;
    panel_->transferEnable = 100LL << 30;
  }
  auto signedIn = RunSync(account_->signIn({panel_->email, panel_->password}), std::chrono::seconds(60));
  ASSERT_TRUE(signedIn && *signedIn) << (signedIn ? signedIn->error().Message() : "time-out");
  ShowShell(1000, 700);
  SubscriptionCard& card = Dashboard().subscriptionCard();
  ASSERT_TRUE(WaitUntil([&] { return !card.loading() && Text(card.trafficValue()) == "1.50 GB / 100.00 GB"; }, 30000))
      << Text(card.trafficValue());
  EXPECT_EQ(Text(card.percent()), "2%");
  // The panel's end of the plan, 4102444800, as a local date.
  const std::time_t end = 4102444800;
  std::tm local{};
  localtime_r(&end, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  EXPECT_EQ(Text(card.expiryValue()), date);
  // The card alone: the notice of the day may stand over the page by now.
  (void)pages::testing::Draw(Dashboard().floatingCard(),
                             std::string("dashboard-card-signed-in-") + (Ppanel() ? "ppanel" : "v2board"));
}

INSTANTIATE_TEST_SUITE_P(BothPanels, DashboardPanelTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return std::string(info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel");
                         });

}  // namespace
}  // namespace zelk::app::dashboard
