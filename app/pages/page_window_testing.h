// The pages' window tests: a real window on the virtual display over the tests' own panel,
// pressed and typed at through the X server (XTest), as a user does.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popover.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/l10n/l10n.h"
#include "app/l10n/locale.h"
#include "app/pages/page_picture_testing.h"
#include "app/pages/page_router.h"
#include "app/panel/panel_account.h"
#include "app/panel/panel_fixture.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/remote_state.h"
#include "app/widgets/colour/colour.h"
#include "app/widgets/context/context.h"
#include "app/widgets/testing/frame_testing.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/x_delivery_testing.h"

#include "app/widgets/testing/xlib.h"

namespace zelk::app::pages::testing {

using app::testing::Pump;
using app::testing::WaitUntil;

inline std::array<int, 3> Rgb(const colour::Color& c) {
  return {static_cast<int>(std::lround(c.r * 255)), static_cast<int>(std::lround(c.g * 255)),
          static_cast<int>(std::lround(c.b * 255))};
}

inline bool Near(std::array<int, 3> a, std::array<int, 3> b, int by = 6) {
  return std::abs(a[0] - b[0]) <= by && std::abs(a[1] - b[1]) <= by && std::abs(a[2] - b[2]) <= by;
}

class PageWindowTest : public app::testing::PanelClientTest {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    app::testing::PanelClientTest::SetUp();
    AppLocalizations::load("en");  // as the shell has it before a page is built
    account_ = std::make_unique<PanelAccount>(*api_, *config_, *secure_, *prefs_);
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(680, 548);
    store_.notifier(viewSizeProvider).setValue({680, 548});  // as the window publishes its size
  }
  void TearDown() override {
    window_->destroy();
    page_.reset();
    window_.reset();
    Pump(50);
    account_.reset();
    AppLocalizations::load("en");
    app::testing::PanelClientTest::TearDown();
  }
  void Show(Gtk::Widget& content) {
    window_->set_child(content);
    window_->present();
    ASSERT_TRUE(WaitUntil([&] { return content.get_width() == 680 && content.get_height() > 0; }));
    Pump(100);
  }
  // A press and release of the first button at a point of the window, through the X server.
  void PressAt(int x, int y) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Window child = 0;
    int rootX = 0, rootY = 0;
    auto xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window_->gobj())));
    XTranslateCoordinates(display, xid, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
    Click(display, rootX, rootY);
  }
  // One key, with another held while it goes down and up (none by default).
  // It returns once the window has handled the keys' releases, so the next key is sent only
  // after this one was read.
  static void Key(KeySym key, KeySym held = NoSymbol) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    std::vector<KeyCode> keys;
    if (held != NoSymbol) keys.push_back(XKeysymToKeycode(display, held));
    keys.push_back(XKeysymToKeycode(display, key));
    const unsigned before = app::testing::XDelivery::Get().keyReleases();
    for (KeyCode k : keys) XTestFakeKeyEvent(display, k, true, 0);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) XTestFakeKeyEvent(display, *k, false, 0);
    XSync(display, false);
    EXPECT_TRUE(app::testing::KeyReleasesHandled(before, static_cast<unsigned>(keys.size())))
        << "the window read the key " << XKeysymToString(key);
  }
  // The text typed key by key, Shift held where a character needs it.
  void Type(const std::string& text) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    for (char c : text) {
      const KeySym sym = c == '@'   ? XK_at
                         : c == '.' ? XK_period
                         : c == '-' ? XK_minus
                         : c == '_' ? XK_underscore
                         : c == ' ' ? XK_space
                                    : static_cast<KeySym>(c);
      const bool shifted = XkbKeycodeToKeysym(display, XKeysymToKeycode(display, sym), 0, 0) != sym;
      Key(sym, shifted ? XK_Shift_L : NoSymbol);
    }
    Pump(150);
  }
  // A key pressed with a modifier held (Control+V).
  void Chord(KeySym modifier, KeySym key) {
    Key(key, modifier);
    Pump(150);
  }
  void Press(KeySym key) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, 100, 100, 0);
    Key(key);
    Pump(100);
  }

  // A press in the middle of a widget, in its own window or pop-up, through the X server.
  void PressOn(Gtk::Widget& widget) {
    int rootX = 0, rootY = 0;
    ScreenCentreOf(widget, rootX, rootY);
    if (HasFatalFailure()) return;
    Click(gdk_x11_display_get_xdisplay(gdk_display_get_default()), rootX, rootY);
  }
  // The first button goes down in the middle of the widget and is held, as a hand holds it,
  // until ButtonUp; it returns once the widget has taken the press.
  void ButtonDownOn(Gtk::Widget& widget) {
    int rootX = 0, rootY = 0;
    ScreenCentreOf(widget, rootX, rootY);
    if (HasFatalFailure()) return;
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, rootX, rootY, 0);
    XSync(display, false);
    XTestFakeButtonEvent(display, 1, true, 0);
    XSync(display, false);
    EXPECT_TRUE(WaitUntil([&] { return (widget.get_state_flags() & Gtk::StateFlags::ACTIVE) == Gtk::StateFlags::ACTIVE; }))
        << "the widget took the press";
  }
  // The held button goes up where the pointer is; it returns once the window has handled the
  // release and the main loop has turned on.
  static void ButtonUp() {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const unsigned before = app::testing::XDelivery::Get().buttonReleases();
    XTestFakeButtonEvent(display, 1, false, 0);
    XSync(display, false);
    EXPECT_TRUE(app::testing::ButtonReleasesHandled(before, 1)) << "the window read the release";
    Pump(150);
  }
  // The middle of a widget on the screen, once a frame has laid it out.
  void ScreenCentreOf(Gtk::Widget& widget, int& rootX, int& rootY) {
    // A widget of a list just rebuilt has its place only after the next frame's layout, which
    // a loaded machine gives late: press where it is drawn, not at its unallocated corner.
    ASSERT_TRUE(WaitUntil([&] { return widget.get_mapped(); }, 10000)) << "the widget is shown";
    ASSERT_TRUE(app::testing::PassesALayout(widget.gobj())) << "a frame lays the widget out";
    ASSERT_TRUE(widget.get_width() > 0 && widget.get_height() > 0) << "the widget has a size";
    GtkNative* native = gtk_widget_get_native(widget.gobj());
    graphene_rect_t r;
    ASSERT_TRUE(gtk_widget_compute_bounds(widget.gobj(), GTK_WIDGET(native), &r));
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(native, &sx, &sy);
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Window child = 0;
    XTranslateCoordinates(display, gdk_x11_surface_get_xid(gtk_native_get_surface(native)), DefaultRootWindow(display),
                          static_cast<int>(sx + r.origin.x + r.size.width / 2),
                          static_cast<int>(sy + r.origin.y + r.size.height / 2), &rootX, &rootY, &child);
  }
  // A press and release of the first button at a point of the screen; it returns once the
  // window has handled the release (and with it the click), and the main loop has turned on.
  static void Click(Display* display, int rootX, int rootY) {
    const unsigned before = app::testing::XDelivery::Get().buttonReleases();
    XTestFakeMotionEvent(display, -1, rootX, rootY, 0);
    XTestFakeButtonEvent(display, 1, true, 0);
    XTestFakeButtonEvent(display, 1, false, 0);
    XSync(display, false);
    EXPECT_TRUE(app::testing::ButtonReleasesHandled(before, 1)) << "the window read the click";
    Pump(150);
  }
  // The button of a menu that shows the text.
  static Gtk::Widget* ItemShowing(Gtk::Widget& menu, const std::string& text) {
    for (Gtk::Widget* c = menu.get_first_child(); c; c = c->get_next_sibling()) {
      if (GTK_IS_BUTTON(c->gobj()) || GTK_IS_SWITCH(c->gobj())) {
        if (widgets::AccessibleNameOf(*c) == text) return c;
      }
      if (Gtk::Widget* found = ItemShowing(*c, text)) return found;
    }
    return nullptr;
  }
  Gtk::Widget& Open(Gtk::MenuButton& button, Gtk::Popover& menu) {
    PressOn(button);
    EXPECT_TRUE(WaitUntil([&] { return menu.get_mapped() && menu.get_width() > 0; })) << "the menu opens";
    Pump(100);
    return menu;
  }

  // The keyboard's place is the widget or inside it (an entry's text).
  bool Focused(Gtk::Widget& w) {
    Gtk::Widget* focus = window_->get_focus();
    return focus && (focus == &w || focus->is_ancestor(w));
  }

  // As the shell does on a language setting: the catalogue loads, then the loaded locale is
  // published.
  void LoadLanguage(const std::optional<std::string>& setting) {
    AppLocalizations::load(localeForSetting(setting, "en_US.UTF-8"));
    store_.notifier(loadedLocaleProvider).setValue(setting.value_or("en"));
  }

  ui::store::Container store_;
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<PanelAccount> account_;  // the pages' account: it outlives them
  std::unique_ptr<Page> page_;
};

}  // namespace zelk::app::pages::testing
