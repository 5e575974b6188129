// The pages in a real window on a virtual display, against the tests' own panel: the start
// gate's plain background and its route, the sign-in page's field checks before any request,
// the loading overlay (a press on its card does nothing, a press beside it dismisses it;
// pressed through the X server), and the arrow keys inside the home shell. The pictures are
// kept under the build directory's shots/.
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/grid.h>
#include <gtkmm/init.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include "app/l10n/l10n.h"
#include "app/l10n/locale.h"
#include "app/pages/auth_page_colors.h"
#include "app/pages/connect_aura.h"
#include "app/pages/gate_page.h"
#include "app/pages/home_page.h"
#include "app/pages/loading_overlay.h"
#include "app/pages/login_page.h"
#include "app/pages/page_picture_testing.h"
#include "app/panel/panel_fixture.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/remote_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/testing/display_test_setup.h"

#include "app/pages/page_window_testing.h"

namespace zelk::app::pages {
namespace {

using app::testing::Pump;
using app::testing::TestPanel;
using app::testing::WaitUntil;
using testing::Draw;
using testing::Near;
using testing::PageWindowTest;
using testing::Picture;
using testing::Rgb;
using testing::Shows;

class PagesTest : public PageWindowTest {};

TEST_P(PagesTest, TheGateShowsThePlainSurfaceAndRoutesToSignInWithoutAToken) {
  std::vector<std::string> routes;
  page_ = std::make_unique<GatePage>(*account_, [&](std::string r) { routes.push_back(std::move(r)); });
  Show(page_->widget());
  ASSERT_TRUE(WaitUntil([&] { return !routes.empty(); }));
  EXPECT_EQ(routes, std::vector<std::string>{"/login"});
  const Picture pic = Draw(page_->widget(), "gate");
  const auto surface = Rgb(widgets::Scheme().surface);
  int off = 0;
  for (int y = 0; y < pic.height; y += 7)
    for (int x = 0; x < pic.width; x += 7) off += !Near(pic.rgb(x, y), surface);
  EXPECT_EQ(off, 0) << "the gate is the surface colour and nothing else";
}

TEST_P(PagesTest, TheGateRoutesToTheHomeShellWithAStoredToken) {
  ASSERT_TRUE(ui::testing::Wait(secure_->setString("auth_token", "tok-1")).value_or(false));
  std::vector<std::string> routes;
  page_ = std::make_unique<GatePage>(*account_, [&](std::string r) { routes.push_back(std::move(r)); });
  ASSERT_TRUE(WaitUntil([&] { return !routes.empty(); }));
  EXPECT_EQ(routes, std::vector<std::string>{"/home"});
  EXPECT_TRUE(account_->signedIn());
}

TEST_P(PagesTest, EmptyFieldsAreRefusedBeforeAnyRequest) {
  int signedIn = 0;
  auto login = std::make_unique<LoginPage>(store_, *account_, [&] { ++signedIn; });
  LoginPage& page = *login;
  page_ = std::move(login);
  Show(page_->widget());
  ASSERT_TRUE(WaitUntil([&] { return Focused(page.emailField().entry()); })) << "the e-mail field takes the keyboard";
  const size_t before = panel_->requests().size();
  Press(XK_Return);  // on to the password
  EXPECT_TRUE(Focused(page.passwordField().entry()));
  Press(XK_Return);  // signs in
  const auto& l = AppLocalizations::of();
  EXPECT_EQ(page.emailField().error(), l.pleaseInputEmail());
  EXPECT_EQ(page.passwordField().error(), l.pleaseInputPassword());
  EXPECT_EQ(panel_->requests().size(), before) << "nothing was sent";
  EXPECT_EQ(signedIn, 0);
  (void)Draw(page_->widget(), "sign-in-empty-fields");
}

// The page stays open while the language changes: every text of it, the field errors shown
// among them, is the new table's at once; what the user typed stays.
TEST_P(PagesTest, TheSignInPageFollowsALanguageChangeAtOnce) {
  auto login = std::make_unique<LoginPage>(store_, *account_, [] {});
  LoginPage& page = *login;
  page_ = std::move(login);
  Show(page_->widget());
  ASSERT_TRUE(WaitUntil([&] { return Focused(page.emailField().entry()); }));
  Press(XK_Return);
  Press(XK_Return);  // both fields empty: both errors show
  Press(XK_a);       // the password field now holds "a"
  ASSERT_TRUE(page.emailField().error());
  const std::vector<std::string> english = {AppLocalizations::of().login(),
                                            AppLocalizations::of().welcomeBackPleaseLoginYourAccount(),
                                            AppLocalizations::of().joinUs(), AppLocalizations::of().pleaseInputEmail()};
  for (const std::string& text : english) ASSERT_TRUE(Shows(testing::ShownTexts(page_->widget()), text)) << text;
  LoadLanguage("ru");
  const std::string ru = "Вход";
  ASSERT_TRUE(WaitUntil([&] {
    const auto texts = testing::ShownTexts(page_->widget());
    return std::count(texts.begin(), texts.end(), ru) == 2;
  })) << "the title and the button in Russian";
  const auto& l = AppLocalizations::of();
  ASSERT_EQ(l.login(), ru);
  const auto texts = testing::ShownTexts(page_->widget());
  for (const std::string& text : {l.welcomeBackPleaseLoginYourAccount(), l.joinUs(), l.email(), l.password(),
                                  l.pleaseInputYourEmail(), l.pleaseInputEmail()})
    EXPECT_TRUE(Shows(texts, text)) << text;
  for (const std::string& text : english) EXPECT_FALSE(Shows(texts, text)) << "still in English: " << text;
  EXPECT_EQ(page.emailField().error(), l.pleaseInputEmail()) << "the error shown follows";
  EXPECT_FALSE(page.passwordField().error());
  EXPECT_EQ(page.passwordField().text(), "a");
  EXPECT_EQ(widgets::AccessibleNameOf(page.signInButton()), ru);
  (void)Draw(page_->widget(), "sign-in-language-changed");
  // Back to the desktop's language.
  LoadLanguage(std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return Shows(testing::ShownTexts(page_->widget()), "Login"); }));
}

// The toolbar as a user uses it: the language menu marks the system's, choosing Russian writes
// the setting and, once the shell loaded it, the button names it and the menu marks it; the
// theme menu writes the mode (the dot on the button shows it) and pure black, which closes the
// menu and keeps the mode.
TEST_P(PagesTest, TheToolbarChangesTheLanguageAndTheThemeSettings) {
  auto login = std::make_unique<LoginPage>(store_, *account_, [] {});
  LoginPage& page = *login;
  page_ = std::move(login);
  Show(page_->widget());
  ASSERT_FALSE(page.mobileLayout()) << "on the darkened panel";
  LoginToolbar& bar = page.toolbar();
  EXPECT_EQ(bar.languageLabel(), "") << "no language chosen: the icon alone";
  EXPECT_FALSE(bar.themeDot().get_visible()) << "system mode: no dot";
  {
    const auto& l = AppLocalizations::of();
    Gtk::Widget& menu = Open(bar.languageButton(), bar.languageMenu());
    (void)Draw(menu, "sign-in-language-menu");
    Gtk::Widget* system = ItemShowing(menu, l.defaultText());
    ASSERT_TRUE(system);
    EXPECT_TRUE(system->has_css_class("current"));
    Gtk::Widget* russian = ItemShowing(menu, l.ru());
    ASSERT_TRUE(russian);
    EXPECT_FALSE(russian->has_css_class("current"));
    PressOn(*russian);
  }
  ASSERT_TRUE(WaitUntil([&] { return store_.read(appSettingProvider).locale == std::optional<std::string>("ru"); }));
  EXPECT_TRUE(WaitUntil([&] { return !bar.languageMenu().get_mapped(); })) << "the choice closes the menu";
  LoadLanguage("ru");
  Pump(100);
  const auto& l = AppLocalizations::of();
  EXPECT_EQ(bar.languageLabel(), "Русский");
  const auto texts = testing::ShownTexts(page_->widget());
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string("Вход")), 2) << "the page follows";
  {
    Gtk::Widget& menu = Open(bar.languageButton(), bar.languageMenu());
    Gtk::Widget* russian = ItemShowing(menu, l.ru());
    ASSERT_TRUE(russian);
    EXPECT_TRUE(russian->has_css_class("current"));
    EXPECT_FALSE(ItemShowing(menu, l.defaultText())->has_css_class("current"));
    (void)Draw(menu, "sign-in-language-menu-ru");
    bar.languageMenu().popdown();
  }
  // Dark: the indigo dot.
  {
    Gtk::Widget& menu = Open(bar.themeButton(), bar.themeMenu());
    ASSERT_TRUE(ItemShowing(menu, l.auto_()));
    EXPECT_TRUE(ItemShowing(menu, l.auto_())->has_css_class("current"));
    (void)Draw(menu, "sign-in-theme-menu");
    PressOn(*ItemShowing(menu, l.dark()));
  }
  ASSERT_TRUE(WaitUntil([&] { return store_.read(themeSettingProvider).themeMode == ThemeMode::dark; }));
  EXPECT_TRUE(WaitUntil([&] { return !bar.themeMenu().get_mapped(); }));
  Pump(100);
  ASSERT_TRUE(bar.themeDot().get_visible());
  {
    const Picture pic = Draw(page_->widget(), "sign-in-toolbar-dark");
    graphene_rect_t dot;
    ASSERT_TRUE(gtk_widget_compute_bounds(bar.themeDot().gobj(), GTK_WIDGET(page_->widget().gobj()), &dot));
    EXPECT_EQ(dot.size.width, 12) << "10 and its 1 px ring";
    EXPECT_TRUE(
        Near(pic.rgb(static_cast<int>(dot.origin.x + 6), static_cast<int>(dot.origin.y + 6)), {0x3F, 0x51, 0xB5}, 10))
        << "indigo";
  }
  // Pure black from the menu: the menu closes, the mode stays.
  {
    Gtk::Widget& menu = Open(bar.themeButton(), bar.themeMenu());
    EXPECT_TRUE(ItemShowing(menu, l.dark())->has_css_class("current"));
    Gtk::Widget* pureBlack = ItemShowing(menu, l.pureBlackMode());
    ASSERT_TRUE(pureBlack);
    PressOn(*pureBlack);
  }
  ASSERT_TRUE(WaitUntil([&] { return store_.read(themeSettingProvider).pureBlack; }));
  EXPECT_TRUE(WaitUntil([&] { return !bar.themeMenu().get_mapped(); })) << "toggling closes the menu";
  EXPECT_EQ(store_.read(themeSettingProvider).themeMode, ThemeMode::dark);
  // Light: the amber dot; back to the system's language: the icon alone.
  {
    Gtk::Widget& menu = Open(bar.themeButton(), bar.themeMenu());
    PressOn(*ItemShowing(menu, l.light()));
  }
  ASSERT_TRUE(WaitUntil([&] { return store_.read(themeSettingProvider).themeMode == ThemeMode::light; }));
  Pump(100);
  {
    const Picture pic = Draw(page_->widget(), "sign-in-toolbar-light");
    graphene_rect_t dot;
    ASSERT_TRUE(gtk_widget_compute_bounds(bar.themeDot().gobj(), GTK_WIDGET(page_->widget().gobj()), &dot));
    EXPECT_TRUE(
        Near(pic.rgb(static_cast<int>(dot.origin.x + 6), static_cast<int>(dot.origin.y + 6)), {0xFF, 0xC1, 0x07}, 10))
        << "amber";
  }
  {
    Gtk::Widget& menu = Open(bar.languageButton(), bar.languageMenu());
    PressOn(*ItemShowing(menu, AppLocalizations::of().defaultText()));
  }
  ASSERT_TRUE(WaitUntil([&] { return !store_.read(appSettingProvider).locale; }));
  EXPECT_EQ(bar.languageLabel(), "");
}

// A narrow window: the band in the deep shade of the primary colour over the top 38 %, the
// plain page under it, the brand, the form in a card 90 % wide, the toolbar on the band; the
// form still refuses empty fields; widened, the page goes back to its two columns.
TEST_P(PagesTest, ANarrowWindowShowsTheFormInACardUnderTheBand) {
  store_.notifier(viewSizeProvider).setValue({400, 720});
  window_->set_default_size(400, 720);
  auto login = std::make_unique<LoginPage>(store_, *account_, [] {});
  LoginPage& page = *login;
  page_ = std::move(login);
  window_->set_child(page_->widget());
  window_->present();
  auto cardBox = [&] {
    graphene_rect_t r{};
    (void)gtk_widget_compute_bounds(page.formCard().gobj(), GTK_WIDGET(page_->widget().gobj()), &r);
    return r;
  };
  ASSERT_TRUE(WaitUntil([&] { return page_->widget().get_width() == 400 && cardBox().size.width == 360; }))
      << "the card is 90 % of the width: " << cardBox().size.width;
  EXPECT_TRUE(page.mobileLayout());
  ASSERT_TRUE(WaitUntil([&] { return Focused(page.emailField().entry()); }));
  Press(XK_Return);
  Press(XK_Return);
  EXPECT_EQ(page.passwordField().error(), AppLocalizations::of().pleaseInputPassword());
  Pump(100);
  const Picture pic = Draw(page_->widget(), "sign-in-mobile");
  const auto& scheme = widgets::Scheme();
  const auto band = Rgb(HeaderBackground(HeaderSeed(scheme, store_.read(effectivePrimaryColorProvider)), scheme.dark));
  const int bandEnd = static_cast<int>(720 * 0.38);
  EXPECT_TRUE(Near(pic.rgb(395, 10), band)) << "the band at the top";
  EXPECT_TRUE(Near(pic.rgb(5, bandEnd - 3), band)) << "the band down to 38 %";
  EXPECT_TRUE(Near(pic.rgb(5, bandEnd + 3), {255, 255, 255})) << "the plain page under it";
  EXPECT_TRUE(Near(pic.rgb(5, 700), {255, 255, 255}));
  EXPECT_TRUE(NeedsLightForeground(HeaderBackground(scheme.primary, scheme.dark)));
  // The card is centred, white, and starts on the band.
  const graphene_rect_t card = cardBox();
  graphene_rect_t tool;
  EXPECT_NEAR(card.origin.x + card.size.width / 2, 200, 1);
  EXPECT_LT(card.origin.y, bandEnd);
  EXPECT_TRUE(Near(pic.rgb(200, static_cast<int>(card.origin.y) + 6), {255, 255, 255})) << "the card over the band";
  const auto texts = testing::ShownTexts(page_->widget());
  for (const std::string& text :
       {std::string("Zelk云"), AppLocalizations::of().joinUs(), AppLocalizations::of().login()})
    EXPECT_TRUE(Shows(texts, text)) << text;
  // The toolbar's frames: white at 22 % over the band.
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(page.toolbar().languageButton().gobj()),
                                        GTK_WIDGET(page_->widget().gobj()), &tool));
  EXPECT_EQ(static_cast<int>(tool.origin.x), 16);
  const auto frame =
      pic.rgb(static_cast<int>(tool.origin.x) + 4, static_cast<int>(tool.origin.y + tool.size.height / 2));
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(frame[i], band[i] + (255 - band[i]) * 0.22, 8)
        << i << ": " << frame[0] << "," << frame[1] << "," << frame[2];
  // Wide again: the two columns, the form out of the card.
  store_.notifier(viewSizeProvider).setValue({680, 548});
  window_->set_default_size(680, 548);
  ASSERT_TRUE(WaitUntil([&] { return !page.mobileLayout() && !page.formCard().get_mapped(); }));
  EXPECT_TRUE(page.emailField().get_mapped());
}

TEST_P(PagesTest, AFailedConfigurationIsRetriedByHandAndThenByItself) {
  doc_ = "not a configuration";
  auto login = std::make_unique<LoginPage>(store_, *account_, [] {});
  LoginPage& page = *login;
  page_ = std::move(login);
  Show(page_->widget());
  // The silent first load: the retry button, no banner, no countdown.
  ASSERT_TRUE(WaitUntil([&] { return page.retryButton().get_visible() && page.retryButton().get_sensitive(); }, 30000));
  EXPECT_FALSE(page.errorMessage());
  EXPECT_EQ(page.countdownText(), "");
  graphene_rect_t r;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(page.retryButton().gobj()), GTK_WIDGET(window_->gobj()), &r));
  PressAt(static_cast<int>(r.origin.x + r.size.width / 2), static_cast<int>(r.origin.y + r.size.height / 2));
  const auto& l = AppLocalizations::of();
  ASSERT_TRUE(WaitUntil([&] { return page.retryCount() == 1; }, 30000));
  EXPECT_NE(page.errorMessage().value_or("").find(l.cannotGetConfig()), std::string::npos)
      << page.errorMessage().value_or("");
  EXPECT_EQ(page.countdownText(), l.pleaseWaitSeconds(2) + " · " + l.retryWithCount(1, 5));
  (void)Draw(page_->widget(), "sign-in-retry-countdown");
  // After 2 s the page tries again by itself; it fails again and waits 4 s.
  ASSERT_TRUE(WaitUntil([&] { return page.retryCount() == 2; }, 30000));
  EXPECT_EQ(page.countdownText(), l.pleaseWaitSeconds(4) + " · " + l.retryWithCount(2, 5));
  // The configuration is back: a press stops the countdown and loads it.
  doc_ = Json{{"hosts", {panel_->entry()}}, {"type", "v2board"}}.dump();
  PressAt(static_cast<int>(r.origin.x + r.size.width / 2), static_cast<int>(r.origin.y + r.size.height / 2));
  ASSERT_TRUE(WaitUntil([&] { return !page.retryButton().get_visible(); }, 30000));
  EXPECT_EQ(page.retryCount(), 0);
  EXPECT_EQ(page.countdownText(), "");
}

TEST_P(PagesTest, APressOnTheCardDoesNothingAndOneBesideItDismissesTheOverlay) {
  int dismissed = 0;
  Gtk::Overlay host;
  Gtk::Box pages;
  host.set_child(pages);
  LoadingOverlay overlay([&] { ++dismissed; });
  host.add_overlay(overlay);
  Show(host);
  const Picture pic = Draw(host, "loading-overlay");
  graphene_rect_t card;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(overlay.card().gobj()), GTK_WIDGET(host.gobj()), &card));
  const int cx = static_cast<int>(card.origin.x + card.size.width / 2), cy = static_cast<int>(card.origin.y + 8);
  EXPECT_TRUE(Near(pic.rgb(cx, cy), Rgb(widgets::Scheme().surface), 8)) << "the card in the surface colour";
  // Black at 30 % over the window's own background.
  const auto dim = pic.rgb(10, 10);
  EXPECT_LT(dim[0] + dim[1] + dim[2], 3 * 200) << "the dimmed area";
  PressAt(cx, cy);
  EXPECT_EQ(dismissed, 0);
  PressAt(10, 10);
  EXPECT_EQ(dismissed, 1);
}

// The connect button's aura in a window: it moves only while its look is active, a switch to
// the ripples keeps its place in the cycle, and going out of sight stops it at 0; the glow is
// the accent, strongest in the middle.
TEST_P(PagesTest, TheAuraMovesOnlyWhileActiveAndGlowsInTheAccent) {
  ConnectAura aura;
  aura.setSide(220);
  aura.set_halign(Gtk::Align::START);
  aura.set_valign(Gtk::Align::START);
  Gtk::Box box;
  box.append(aura);
  Show(box);
  AuraLook look;
  look.accent = colour::Color{0.2, 0.3, 0.9, 1};
  look.outerRadius = 110;
  look.innerRadius = 92;
  look.glowBase = 0.6;  // strong enough to measure
  look.glowPulse = 0;
  aura.setLook(look);
  Pump(200);
  EXPECT_FALSE(aura.animating());
  EXPECT_EQ(aura.value(), 0);
  const Picture still = Draw(box, "connect-aura-still");
  const auto centre = still.rgb(110, 110), edge = still.rgb(110, 2);
  EXPECT_GT(centre[2] - centre[0], 60) << "the accent's blue in the middle";
  EXPECT_LT(std::abs(edge[2] - edge[0]), std::abs(centre[2] - centre[0])) << "fading towards the edge";

  look.active = true;
  aura.setLook(look);
  ASSERT_TRUE(WaitUntil([&] { return aura.value() > 0.05; })) << "the breath runs";
  EXPECT_TRUE(aura.animating());
  const double before = aura.value();
  look.ripples = true;
  aura.setLook(look);
  Pump(30);
  EXPECT_GE(aura.value(), before) << "the new period goes on from where the cycle was";
  EXPECT_LT(aura.value(), before + 0.2);
  (void)Draw(box, "connect-aura-ripples");
  look.active = false;
  aura.setLook(look);
  EXPECT_FALSE(aura.animating());
  EXPECT_EQ(aura.value(), 0);
}

// The arrows in the home shell, pressed through the X server: among the page's controls as they
// lie; from the page's last control on to the narrow window's tab bar and from its first item
// back to the page; where nothing lies further (the wide window has no tab bar) focus stays
// and the sidebar is not reached.
TEST_P(PagesTest, TheArrowsMoveAcrossThePageAndOnToTheTabBar) {
  for (const bool narrow : {true, false}) {
    SCOPED_TRACE(narrow ? "narrow" : "wide");
    const int width = narrow ? 400 : 680;
    store_.notifier(viewSizeProvider).setValue({static_cast<double>(width), 600});
    window_->set_default_size(width, 600);
    std::array<Gtk::Button*, 4> buttons{};  // a b over c d
    HomePageLinks links;
    links.hasProfileWithUrl = [] { return true; };
    links.groupsEmpty = [] { return false; };
    links.sidebar.iconPath = "/nonexistent/icon.png";
    links.pages.emplace_back(PageLabel::dashboard, [&](HomePageScope&) -> std::unique_ptr<Gtk::Widget> {
      auto grid = std::make_unique<Gtk::Grid>();
      grid->set_halign(Gtk::Align::CENTER);
      grid->set_valign(Gtk::Align::CENTER);
      for (int i = 0; i < 4; ++i) {
        buttons[i] = Gtk::make_managed<Gtk::Button>(std::string(1, static_cast<char>('a' + i)));
        buttons[i]->set_size_request(80, 40);
        grid->attach(*buttons[i], i % 2, i / 2);
      }
      return grid;
    });
    auto home = std::make_unique<HomePage>(store_, *account_, std::move(links));
    HomePage& shell = *home;
    page_ = std::move(home);
    window_->set_child(page_->widget());
    window_->present();
    ASSERT_TRUE(
        WaitUntil([&] { return page_->widget().get_width() == width && buttons[3] && buttons[3]->get_mapped(); }));
    ASSERT_EQ(shell.tabBar().get_visible(), narrow);
    Pump(100);
    buttons[0]->grab_focus();
    ASSERT_TRUE(Focused(*buttons[0]));
    Press(XK_Right);
    EXPECT_TRUE(Focused(*buttons[1])) << "right of a";
    Press(XK_Down);
    EXPECT_TRUE(Focused(*buttons[3])) << "below b";
    Press(XK_Left);
    EXPECT_TRUE(Focused(*buttons[2])) << "left of d";
    Press(XK_Right);
    ASSERT_TRUE(Focused(*buttons[3]));
    Press(XK_Right);  // nothing further right in the page
    if (narrow) {
      ASSERT_GE(shell.tabBar().itemCount(), 1u);
      EXPECT_TRUE(Focused(shell.tabBar().item(0))) << "on to the tab bar's first item";
      (void)Draw(page_->widget(), "home-arrows-tab-bar");
      Press(XK_Left);  // nothing left of the first item
      EXPECT_TRUE(Focused(*buttons[3])) << "back to the page's last control";
    } else {
      EXPECT_TRUE(Focused(*buttons[3])) << "focus stays where nothing lies further";
      Press(XK_Down);
      EXPECT_TRUE(Focused(*buttons[3]));
    }
    window_->unset_child();
    page_.reset();
    Pump(50);
  }
}

INSTANTIATE_TEST_SUITE_P(V2board, PagesTest, ::testing::Values(TestPanel::Kind::v2board),
                         [](const auto&) { return std::string("v2board"); });

}  // namespace
}  // namespace zelk::app::pages
