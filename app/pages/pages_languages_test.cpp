// The sign-in page and the home shell in each of the seven languages, in real windows on a
// virtual display: the language setting picks the table, the pages show that table's texts,
// every glyph of every text shown is in the installed fonts (Pango finds no unknown glyph), no
// text is ellipsized, runs past its label or out of the window, and no text widens the window;
// the connect button's text, both ways, stays inside its disk's padding.
// The pictures are kept under the build directory's shots/ as sign-in-<language>.png,
// sign-in-retry-<language>.png and home-<language>.png, to be looked at.
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/l10n/l10n.h"
#include "app/l10n/locale.h"
#include "app/pages/connect_button.h"
#include "app/pages/dashboard/dashboard_view.h"
#include "app/pages/home_page.h"
#include "app/pages/login_page.h"
#include "app/pages/page_picture_testing.h"
#include "app/panel/panel_fixture.h"
#include "app/providers/app_state.h"
#include "app/providers/navigation.h"
#include "app/widgets/testing/frame_testing.h"
#include "app/widgets/testing/main_loop_testing.h"

namespace zelk::app::pages {
namespace {

using namespace app::testing;

struct Language {
  const char* setting;  // as the language setting stores it
  const char* fonts;    // the language as fontconfig names it
  struct {
    const char* signIn;  // the sign-in page's title and button
    const char* home;    // the home shell's rail destination
    const char* used;    // the subscription card's traffic label
  } texts;
};

// The rows of each table, written out: a table that lost them, or a setting that picks another
// table, shows up here.
constexpr Language kLanguages[] = {
    {"en", "en", {"Login", "Home", "Used"}},
    {"ru", "ru", {"Вход", "Главная", "Использовано"}},
    {"ja", "ja", {"ログイン", "ホーム", "使用済み"}},
    {"ko", "ko", {"로그인", "홈", "사용량"}},
    {"zh_CN", "zh-cn", {"登录", "首页", "已用"}},
    {"zh_TW", "zh-tw", {"登錄", "首頁", "已用"}},
    {"vi", "vi", {"Đăng nhập", "Trang chủ", "Đã dùng"}},
};

bool HasFontFor(const char* language) {
  FILE* pipe = popen((std::string("fc-list :lang=") + language + " family 2>/dev/null").c_str(), "r");
  if (!pipe) return false;
  char line[256];
  const bool found = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return found;
}

using testing::ShownLabels;
using testing::Shows;

ConnectButton* FindConnectButton(Gtk::Widget& under) {
  if (auto* button = dynamic_cast<ConnectButton*>(&under)) return button;
  for (Gtk::Widget* c = under.get_first_child(); c; c = c->get_next_sibling())
    if (ConnectButton* found = FindConnectButton(*c)) return found;
  return nullptr;
}

// The connect button's one text, whole and inside the disk's padding of 12 across (the face
// is scaled down to fit: a longer translation must not touch the rim).
void ExpectTheConnectTextInsideItsDisk(Gtk::Widget& root, const std::string& text) {
  ConnectButton* button = FindConnectButton(root);
  ASSERT_NE(button, nullptr);
  GtkWidget* disk = GTK_WIDGET(button->disk().gobj());
  std::vector<GtkLabel*> labels;
  ShownLabels(disk, labels);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(gtk_label_get_text(labels[0]), text);
  PangoLayout* layout = gtk_label_get_layout(labels[0]);
  EXPECT_FALSE(pango_layout_is_ellipsized(layout)) << text;
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  graphene_rect_t bounds;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(labels[0]), disk, &bounds));
  EXPECT_LE(logical.width, bounds.size.width + 1) << "runs past its label: " << text;
  // Where the text itself stands in the disk, whatever room its label was given.
  int x = 0, y = 0;
  gtk_label_get_layout_offsets(labels[0], &x, &y);
  const float left = bounds.origin.x + x + logical.x, right = left + logical.width;
  EXPECT_GE(left, 12 - 1) << "within the disk's padding: " << text;
  EXPECT_LE(right, gtk_widget_get_width(disk) - 12 + 1) << "within the disk's padding: " << text;
}

class PagesLanguagesTest : public PanelClientTest {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    PanelClientTest::SetUp();
    for (const Language& language : kLanguages)
      if (!HasFontFor(language.fonts)) GTEST_SKIP() << "no font for " << language.fonts << " (fonts-noto-cjk)";
    account_ = std::make_unique<PanelAccount>(*api_, *config_, *secure_, *prefs_);
  }
  void TearDown() override {
    Close();
    account_.reset();
    AppLocalizations::load("en");
    PanelClientTest::TearDown();
  }
  // As the start-up does: the setting wins over the desktop's locale.
  void Select(const Language& language) {
    AppLocalizations::load(localeForSetting(language.setting, "en_US.UTF-8"));
    store_.notifier(loadedLocaleProvider).setValue(std::string(language.setting));
  }
  void Show(std::function<std::unique_ptr<Page>()> make, int width, int height) {
    page_ = make();
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(width, height);
    window_->set_child(page_->widget());
    window_->present();
    ASSERT_TRUE(WaitUntil([&] { return page_->widget().get_width() > 0 && page_->widget().get_height() > 0; }));
    Pump(100);
  }
  // At the narrowest width of the two columns.
  // At the smallest width of the two columns, as the window publishes it.
  LoginPage* ShowSignIn() {
    store_.notifier(viewSizeProvider).setValue({680, 548});
    LoginPage* page = nullptr;
    Show(
        [&] {
          auto made = std::make_unique<LoginPage>(store_, *account_, [] {});
          page = made.get();
          return made;
        },
        680, 548);
    return page;
  }
  void Close() {
    if (window_) window_->destroy();
    page_.reset();
    window_.reset();
    Pump(50);
  }
  // The texts the page shows, after checking each as drawn in a window of the given width.
  std::vector<std::string> CheckedTexts(int width, const std::string& shot) {
    Gtk::Widget& root = page_->widget();
    // A text just shown (the banner, the countdown) has its size once a frame has laid it out,
    // which a loaded machine gives late.
    EXPECT_TRUE(PassesALayout(GTK_WIDGET(root.gobj()))) << "a frame lays the page out";
    EXPECT_EQ(root.get_width(), width) << "a text widened the window";
    (void)testing::Draw(root, shot);
    std::vector<GtkLabel*> labels;
    ShownLabels(GTK_WIDGET(root.gobj()), labels);
    std::vector<std::string> texts;
    for (GtkLabel* label : labels) {
      const std::string text = gtk_label_get_text(label);
      texts.push_back(text);
      PangoLayout* layout = gtk_label_get_layout(label);
      EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0) << "a glyph no font has: " << text;
      EXPECT_FALSE(pango_layout_is_ellipsized(layout)) << "ellipsized: " << text;
      PangoRectangle ink, logical;
      pango_layout_get_pixel_extents(layout, &ink, &logical);
      GtkWidget* w = GTK_WIDGET(label);
      EXPECT_LE(logical.width, gtk_widget_get_width(w) + 1) << "runs past its label: " << text;
      EXPECT_LE(logical.height, gtk_widget_get_height(w) + 1) << "taller than its label: " << text;
      graphene_rect_t bounds;
      EXPECT_TRUE(gtk_widget_compute_bounds(w, GTK_WIDGET(root.gobj()), &bounds));
      EXPECT_GE(bounds.origin.x, 0) << text;
      EXPECT_GE(bounds.origin.y, 0) << text;
      EXPECT_LE(bounds.origin.x + bounds.size.width, root.get_width() + 1) << "out of the window: " << text;
      EXPECT_LE(bounds.origin.y + bounds.size.height, root.get_height() + 1) << "out of the window: " << text;
    }
    return texts;
  }

  ui::store::Container store_;
  std::unique_ptr<PanelAccount> account_;
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<Page> page_;
};

// The field errors showing.
TEST_P(PagesLanguagesTest, TheSignInPageShowsEachTableWithRealGlyphsAndNothingCutOff) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.setting);
    Select(language);
    LoginPage* page = ShowSignIn();
    ASSERT_TRUE(WaitUntil([&] { return config_->current().has_value(); }, 30000)) << "the configuration's first load";
    EXPECT_FALSE(page->emailField().validate());
    EXPECT_FALSE(page->passwordField().validate());
    Pump(100);
    const auto& l = AppLocalizations::of();
    const auto texts = CheckedTexts(680, std::string("sign-in-") + language.setting);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(language.texts.signIn)), 2)
        << "the title and the button";
    for (const std::string& text : {l.welcomeBackPleaseLoginYourAccount(), l.joinUs(), l.email(), l.password(),
                                    l.pleaseInputYourEmail(), l.pleaseInputEmail(), l.pleaseInputPassword()})
      EXPECT_TRUE(Shows(texts, text)) << text;
    Close();
  }
}

// The configuration cannot be had: the banner with the page's message over the form and the
// countdown of the next try beside the retry button, at the top right over the form.
TEST_P(PagesLanguagesTest, TheSignInPagesRetryCountdownAndBannerFitInEachLanguage) {
  doc_ = "not a configuration";
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.setting);
    Select(language);
    LoginPage* page = ShowSignIn();
    ASSERT_TRUE(
        WaitUntil([&] { return page->retryButton().get_visible() && page->retryButton().get_sensitive(); }, 30000));
    page->retryButton().activate();  // a press by hand fails too, and the page counts down to the next try
    ASSERT_TRUE(WaitUntil([&] { return page->retryCount() == 1; }, 30000));
    Pump(100);
    const auto& l = AppLocalizations::of();
    const auto texts = CheckedTexts(680, std::string("sign-in-retry-") + language.setting);
    // Two seconds to the next try, or one on a machine that drew the page a second late.
    EXPECT_TRUE(Shows(texts, l.pleaseWaitSeconds(2) + " · " + l.retryWithCount(1, 5)) ||
                Shows(texts, l.pleaseWaitSeconds(1) + " · " + l.retryWithCount(1, 5)))
        << "the countdown";
    ASSERT_TRUE(page->errorMessage().has_value());
    EXPECT_TRUE(Shows(texts, *page->errorMessage())) << "the banner";
    EXPECT_EQ(page->errorMessage()->find(l.cannotGetConfig()), 0u) << *page->errorMessage();
    Close();
  }
}

// The wide view with the rail; an account with a plan, its traffic and its end on the
// dashboard's subscription card.
TEST_P(PagesLanguagesTest, TheHomeShellShowsEachTableWithRealGlyphsAndNothingCutOff) {
  store_.notifier(viewSizeProvider).setValue({1000, 700});
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.setting);
    Select(language);
    UserInfo user;
    user.email = "user@example.com";
    account_->data().updateUserInfo(user);
    SubscribeInfo info;
    info.plan.id = 1;
    info.plan.name = "Pro";
    info.u = 512LL << 20;
    info.d = 1LL << 30;
    info.transferEnable = 100LL << 30;
    info.expiredAt = 4'102'488'000;  // 2100-01-01, noon UTC
    account_->data().updateSubscribeInfo(info, 1'800'000'000'000);
    HomePage* page = nullptr;
    Show(
        [&] {
          HomePageLinks links;
          links.hasProfileWithUrl = [] { return true; };
          links.groupsEmpty = [] { return false; };
          links.sidebar.iconPath = "/nonexistent/icon.png";
          links.pages.emplace_back(PageLabel::dashboard, [](HomePageScope& scope) -> std::unique_ptr<Gtk::Widget> {
            return std::make_unique<dashboard::DashboardView>(scope);
          });
          auto made = std::make_unique<HomePage>(store_, *account_, std::move(links));
          page = made.get();
          return made;
        },
        1000, 700);
    const auto& l = AppLocalizations::of();
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::vector<GtkLabel*> labels;
          ShownLabels(GTK_WIDGET(page->widget().gobj()), labels);
          for (GtkLabel* label : labels)
            if (gtk_label_get_text(label) == std::string("1.50 GB / 100.00 GB")) return true;
          return false;
        },
        30000))
        << "the subscription card's traffic";
    Pump(100);
    const auto texts = CheckedTexts(1000, std::string("home-") + language.setting);
    EXPECT_TRUE(Shows(texts, language.texts.home)) << "the rail";
    for (const std::string& text :
         {std::string(language.texts.used), l.expirationTime(), std::string("2100-01-01"), std::string("2%")})
      EXPECT_TRUE(Shows(texts, text)) << text;
    // The connect button, running and then stopped with nodes to connect through.
    store_.notifier(initProvider).setValue(true);
    store_.notifier(runTimeProvider).setValue(int64_t{90'000});
    ASSERT_TRUE(PassesALayout(GTK_WIDGET(page->widget().gobj())));
    ExpectTheConnectTextInsideItsDisk(page->widget(), l.disconnecting());
    (void)testing::Draw(page->widget(), std::string("home-running-") + language.setting);
    Group group;
    group.name = "Pick";
    group.all = {Proxy{"node", "Shadowsocks", std::nullopt}};
    store_.notifier(groupsProvider).setValue({group});
    store_.notifier(runTimeProvider).setValue(std::nullopt);
    ASSERT_TRUE(PassesALayout(GTK_WIDGET(page->widget().gobj())));
    ExpectTheConnectTextInsideItsDisk(page->widget(), l.openConnect());
    store_.notifier(groupsProvider).setValue({});
    store_.notifier(initProvider).setValue(false);
    Close();
  }
}

INSTANTIATE_TEST_SUITE_P(V2board, PagesLanguagesTest, ::testing::Values(TestPanel::Kind::v2board),
                         [](const auto&) { return std::string("v2board"); });

}  // namespace
}  // namespace zelk::app::pages
