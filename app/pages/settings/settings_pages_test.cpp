// The tools hub, the basic configuration page and the port dialog in a window on the virtual
// display, used with the X server's pointer and keyboard: the port dialog checks what is typed
// and stores the five ports only when every field passes; the rows show the stored settings,
// follow changes made elsewhere and write only their own field; the hub stores the language
// picked and relabels itself. The pictures are kept under shots/ and checked.
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <glibmm/markup.h>
#include <gtkmm/revealer.h>
#include <gtkmm/window.h>

#include <functional>

#include "app/l10n/l10n.h"
#include "app/l10n/labels.h"
#include "app/l10n/locale.h"
#include "app/pages/page_picture_testing.h"
#include "app/pages/settings/about_view.h"
#include "app/pages/settings/application_setting_view.h"
#include "app/pages/settings/config_view.h"
#include "app/pages/settings/developer_view.h"
#include "app/pages/settings/dns_view.h"
#include "app/pages/settings/logs_view.h"
#include "app/pages/settings/network_view.h"
#include "app/pages/settings/port_dialog.h"
#include "app/pages/settings/settings_testing.h"
#include "app/pages/settings/theme_view.h"
#include "app/pages/settings/tools_view.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/core_lists.h"
#include "app/state/answering_presenter_testing.h"
#include "app/state/global_state.h"
#include "app/status/status_manager.h"
#include "app/widgets/card/common_card.h"
#include "app/widgets/input/text_field.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/palette/palette.h"
#include "app/widgets/testing/frame_testing.h"
#include "app/widgets/testing/main_loop_testing.h"
// Last: Xlib's macros clash with names in the headers above.
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_keyboard_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::settings_pages {
namespace {

using app::testing::Pump;
using app::testing::WaitUntil;

TEST(PortValidation, RangeEmptinessNumbersAndClashes) {
  AppLocalizations::load("en");
  const auto& l = AppLocalizations::of();
  struct Case {
    std::vector<std::string> texts;  // mixed, port, socks, redir, tproxy
    size_t index;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases{
      {{"7892", "0", "0", "0", "0"}, 0, std::nullopt},
      {{"0", "0", "0", "0", "0"}, 0, "Mixed Port must be between 1024 and 49151"},
      {{"80", "0", "0", "0", "0"}, 0, "Mixed Port must be between 1024 and 49151"},
      {{"65535", "0", "0", "0", "0"}, 0, "Mixed Port must be between 1024 and 49151"},
      {{"1024", "0", "0", "0", "0"}, 0, std::nullopt},
      {{"49151", "0", "0", "0", "0"}, 0, std::nullopt},
      {{"", "0", "0", "0", "0"}, 0, "Mixed Port cannot be empty"},
      {{"7892", "0", "1023", "0", "0"}, 2, "Socks Port must be between 1024 and 49151"},
      {{"7892", "0", "49152", "0", "0"}, 2, "Socks Port must be between 1024 and 49151"},
      {{"7892", "0", "0", "0", "0"}, 3, std::nullopt},  // optional ports may all be 0
      {{"7892", "0", "7892", "0", "0"}, 2, "Please enter a different port"},
      {{"7892", "0", "7892", "0", "0"}, 0, "Please enter a different port"},
      {{"7892", "12a", "0", "0", "0"}, 1, "Port must be a number"},
  };
  const std::vector<std::string> labels{l.mixedPort(), l.port(), l.socksPort(), l.redirPort(), l.tproxyPort()};
  for (const Case& c : cases) {
    std::vector<PortFieldText> fields;
    for (size_t i = 0; i < c.texts.size(); ++i) fields.push_back({labels[i], c.texts[i], i > 0});
    EXPECT_EQ(ValidatePort(fields, c.index, l), c.message) << c.texts[0] << "," << c.texts[2] << " field " << c.index;
  }
}

using page_testing::AllOf;
widgets::ListItem* RowTitled(Gtk::Widget& root, const std::string& title) {
  std::vector<widgets::ListItem*> rows;
  AllOf(root, rows);
  for (auto* r : rows)
    if (std::string(r->tile().title().get_text()) == title) return r;
  return nullptr;
}
std::string SubtitleOf(widgets::ListItem& row) {
  return row.tile().subtitle() ? std::string(row.tile().subtitle()->get_text()) : "";
}

class SettingsPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    AppLocalizations::load("en");
    app::testing::PublishTestTheme();
    store_ = std::make_unique<ui::store::Container>();
    store_->notifier(viewSizeProvider).setValue({900, 700});
    page_ = Gtk::make_managed<Gtk::Box>();
    host_ = std::make_unique<widgets::ModalHost>(*page_);
    window_ = app::testing::PresentInWindow(*host_, 900, 700);
    ASSERT_TRUE(window_);
    globalState().SetPresenter(presenter_);
  }
  void TearDown() override {
    globalState().SetPresenter(nullptr);
    if (window_) window_->destroy();
    host_.reset();
    window_.reset();
    Pump(50);
    store_.reset();
    AppLocalizations::load("en");
  }
  void Click(Gtk::Widget& widget) { app::testing::PressAt(window_->gobj(), widget.gobj()); }
  // A row below the fold: the keyboard moves to it (the list scrolls it into view) and presses it.
  void Activate(Gtk::Widget& row) {
    row.grab_focus();
    Pump(100);
    app::testing::PressKey(XK_space);
  }
  bool HasKeyboard(Gtk::Widget& widget) {
    Gtk::Widget* focus = window_->get_focus();
    return focus && (focus == &widget || focus->is_ancestor(widget));
  }
  // The top layer once it has come in fully.
  Gtk::Widget* Top(size_t layers) {
    if (!WaitUntil([&] { return host_->layerCount() == layers && host_->top()->value() >= 1; }, 5000)) return nullptr;
    return host_->top();
  }
  // The basic configuration page in a side sheet 400 wide.
  Gtk::Widget* OpenConfig() {
    (void)widgets::showExtend(*page_, [this] { return ConfigSheet(*store_, widgets::SheetType::sideSheet); },
                              {.maxWidth = 400});
    return Top(1);
  }
  std::vector<widgets::TextField*> Fields(Gtk::Widget& root) {
    std::vector<widgets::TextField*> fields;
    AllOf(root, fields);
    return fields;
  }
  // Shift and the semicolon key, as a user types ":".
  void TypeColon() {
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const KeyCode shift = XKeysymToKeycode(x, XK_Shift_L);
    XTestFakeKeyEvent(x, shift, true, 0);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_semicolon), true, 0);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_semicolon), false, 0);
    XTestFakeKeyEvent(x, shift, false, 0);
    XFlush(x);
    Pump(40);
  }
  // The one field of the dialog on top (of `layers`), its text selected by a click and Ctrl+A.
  widgets::TextField* EmptiedField(size_t layers) {
    Gtk::Widget* dialog = Top(layers);
    if (!dialog) return nullptr;
    auto fields = Fields(*dialog);
    if (fields.size() != 1) return nullptr;
    Click(fields[0]->input());
    app::testing::PressKey(XK_a, true);
    return fields[0];
  }
  const PatchVortaConfig& Patch() { return store_->read(patchVortaConfigProvider); }

  std::unique_ptr<ui::store::Container> store_;
  Gtk::Box* page_ = nullptr;
  std::unique_ptr<widgets::ModalHost> host_;
  std::unique_ptr<Gtk::Window> window_;
  std::shared_ptr<app::testing::AnsweringPresenter> presenter_ =
      std::make_shared<app::testing::AnsweringPresenter>(true);
};

TEST_F(SettingsPagesTest, ThePortDialogStoresTheTypedPortsOnlyWhenEveryFieldPasses) {
  const auto& l = AppLocalizations::of();
  Gtk::Widget* sheet = OpenConfig();
  ASSERT_TRUE(sheet);
  (void)pages::testing::Draw(*window_, "settings-basic-config");
  widgets::ListItem* portRow = RowTitled(*sheet, l.port());
  ASSERT_TRUE(portRow);
  EXPECT_EQ(SubtitleOf(*portRow), "7892");

  Click(*portRow);
  Gtk::Widget* dialog = Top(2);
  ASSERT_TRUE(dialog);
  // Collapsed: the mixed port alone, with the stored value, and the keyboard in it.
  auto fields = Fields(*dialog);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]->text(), "7892");
  ASSERT_TRUE(WaitUntil([&] { return HasKeyboard(fields[0]->entry()); }, 30000)) << "the field has the keyboard";
  (void)pages::testing::Draw(*window_, "settings-port-dialog");

  // Letters cannot be typed; more than five digits are cut.
  app::testing::PressKey(XK_a, true);
  app::testing::TypeText("a8b0");
  Pump(100);
  EXPECT_EQ(fields[0]->text(), "80");
  EXPECT_EQ(fields[0]->error(), l.portTip(l.mixedPort()));
  app::testing::PressKey(XK_Return);
  Pump(300);
  EXPECT_EQ(host_->layerCount(), 2u) << "an invalid port is not stored";
  EXPECT_EQ(Patch().mixedPort, 7892);
  (void)pages::testing::Draw(*window_, "settings-port-dialog-refused");

  app::testing::PressKey(XK_a, true);
  app::testing::TypeText("2080899");
  Pump(100);
  EXPECT_EQ(fields[0]->text(), "20808");
  app::testing::PressKey(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }, 30000)) << "a valid submit closes the dialog";
  EXPECT_EQ(Patch().mixedPort, 20808);
  EXPECT_EQ(Patch().socksPort, 0);
  ASSERT_TRUE(WaitUntil([&] { return SubtitleOf(*portRow) == "20808"; }, 30000)) << "the row shows the stored port";
}

TEST_F(SettingsPagesTest, AHiddenInvalidPortExpandsTheDialogAndResetStoresTheDefaults) {
  const auto& l = AppLocalizations::of();
  // A SOCKS port stored outside the range: Submit on the collapsed dialog shows it.
  store_->notifier(patchVortaConfigProvider).setValue(CopyWith(Patch(), [](PatchVortaConfig& p) {
    p.mixedPort = 20000;
    p.socksPort = 80;
  }));
  (void)ShowPortDialog(*host_, *store_);
  Gtk::Widget* dialog = Top(1);
  ASSERT_TRUE(dialog);
  ASSERT_EQ(Fields(*dialog).size(), 1u);
  app::testing::PressKey(XK_Return);
  std::vector<widgets::TextField*> fields;
  ASSERT_TRUE(
      WaitUntil([&] { return (fields = Fields(*dialog)).size() == 5 && fields[2]->error().has_value(); }, 30000));
  std::vector<Gtk::Revealer*> revealers;
  AllOf(*dialog, revealers);
  ASSERT_EQ(revealers.size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return revealers[0]->get_child_revealed(); }, 30000));
  Pump(300);  // the dialog settles at its new height
  EXPECT_EQ(fields[2]->error(), l.portTip(l.socksPort()));
  EXPECT_FALSE(fields[1]->error()) << "an optional port of 0 passes";
  EXPECT_EQ(Patch().socksPort, 80) << "nothing stored";
  (void)pages::testing::Draw(*window_, "settings-port-dialog-expanded");

  // Reset, confirmed: the defaults, and the dialog closes.
  Gtk::Button* reset = nullptr;
  std::vector<Gtk::Button*> buttons;
  AllOf(*dialog, buttons);
  for (auto* b : buttons)
    if (std::string(b->get_label()) == l.reset()) reset = b;
  ASSERT_TRUE(reset);
  Click(*reset);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }, 30000));
  EXPECT_EQ(presenter_->messages(), std::vector<std::string>{l.resetTip()});
  EXPECT_EQ(Patch().mixedPort, 7892);
  EXPECT_EQ(Patch().socksPort, 0);
}

TEST_F(SettingsPagesTest, TheRowsShowTheStoredSettingsFollowChangesAndWriteTheirOwnField) {
  const auto& l = AppLocalizations::of();
  Gtk::Widget* sheet = OpenConfig();
  ASSERT_TRUE(sheet);
  // A fresh installation.
  EXPECT_EQ(SubtitleOf(*RowTitled(*sheet, l.userAgent())), l.defaultText());
  EXPECT_EQ(SubtitleOf(*RowTitled(*sheet, l.keepAliveIntervalDesc())), "30 " + l.seconds());
  EXPECT_EQ(SubtitleOf(*RowTitled(*sheet, l.testUrl())), AppSettingProps::kDefaultTestUrl);
  widgets::ListItem* ipv6 = RowTitled(*sheet, "IPv6");
  ASSERT_TRUE(ipv6 && ipv6->toggleSwitch());
  EXPECT_TRUE(ipv6->toggleSwitch()->get_active());
  EXPECT_FALSE(RowTitled(*sheet, l.allowLan())->toggleSwitch()->get_active());
  EXPECT_FALSE(RowTitled(*sheet, l.account())) << "no account row while authentication is off";

  // A change made elsewhere shows without a tap; a tap writes the negation.
  store_->notifier(patchVortaConfigProvider).setValue(CopyWith(Patch(), [](PatchVortaConfig& p) { p.ipv6 = false; }));
  ASSERT_TRUE(WaitUntil([&] { return !ipv6->toggleSwitch()->get_active(); }, 30000));
  Click(*ipv6);
  ASSERT_TRUE(WaitUntil([&] { return Patch().ipv6; }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return ipv6->toggleSwitch()->get_active(); }, 30000));
  Activate(*RowTitled(*sheet, l.findProcessMode()));
  ASSERT_TRUE(WaitUntil([&] { return Patch().findProcessMode == FindProcessMode::off; }, 30000));
  EXPECT_TRUE(Patch().ipv6) << "only its own field";

  // Authentication on with no user name draws 8 letters or digits and 16 for the password.
  Activate(*RowTitled(*sheet, l.authentication()));
  ASSERT_TRUE(WaitUntil([&] { return store_->read(networkSettingProvider).authentication.enable; }, 30000));
  const AuthenticationProps auth = store_->read(networkSettingProvider).authentication;
  EXPECT_EQ(auth.username.size(), 8u);
  EXPECT_EQ(auth.password.size(), 16u);
  EXPECT_EQ(auth.username.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  widgets::ListItem* account = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (account = RowTitled(*sheet, l.account())) != nullptr; }, 30000));
  EXPECT_EQ(SubtitleOf(*account), auth.username);

  // The account typed with blanks around it and a colon inside is stored without them.
  Activate(*account);
  widgets::TextField* field = EmptiedField(2);
  ASSERT_TRUE(field);
  app::testing::TypeText(" ab");
  TypeColon();
  app::testing::TypeText("cd ");
  Pump(100);
  ASSERT_EQ(field->text(), " ab:cd ");
  (void)pages::testing::Draw(*window_, "settings-account-dialog");
  app::testing::PressKey(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }, 30000));
  EXPECT_EQ(store_->read(networkSettingProvider).authentication.username, "abcd");
  ASSERT_TRUE(WaitUntil([&] { return SubtitleOf(*account) == "abcd"; }, 30000));
  (void)pages::testing::Draw(*window_, "settings-basic-config-authentication");
}

TEST_F(SettingsPagesTest, TheToolsHubStoresTheLanguagePickedAndRelabelsItself) {
  (void)widgets::showExtend(*page_, [this] { return ToolsSheet(*store_, widgets::SheetType::sideSheet); },
                            {.maxWidth = 350});
  Gtk::Widget* sheet = Top(1);
  ASSERT_TRUE(sheet);
  const auto texts = pages::testing::ShownTexts(*sheet);
  EXPECT_TRUE(pages::testing::Shows(texts, "Tools"));
  EXPECT_TRUE(pages::testing::Shows(texts, "Settings"));
  (void)pages::testing::Draw(*window_, "settings-tools-hub");
  widgets::ListItem* language = RowTitled(*sheet, "Language");
  ASSERT_TRUE(language);
  EXPECT_EQ(SubtitleOf(*language), "Default");
  ASSERT_TRUE(RowTitled(*sheet, "Basic configuration"));

  Click(*language);
  Gtk::Widget* dialog = Top(2);
  ASSERT_TRUE(dialog);
  widgets::ListItem* chinese = RowTitled(*dialog, "Simplified Chinese");
  ASSERT_TRUE(chinese);
  Click(*chinese);
  ASSERT_TRUE(
      WaitUntil([&] { return store_->read(appSettingProvider).locale == std::optional<std::string>("zh_CN"); }, 30000));
  // The shell loads the catalogue of the stored language; the hub's rows follow it.
  AppLocalizations::load("zh_CN");
  store_->notifier(loadedLocaleProvider).setValue("zh_CN");
  Pump(200);
  ASSERT_TRUE(WaitUntil([&] { return RowTitled(*sheet, AppLocalizations::of().basicConfig()) != nullptr; }, 30000));
  EXPECT_NE(AppLocalizations::of().basicConfig(), "Basic configuration");
  (void)pages::testing::Draw(*window_, "settings-tools-hub-zh");

  // Dismissing the dialog is the same as "Default": the system's language.
  Click(*RowTitled(*sheet, AppLocalizations::of().language()));
  ASSERT_TRUE(Top(2));
  app::testing::PressKey(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return !store_->read(appSettingProvider).locale.has_value(); }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }, 30000));
  // The keyboard is back in the hub: a second Escape closes it.
  EXPECT_TRUE(WaitUntil([&] { return HasKeyboard(*sheet); }, 30000)) << "the keyboard returns to the hub";
  app::testing::PressKey(XK_Escape);
  EXPECT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }, 30000)) << "Escape still reaches the hub";
}

// Keyboard only: every layer that closes hands the keyboard back to the control that opened
// it, also when the language it picked relabels the hub, so Escape keeps closing layer by layer.
TEST_F(SettingsPagesTest, TheKeyboardReturnsToTheOpenerWhenALayerCloses) {
  (void)widgets::showExtend(*page_, [this] { return ToolsSheet(*store_, widgets::SheetType::sideSheet); },
                            {.maxWidth = 350});
  Gtk::Widget* sheet = Top(1);
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(WaitUntil([&] { return HasKeyboard(*sheet); }, 30000)) << "the hub takes the keyboard";
  // The row found by its title gets the keyboard and Return; the layer it opens, once in.
  auto press = [&](Gtk::Widget& root, const std::string& title) -> Gtk::Widget* {
    widgets::ListItem* row = RowTitled(root, title);
    if (!row) return nullptr;
    row->grab_focus();
    app::testing::PressKey(XK_Return);
    return row;
  };
  Gtk::Widget* theme = press(*sheet, "Theme");
  ASSERT_TRUE(theme);
  Gtk::Widget* themePage = Top(2);
  ASSERT_TRUE(themePage);
  // A palette colour picked with Space: the palette is drawn again and keeps the keyboard.
  std::vector<widgets::CommonCard*> cards;
  AllOf(*themePage, cards);
  auto green = std::ranges::find_if(cards, [](auto* c) { return widgets::AccessibleNameOf(*c) == "#ABD397"; });
  ASSERT_NE(green, cards.end());
  (*green)->grab_focus();
  Pump(100);
  app::testing::PressKey(XK_space);
  ASSERT_TRUE(WaitUntil(
      [&] { return store_->read(themeSettingProvider).primaryColor == std::optional<int64_t>(0xFFABD397); }, 30000));
  EXPECT_TRUE(WaitUntil(
      [&] {
        Gtk::Widget* focus = window_->get_focus();
        return focus && focus->is_ancestor(*themePage) && widgets::AccessibleNameOf(*focus) == "#ABD397";
      },
      2000))
      << "the keyboard stays on the colour picked";
  // Back on the row as soon as the page starts to go: a key typed while it slides out is the
  // hub's, not the page's the user has left. (A loop slow enough to end the 200 ms slide before
  // the key's release leaves only the end to check.)
  const unsigned released = app::testing::XDelivery::Get().keyReleases();
  app::testing::PressKey(XK_Escape, false, /*millis=*/0);
  // PressKey gives up on a key the window never read: what follows would then look at a page
  // the key has not reached.
  ASSERT_GE(app::testing::XDelivery::Get().keyReleases() - released, 1u) << "the window read Escape";
  ASSERT_TRUE(host_->layerCount() == 1 || host_->top()->closing()) << "Escape closes the page";
  EXPECT_TRUE(HasKeyboard(*theme)) << "back on the row that opened the page while the page slides out";
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }, 30000));
  EXPECT_TRUE(HasKeyboard(*theme)) << "and still there once it has gone";

  // A language picked with the keyboard: the hub relabels itself and keeps the keyboard.
  ASSERT_TRUE(press(*sheet, "Language"));
  Gtk::Widget* dialog = Top(2);
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(press(*dialog, AppLocalizations::of().ja()));
  ASSERT_TRUE(
      WaitUntil([&] { return store_->read(appSettingProvider).locale == std::optional<std::string>("ja"); }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }, 30000));
  AppLocalizations::load("ja");
  store_->notifier(loadedLocaleProvider).setValue("ja");
  ASSERT_TRUE(WaitUntil([&] { return RowTitled(*sheet, AppLocalizations::of().language()) != nullptr; }, 30000));
  EXPECT_TRUE(WaitUntil([&] { return HasKeyboard(*RowTitled(*sheet, AppLocalizations::of().language())); }, 30000))
      << "the relabelled language row keeps the keyboard";
  app::testing::PressKey(XK_Escape);
  EXPECT_TRUE(WaitUntil([&] { return host_->layerCount() == 0; }, 30000)) << "Escape closes the hub";
}

// A tap beside the theme page closes it, and a tap on the hub's row while the page still slides
// out reaches the row (not the leaving page's barrier): the page opens again.
TEST_F(SettingsPagesTest, ATapWhileALayerSlidesOutReachesWhatStays) {
  (void)widgets::showExtend(*page_, [this] { return ToolsSheet(*store_, widgets::SheetType::sideSheet); },
                            {.maxWidth = 350});
  Gtk::Widget* sheet = Top(1);
  ASSERT_TRUE(sheet);
  widgets::ListItem* theme = RowTitled(*sheet, "Theme");
  ASSERT_TRUE(theme);
  Click(*theme);
  Gtk::Widget* themePage = Top(2);
  ASSERT_TRUE(themePage);
  graphene_rect_t row;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(theme->gobj()), GTK_WIDGET(window_->gobj()), &row));
  // Both taps at once, well inside the 200 ms slide.
  app::testing::XPointer pointer(window_->gobj());
  pointer.move(40, 350, 0);
  pointer.click(0, 0);
  ASSERT_TRUE(host_->layerCount() == 1 || host_->top()->closing()) << "the tap beside the page closes it";
  const int rowX = static_cast<int>(row.origin.x + row.size.width / 2),
            rowY = static_cast<int>(row.origin.y + row.size.height / 2);
  pointer.move(rowX, rowY, 0);
  pointer.click(0, 0);
  EXPECT_TRUE(WaitUntil([&] { return host_->layerCount() == 2 && !host_->top()->closing(); }, 30000))
      << "the row opens the page again";
}

// Each of the seven languages picked in the hub as a user picks it, the catalogue loaded as the
// shell loads it: the open hub relabels itself at once, and the hub and the basic
// configuration page draw every glyph of every text (pictured as
// settings-tools-hub-<language> and settings-basic-config-<language>).
TEST_F(SettingsPagesTest, EachLanguagePickedRelabelsTheOpenHubAndItsPagesDrawEveryGlyph) {
  const char* languages[] = {"ru", "ja", "ko", "vi", "zh_CN", "zh_TW", "en"};
  auto shell = store_->listen(appSettingProvider, [this](const AppSettingProps*, const AppSettingProps& a) {
    AppLocalizations::load(localeForSetting(a.locale, "en_US.UTF-8"));
    store_->notifier(loadedLocaleProvider).setValue(AppLocalizations::of().locale());
  });
  (void)widgets::showExtend(*page_, [this] { return ToolsSheet(*store_, widgets::SheetType::sideSheet); },
                            {.maxWidth = 350});
  Gtk::Widget* sheet = Top(1);
  ASSERT_TRUE(sheet);
  for (const char* language : languages) {
    SCOPED_TRACE(language);
    const std::string before = AppLocalizations::of().language();
    Click(*RowTitled(*sheet, before));
    Gtk::Widget* dialog = Top(2);
    ASSERT_TRUE(dialog);
    widgets::ListItem* option = RowTitled(*dialog, LocaleL10n::label(*getLocaleForString(std::string(language))));
    ASSERT_TRUE(option);
    Click(*option);
    ASSERT_TRUE(WaitUntil([&] { return AppLocalizations::of().locale() == language; }, 30000))
        << "the catalogue follows the setting";
    const auto& l = AppLocalizations::of();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return host_->layerCount() == 1 && RowTitled(*sheet, l.language()) && RowTitled(*sheet, l.basicConfig());
        },
        3000))
        << "the open hub shows the new language";
    EXPECT_TRUE(pages::testing::Shows(pages::testing::ShownTexts(*sheet), l.tools()));
    Pump(100);
    (void)pages::testing::Draw(*window_, std::string("settings-tools-hub-") + language);
    EXPECT_EQ(pages::testing::TextsWithMissingGlyphs(*sheet), std::vector<std::string>{});

    Click(*RowTitled(*sheet, l.basicConfig()));
    Gtk::Widget* config = Top(2);
    ASSERT_TRUE(config);
    ASSERT_TRUE(RowTitled(*config, l.mixedPort()) || RowTitled(*config, l.port()));
    (void)pages::testing::Draw(*window_, std::string("settings-basic-config-") + language);
    EXPECT_EQ(pages::testing::TextsWithMissingGlyphs(*config), std::vector<std::string>{});
    app::testing::PressKey(XK_Escape);
    ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }, 30000));
  }
}

// The about page from the hub: the version and the description; the check for updates hands
// the check's result on; a long press on the version and six taps switch developer mode on,
// and the hub then offers the developer page first in its "Other" section.
TEST_F(SettingsPagesTest, TheAboutPageChecksForUpdatesAndItsGestureTurnsDeveloperModeOn) {
  const auto& l = AppLocalizations::of();
  globalState().SetPackageInfo({"Zelk", "zelk", "1.4.2"});
  int checks = 0;
  std::vector<std::optional<ui::Json>> shown;
  SetAboutLinks({.checkForUpdate = [&]() -> ui::Task<std::optional<ui::Json>> {
                   ++checks;
                   co_return std::nullopt;
                 },
                 .showResult = [&](std::optional<ui::Json> release) -> ui::Task<void> {
                   shown.push_back(std::move(release));
                   co_return;
                 }});
  (void)widgets::showExtend(*page_, [this] { return ToolsSheet(*store_, widgets::SheetType::sideSheet); },
                            {.maxWidth = 350});
  Gtk::Widget* sheet = Top(1);
  ASSERT_TRUE(sheet);
  auto texts = pages::testing::ShownTexts(*sheet);
  EXPECT_TRUE(pages::testing::Shows(texts, l.other()));
  EXPECT_FALSE(RowTitled(*sheet, l.developerMode())) << "no developer page while developer mode is off";
  Click(*RowTitled(*sheet, l.about()));
  Gtk::Widget* about = Top(2);
  ASSERT_TRUE(about);
  texts = pages::testing::ShownTexts(*about);
  EXPECT_TRUE(pages::testing::Shows(texts, "V1.4.2"));
  EXPECT_TRUE(pages::testing::Shows(texts, l.desc()));
  (void)pages::testing::Draw(*window_, "settings-about");

  std::vector<widgets::CommonCard*> cards;
  AllOf(*about, cards);
  auto check = std::ranges::find_if(cards, [&](auto* c) { return widgets::AccessibleNameOf(*c) == l.checkUpdate(); });
  ASSERT_NE(check, cards.end());
  Click(**check);
  ASSERT_TRUE(WaitUntil([&] { return shown.size() == 1; }, 30000));
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(shown[0].has_value());

  // Six taps alone do nothing; after a long press (held past the desktop's long-press time)
  // they switch developer mode on.
  std::vector<Gtk::Label*> labels;
  AllOf(*about, labels);
  auto version = std::ranges::find_if(labels, [](auto* label) { return std::string(label->get_text()) == "V1.4.2"; });
  ASSERT_NE(version, labels.end());
  for (int i = 0; i < 6; ++i) Click(**version);
  Pump(100);
  EXPECT_FALSE(store_->read(appSettingProvider).developerMode);
  int longPress = 500;
  g_object_get(gtk_settings_get_default(), "gtk-long-press-time", &longPress, nullptr);
  app::testing::PressAt(window_->gobj(), GTK_WIDGET((*version)->gobj()), 0.5, 0.5, longPress + 300);
  Click(**version);
  // The other five come at a hand's pace while the main loop is busy for longer than the gap
  // allowed between taps: what counts is when the hand tapped, not when the loop got to it.
  {
    graphene_rect_t r;
    ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET((*version)->gobj()), GTK_WIDGET(window_->gobj()), &r));
    app::testing::XPointer pointer(window_->gobj());
    Display* display = pointer.display();
    pointer.move(static_cast<int>(r.origin.x + r.size.width / 2), static_cast<int>(r.origin.y + r.size.height / 2), 0);
    for (int i = 0; i < 5; ++i) {
      XTestFakeButtonEvent(display, 1, true, 0);
      XTestFakeButtonEvent(display, 1, false, 0);
      XSync(display, false);
      g_usleep(100 * 1000);  // the hand's pace; the loop does not turn meanwhile
    }
    g_usleep(1500 * 1000);  // the busy loop itself, not a wait for the system under test
  }
  ASSERT_TRUE(WaitUntil([&] { return store_->read(appSettingProvider).developerMode; }, 30000))
      << "a tap late to the loop still counts in its own time";
  // The whole gesture again while the loop is busy, the hold too: the loop gets to the press
  // only with its release, too late for the long press's own timer. The hold is told by the
  // input's times.
  store_->notifier(appSettingProvider).setValue(CopyWith(store_->read(appSettingProvider), [](AppSettingProps& a) {
    a.developerMode = false;
  }));
  Pump(100);
  {
    Display* display = app::testing::XPointer(window_->gobj()).display();  // still over the version
    XTestFakeButtonEvent(display, 1, true, 0);
    XSync(display, false);
    g_usleep((longPress + 300) * 1000);  // held by the hand; the loop does not turn meanwhile
    XTestFakeButtonEvent(display, 1, false, 0);
    XSync(display, false);
    for (int i = 0; i < 6; ++i) {
      g_usleep(100 * 1000);
      XTestFakeButtonEvent(display, 1, true, 0);
      XTestFakeButtonEvent(display, 1, false, 0);
      XSync(display, false);
    }
    g_usleep(1500 * 1000);
  }
  ASSERT_TRUE(WaitUntil([&] { return store_->read(appSettingProvider).developerMode; }, 30000))
      << "a hold the loop saw only once it had ended still counts as long";
  app::testing::PressKey(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return RowTitled(*sheet, l.developerMode()) != nullptr; }, 30000))
      << "the hub offers the developer page";
  (void)pages::testing::Draw(*window_, "settings-tools-hub-developer");
  SetAboutLinks({});
}

// The developer page: its switches write their own fields, the self-tests post four notices
// (one per level) and append 1000 log lines, and clearing all data asks first: a "no" leaves
// everything in place.
TEST_F(SettingsPagesTest, TheDeveloperPageSwitchesSelfTestsAndTheClearQuestion) {
  const auto& l = AppLocalizations::of();
  StatusManager notices(*store_);
  presenter_->answer = false;
  store_->notifier(appSettingProvider).setValue(CopyWith(store_->read(appSettingProvider), [](AppSettingProps& a) {
    a.developerMode = true;
  }));
  (void)widgets::showExtend(*page_, [this] { return DeveloperSheet(*store_, widgets::SheetType::sideSheet); },
                            {.maxWidth = 400});
  Gtk::Widget* sheet = Top(1);
  ASSERT_TRUE(sheet);
  (void)pages::testing::Draw(*window_, "settings-developer");
  widgets::ListItem* developer = RowTitled(*sheet, l.developerMode());
  ASSERT_TRUE(developer && developer->toggleSwitch());
  EXPECT_TRUE(developer->toggleSwitch()->get_active());
  widgets::ListItem* logcat = RowTitled(*sheet, l.logcat());
  ASSERT_TRUE(logcat && logcat->toggleSwitch());
  EXPECT_FALSE(logcat->toggleSwitch()->get_active());
  EXPECT_EQ(SubtitleOf(*RowTitled(*sheet, l.logLevel())), std::string(Name(Patch().logLevel)));

  const AppSettingProps before = store_->read(appSettingProvider);
  Click(*logcat);
  ASSERT_TRUE(WaitUntil([&] { return store_->read(appSettingProvider).openLogs; }, 30000));
  EXPECT_EQ(store_->read(appSettingProvider), CopyWith(before, [](AppSettingProps& a) { a.openLogs = true; }));

  Activate(*RowTitled(*sheet, l.messageTest()));
  ASSERT_TRUE(
      WaitUntil([&] { return notices.messages().entries().size() + notices.messages().pending() == 4; }, 30000));
  const std::string first = notices.messages().entries().back().message.text;
  EXPECT_EQ(first, "info: " + l.messageTestTip());

  const size_t lines = store_->read(logsProvider).size();
  Activate(*RowTitled(*sheet, l.logsTest()));
  ASSERT_TRUE(WaitUntil([&] { return store_->read(logsProvider).size() == lines + kTestLogLines; }, 30000));
  const auto& log = store_->read(logsProvider);
  EXPECT_EQ(log[log.size() - 1].payload.rfind("[999]", 0), 0u) << log[log.size() - 1].payload;

  Activate(*RowTitled(*sheet, l.clearData()));
  ASSERT_TRUE(WaitUntil([&] { return presenter_->messages().size() == 1; }, 30000));
  EXPECT_EQ(presenter_->messages()[0], l.confirmClearAllData());
  Pump(200);
  EXPECT_TRUE(store_->read(appSettingProvider).openLogs) << "nothing cleared after a no";

  // Developer mode switched off here leaves the page open.
  Click(*developer);
  ASSERT_TRUE(WaitUntil([&] { return !store_->read(appSettingProvider).developerMode; }, 30000));
  EXPECT_EQ(host_->layerCount(), 1u);
}

// A line's label skips only its narrowest layout: for short, long and mixed-script lines its
// natural width and its height at each width are a plain wrapping label's, and its narrowest
// width is never wider than the plain label's.
TEST_F(SettingsPagesTest, ALogLineMeasuresAsAPlainWrappingLabel) {
  const std::string mixed = "[7]a\u4e2d1\u6587Bc\u5b57\u7b26dE\u65e5\u5fd7" + std::string(3, 'x');
  std::string longLine;
  for (int i = 0; i < 30; ++i) longLine += "[TCP] 127.0.0.1:4" + std::to_string(i) + " --> cdn.example.com:443 ";
  std::string longMixed;
  for (int i = 0; i < 12; ++i) longMixed += mixed;
  for (const std::string& text : {std::string("line 1"), mixed, longLine, longMixed, std::string(400, 'w')}) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    auto* ours = Gtk::make_managed<LogPayloadLabel>();
    auto* plain = Gtk::make_managed<Gtk::Label>();
    for (Gtk::Label* label : {static_cast<Gtk::Label*>(ours), plain}) {
      label->set_wrap(true);
      label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
      label->set_markup("<span foreground=\"#C0C0C0\">" + Glib::Markup::escape_text(text) + "</span>");
      box->append(*label);
    }
    page_->append(*box);
    int oursMin, oursNat, plainMin, plainNat, b1, b2;
    ours->measure(Gtk::Orientation::HORIZONTAL, -1, oursMin, oursNat, b1, b2);
    plain->measure(Gtk::Orientation::HORIZONTAL, -1, plainMin, plainNat, b1, b2);
    EXPECT_EQ(oursNat, plainNat) << text;
    EXPECT_LE(oursMin, plainMin) << text;
    for (int width : {plainMin, 60, 200, 400, plainNat}) {
      int oursH, plainH, h1, h2;
      ours->measure(Gtk::Orientation::VERTICAL, width, oursH, h1, b1, b2);
      plain->measure(Gtk::Orientation::VERTICAL, width, plainH, h2, b1, b2);
      EXPECT_EQ(oursH, plainH) << text << " at " << width;
      EXPECT_EQ(h1, h2) << text << " at " << width;
    }
    page_->remove(*box);
  }
}

// The logs page on the log holder: lines come in batches and the list follows its end; the
// search text and a level chip filter it; the floating button pauses it (the lines shown stay
// where they are) and resumes it; a row opens the line's details.
TEST_F(SettingsPagesTest, TheLogsPageFollowsFiltersPausesAndOpensALine) {
  const auto& l = AppLocalizations::of();
  auto* view = Gtk::make_managed<LogsView>(*store_);
  page_->append(*view);
  EXPECT_EQ(view->rows(), 0u);
  (void)pages::testing::Draw(*window_, "settings-logs-empty");
  EXPECT_TRUE(pages::testing::Shows(pages::testing::ShownTexts(*view), l.nullTip(l.logs())));
  Logs& logs = store_->notifier(logsProvider);
  for (int i = 0; i < 300; ++i)
    logs.addLog(Log{i % 30 == 0  ? LogLevel::error
                    : i % 3 == 0 ? LogLevel::warning
                                 : LogLevel::info,
                    "line " + std::to_string(i) + " to 93.184.216.34", "2026-12-19 16:00:00"});
  ASSERT_TRUE(WaitUntil([&] { return view->rows() == 300; }, 30000));
  auto v = view->scroller().get_vadjustment();
  ASSERT_TRUE(WaitUntil(
      [&] { return v->get_upper() > v->get_page_size() && v->get_value() >= v->get_upper() - v->get_page_size() - 1; },
      3000))
      << "at the end";
  (void)pages::testing::Draw(*window_, "settings-logs");
  for (const std::string& text : pages::testing::ShownTexts(*view))
    EXPECT_EQ(text.find("93.184.216.34"), std::string::npos) << "a public address is masked: " << text;

  // Paused by the button (from the keyboard): new lines are taken in, the view does not move.
  view->followButton().grab_focus();
  app::testing::PressKey(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return !view->list().following(); }, 30000));
  view->scroller().get_vadjustment()->set_value(0);
  Pump(100);
  for (int i = 300; i < 310; ++i) logs.addLog(Log{LogLevel::info, "line " + std::to_string(i), "2026-12-19 16:00:01"});
  ASSERT_TRUE(WaitUntil([&] { return view->rows() == 310; }, 30000));
  Pump(100);
  EXPECT_EQ(v->get_value(), 0) << "a paused list stays where it is";
  view->followButton().grab_focus();
  app::testing::PressKey(XK_space);
  ASSERT_TRUE(WaitUntil([&] { return view->list().following(); }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return v->get_value() >= v->get_upper() - v->get_page_size() - 1; }, 30000))
      << "back at the end";

  // The search text, then a level chip of a row.
  view->searchEntry().grab_focus();
  app::testing::TypeText("warn");
  ASSERT_TRUE(WaitUntil([&] { return view->rows() == 90; }, 30000)) << view->rows();
  view->searchEntry().set_text("");
  ASSERT_TRUE(WaitUntil([&] { return view->rows() == 310; }, 30000));
  view->addKeyword("error");
  EXPECT_EQ(view->rows(), 10u);
  std::vector<Gtk::Button*> buttons;
  AllOf(*view, buttons);
  auto chip = std::ranges::find_if(buttons, [](auto* b) { return std::string(b->get_label()) == "error"; });
  ASSERT_NE(chip, buttons.end()) << "the rows show their level";
  (void)pages::testing::Draw(*window_, "settings-logs-errors");

  // A row, reached with the keyboard: the line's details.
  std::vector<Gtk::Label*> labels;
  AllOf(*view, labels);
  // The first line wholly in view.
  auto line = std::ranges::find_if(labels, [&](auto* label) {
    graphene_rect_t r;
    return std::string(label->get_text()).starts_with("line ") &&
           gtk_widget_compute_bounds(GTK_WIDGET(label->gobj()), GTK_WIDGET(view->scroller().gobj()), &r) &&
           r.origin.y >= 0 && r.origin.y + r.size.height <= view->scroller().get_height();
  });
  ASSERT_NE(line, labels.end());
  const std::string text = (*line)->get_text();
  Gtk::Widget* row = *line;
  while (row && !row->get_focusable()) row = row->get_parent();
  ASSERT_TRUE(row);
  row->grab_focus();
  app::testing::PressKey(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return presenter_->messages().size() == 1; }, 30000));
  EXPECT_EQ(presenter_->messages()[0], "ERROR  2026-12-19 16:00:00\n\n" + text);
  EXPECT_EQ(presenter_->dialogs[0].first.title, l.details(l.log()));
}

TEST_F(SettingsPagesTest, TheNetworkPageShowsItsConditionalRowsAndChecksTheGuardInterval) {
  const auto& l = AppLocalizations::of();
  (void)widgets::showExtend(*page_, [this] { return NetworkSheet(*store_, widgets::SheetType::sideSheet); },
                            {.maxWidth = 400});
  Gtk::Widget* sheet = Top(1);
  ASSERT_TRUE(sheet);
  EXPECT_FALSE(RowTitled(*sheet, l.proxyGuardInterval())) << "no interval while the guard is off";
  EXPECT_FALSE(RowTitled(*sheet, l.interfaceName())) << "no name while the mode is not custom";
  EXPECT_EQ(SubtitleOf(*RowTitled(*sheet, l.stackMode())), "mixed");
  EXPECT_EQ(SubtitleOf(*RowTitled(*sheet, l.interfaceNameMode())), l.interfaceNameModeClear());
  (void)pages::testing::Draw(*window_, "settings-network");

  Click(*RowTitled(*sheet, l.proxyGuard()));
  widgets::ListItem* interval = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (interval = RowTitled(*sheet, l.proxyGuardInterval())) != nullptr; }, 30000));
  EXPECT_EQ(SubtitleOf(*interval), "30 " + l.seconds());
  Click(*interval);
  widgets::TextField* field = EmptiedField(2);
  ASSERT_TRUE(field);
  app::testing::TypeText("3");
  Pump(100);
  EXPECT_EQ(field->error(), l.proxyGuardIntervalDesc());
  app::testing::PressKey(XK_Return);
  Pump(200);
  EXPECT_EQ(host_->layerCount(), 2u);
  app::testing::TypeText("00");
  app::testing::PressKey(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }, 30000));
  EXPECT_EQ(store_->read(networkSettingProvider).proxyGuardDuration, 300);

  // Custom shows the name row; another mode hides it and keeps the name.
  Click(*RowTitled(*sheet, l.interfaceNameMode()));
  Gtk::Widget* dialog = Top(2);
  ASSERT_TRUE(dialog);
  Click(*RowTitled(*dialog, l.interfaceNameModeCustom()));
  ASSERT_TRUE(WaitUntil(
      [&] { return Patch().interfaceNameMode == InterfaceNameMode::custom && RowTitled(*sheet, l.interfaceName()); },
      3000));
  store_->notifier(patchVortaConfigProvider).setValue(CopyWith(Patch(), [](PatchVortaConfig& p) {
    p.interfaceName = "eth9";
    p.interfaceNameMode = InterfaceNameMode::follow;
  }));
  ASSERT_TRUE(WaitUntil([&] { return !RowTitled(*sheet, l.interfaceName()); }, 30000));
  EXPECT_EQ(Patch().interfaceName, "eth9");
}

TEST_F(SettingsPagesTest, TheDnsPageWritesTheModeAndResetsTheRecordAfterTheQuestion) {
  const auto& l = AppLocalizations::of();
  (void)widgets::showExtend(*page_, [this] { return DnsSheet(*store_, widgets::SheetType::sideSheet); },
                            {.maxWidth = 400});
  Gtk::Widget* sheet = Top(1);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(SubtitleOf(*RowTitled(*sheet, l.listen())), "0.0.0.0:1053");
  EXPECT_EQ(SubtitleOf(*RowTitled(*sheet, l.dnsMode())), "fakeIp");
  EXPECT_EQ(SubtitleOf(*RowTitled(*sheet, l.fakeipRange())), "198.18.0.1/16");
  EXPECT_EQ(SubtitleOf(*RowTitled(*sheet, l.geoipCode())), "CN");
  EXPECT_FALSE(RowTitled(*sheet, l.overrideDns())->toggleSwitch()->get_active());
  (void)pages::testing::Draw(*window_, "settings-dns");

  Click(*RowTitled(*sheet, l.overrideDns()));
  ASSERT_TRUE(WaitUntil([&] { return store_->read(overrideDnsProvider); }, 30000));
  Click(*RowTitled(*sheet, l.dnsMode()));
  Gtk::Widget* dialog = Top(2);
  ASSERT_TRUE(dialog);
  Click(*RowTitled(*dialog, "redirHost"));
  ASSERT_TRUE(WaitUntil([&] { return Patch().dns.enhancedMode == DnsMode::redirHost; }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return SubtitleOf(*RowTitled(*sheet, l.dnsMode())) == "redirHost"; }, 30000));
  store_->notifier(patchVortaConfigProvider).setValue(CopyWith(Patch(), [](PatchVortaConfig& p) {
    p.mixedPort = 20001;
  }));

  // Reset, confirmed: the DNS record only.
  std::vector<Gtk::Button*> buttons;
  AllOf(*sheet, buttons);
  Gtk::Button* reset = nullptr;
  for (auto* b : buttons)
    if (std::string(b->get_tooltip_text()) == l.reset()) reset = b;
  ASSERT_TRUE(reset);
  Click(*reset);
  ASSERT_TRUE(WaitUntil([&] { return Patch().dns.enhancedMode == DnsMode::fakeIp; }, 30000));
  EXPECT_EQ(Patch().dns, Dns{});
  EXPECT_EQ(Patch().mixedPort, 20001);
  EXPECT_TRUE(store_->read(overrideDnsProvider)) << "the override flag is not part of the record";
}

TEST(PaletteLayout, ColumnsFollowTheWidthWithThreeAtLeast) {
  EXPECT_EQ(PaletteLayoutFor(150).columns, 3);
  EXPECT_DOUBLE_EQ(PaletteLayoutFor(150).side, (150.0 - 32) / 3);
  EXPECT_EQ(PaletteLayoutFor(318).columns, 4);
  EXPECT_DOUBLE_EQ(PaletteLayoutFor(318).side, (318.0 - 48) / 4);
  EXPECT_EQ(PaletteLayoutFor(480).columns, 5);
}

TEST_F(SettingsPagesTest, TheThemePageWritesTheModeColourVariantPureBlackAndTextScale) {
  const auto& l = AppLocalizations::of();
  // A bound for each written setting to reach the store, generous for a busy machine; the
  // waits end as soon as it is there.
  constexpr int kStoreWrite = 15000;
  (void)widgets::showExtend(*page_, [this] { return ThemeSheet(*store_, widgets::SheetType::sideSheet); },
                            {.maxWidth = 350});
  Gtk::Widget* sheet = Top(1);
  ASSERT_TRUE(sheet);
  (void)pages::testing::Draw(*window_, "settings-theme");
  auto theme = [&] { return store_->read(themeSettingProvider); };
  std::vector<widgets::CommonCard*> cards;
  AllOf(*sheet, cards);
  auto card = [&](const std::string& name) -> widgets::CommonCard* {
    cards.clear();
    AllOf(*sheet, cards);
    for (auto* c : cards)
      if (widgets::AccessibleNameOf(*c) == name) return c;
    return nullptr;
  };
  ASSERT_TRUE(card(l.dark()));
  EXPECT_TRUE(card(l.auto_())->options().isSelected || theme().themeMode == ThemeMode::system);
  Click(*card(l.dark()));
  ASSERT_TRUE(WaitUntil([&] { return theme().themeMode == ThemeMode::dark; }, kStoreWrite));

  // A palette colour becomes the theme colour; the reset then shows, and puts the defaults back.
  ASSERT_TRUE(card("#ABD397"));
  Click(*card("#ABD397"));
  ASSERT_TRUE(WaitUntil([&] { return theme().primaryColor == std::optional<int64_t>(0xFFABD397); }, kStoreWrite));
  Gtk::Button* reset = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::vector<Gtk::Button*> buttons;
        AllOf(*sheet, buttons);
        reset = nullptr;
        for (auto* b : buttons)
          if (std::string(b->get_tooltip_text()) == l.reset()) reset = b;
        return reset != nullptr;
      },
      kStoreWrite));
  (void)pages::testing::Draw(*window_, "settings-theme-green");

  // The variant button lists the nine variants; Monochrome is stored.
  std::vector<Gtk::Button*> buttons;
  AllOf(*sheet, buttons);
  Gtk::Button* variant = nullptr;
  for (auto* b : buttons)
    if (std::string(b->get_label()) == "Content") variant = b;
  ASSERT_TRUE(variant);
  Click(*variant);
  Gtk::Widget* dialog = Top(2);
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(RowTitled(*dialog, "FruitSalad"));
  Click(*RowTitled(*dialog, "Monochrome"));
  ASSERT_TRUE(WaitUntil([&] { return theme().schemeVariant == SchemeVariant::monochrome; }, kStoreWrite));

  // Pure black and the text scale write their own fields only.
  Activate(*RowTitled(*sheet, l.pureBlackMode()));
  ASSERT_TRUE(WaitUntil([&] { return theme().pureBlack; }, kStoreWrite));
  Activate(*RowTitled(*sheet, l.textScale()));
  ASSERT_TRUE(WaitUntil([&] { return theme().textScale.enable; }, kStoreWrite));
  EXPECT_EQ(theme().textScale.scale, 1.0);
  EXPECT_EQ(theme().themeMode, ThemeMode::dark);

  // The text scale lays the sheet out anew: the reset is pressed where it is once that is done.
  ASSERT_TRUE(app::testing::ComesToRest(GTK_WIDGET(window_->gobj())));
  std::vector<Gtk::Button*> after;
  AllOf(*sheet, after);
  for (auto* b : after)
    if (std::string(b->get_tooltip_text()) == l.reset()) reset = b;
  Click(*reset);
  ASSERT_TRUE(WaitUntil(
      [&] { return theme().primaryColor == std::optional<int64_t>(ThemeProps::kDefaultPrimaryColor); }, kStoreWrite));
  EXPECT_EQ(theme().schemeVariant, SchemeVariant::content);
  EXPECT_TRUE(theme().pureBlack) << "the reset keeps pure black";
}

TEST_F(SettingsPagesTest, EachApplicationSwitchWritesOnlyItsOwnField) {
  const auto& l = AppLocalizations::of();
  (void)widgets::showExtend(*page_, [this] { return ApplicationSettingSheet(*store_, widgets::SheetType::sideSheet); },
                            {.maxWidth = 400});
  Gtk::Widget* sheet = Top(1);
  ASSERT_TRUE(sheet);
  (void)pages::testing::Draw(*window_, "settings-application");
  const std::vector<std::pair<std::string, bool>> fresh{{l.minimizeOnExit(), true},
                                                        {l.autoLaunch(), false},
                                                        {l.silentLaunch(), false},
                                                        {l.autoRun(), false},
                                                        {l.tabAnimation(), true},
                                                        {l.autoCloseConnections(), true},
                                                        {l.onlyStatisticsProxy(), false},
                                                        {l.autoCheckUpdate(), true},
                                                        {l.allowInsecureCertificate(), false}};
  for (const auto& [title, on] : fresh) {
    widgets::ListItem* row = RowTitled(*sheet, title);
    ASSERT_TRUE(row) << title;
    EXPECT_EQ(row->toggleSwitch()->get_active(), on) << title;
  }
  const AppSettingProps before = store_->read(appSettingProvider);
  Activate(*RowTitled(*sheet, l.silentLaunch()));
  ASSERT_TRUE(WaitUntil([&] { return store_->read(appSettingProvider).silentLaunch; }, 30000));
  EXPECT_EQ(store_->read(appSettingProvider), CopyWith(before, [](AppSettingProps& a) { a.silentLaunch = true; }));
}

// The add tile opens the palette dialog: a tone picked there is appended to the palette; a
// colour the palette holds is refused with a warning.
TEST_F(SettingsPagesTest, ThePaletteDialogAppendsAPickedColourOnce) {
  (void)widgets::showExtend(*page_, [this] { return ThemeSheet(*store_, widgets::SheetType::sideSheet); },
                            {.maxWidth = 350});
  Gtk::Widget* sheet = Top(1);
  ASSERT_TRUE(sheet);
  auto named = [&](Gtk::Widget& root, const std::string& name) -> Gtk::Button* {
    std::vector<Gtk::Button*> buttons;
    AllOf(root, buttons);
    for (auto* b : buttons)
      if (widgets::AccessibleNameOf(*b) == name || std::string(b->get_label()) == name) return b;
    return nullptr;
  };
  const std::vector<int64_t> before = store_->read(themeSettingProvider).primaryColors;
  Gtk::Button* add = named(*sheet, "Add");
  ASSERT_TRUE(add);
  Activate(*add);
  Gtk::Widget* dialog = Top(2);
  ASSERT_TRUE(dialog) << "the palette dialog opens";
  std::vector<widgets::Palette*> palettes;
  AllOf(*dialog, palettes);
  ASSERT_EQ(palettes.size(), 1u);
  Gtk::Widget* tile = palettes[0]->toneGrid().get_child_at_index(4);
  ASSERT_TRUE(tile);
  Click(*tile);
  ASSERT_TRUE(WaitUntil([&] { return palettes[0]->tone() == 40; }));
  const int64_t picked = static_cast<int64_t>(palettes[0]->color());
  Pump(100);
  (void)pages::testing::Draw(*window_, "settings-theme-palette");
  Click(*named(*dialog, "Confirm"));
  ASSERT_TRUE(WaitUntil([&] { return store_->read(themeSettingProvider).primaryColors.size() == before.size() + 1; }));
  EXPECT_EQ(store_->read(themeSettingProvider).primaryColors.back(), picked);
  EXPECT_NE(store_->read(themeSettingProvider).primaryColor, std::optional<int64_t>(picked))
      << "not the theme colour until tapped";

  // Confirmed untouched: the transparent black of the dialog's start, then refused the second time.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && named(*Top(1), "Add"); }));
    Activate(*named(*Top(1), "Add"));
    dialog = Top(2);
    ASSERT_TRUE(dialog);
    Click(*named(*dialog, "Confirm"));
    ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }));
  }
  const std::vector<int64_t> after = store_->read(themeSettingProvider).primaryColors;
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after.back(), 0);
}

}  // namespace
}  // namespace zelk::app::settings_pages
