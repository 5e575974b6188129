// The sign-in page's toolbar over its darkened left panel: the settings a signed-out user can
// change. The language button shows the chosen language beside its icon and offers the seven
// languages and the system's; the theme button marks a fixed light or dark mode with a dot and
// offers the three modes and the pure black switch. Both write the setting only: the shell
// loads the language and the theme follows the setting. While the remote configuration names a
// customer-service chat ("crisp"), a headset button opens it. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/overlay.h>
#include <gtkmm/popover.h>
#include <gtkmm/switch.h>

#include <functional>

#include "app/store/store.h"

namespace zelk::app::pages {

// The style rules of the toolbar's controls, which the other pages' back button wears too.
void InstallAuthToolbarCss();

class LoginToolbar : public Gtk::Box {
 public:
  explicit LoginToolbar(ui::store::Container& container);
  // What the customer-service button opens over its context (the chat pages stand above this
  // package); installed once by the application. Without it the button stays hidden.
  static void SetCustomerServiceOpener(std::function<void(Gtk::Widget& context)> open);

  // What the tests press and read.
  Gtk::MenuButton& languageButton() { return language_; }
  Gtk::MenuButton& themeButton() { return theme_; }
  Gtk::Popover& languageMenu() { return language_menu_; }
  Gtk::Popover& themeMenu() { return theme_menu_; }
  std::string languageLabel() const { return language_label_.get_visible() ? language_label_.get_text() : ""; }
  Gtk::Widget& themeDot() { return theme_dot_; }
  Gtk::Button& customerServiceButton() { return service_; }
  // On the darkened panel of the wide layout, or on the coloured band of the narrow one.
  void setPc(bool pc);

 private:
  void RefreshFaces();
  void FillLanguageMenu();
  void FillThemeMenu();
  void RefreshService();

  ui::store::Container& container_;
  Gtk::MenuButton language_, theme_;
  Gtk::Box language_face_{Gtk::Orientation::HORIZONTAL};
  Gtk::Image language_icon_;
  Gtk::Label language_label_;
  Gtk::Overlay theme_face_;
  Gtk::Image theme_icon_;
  Gtk::Box theme_dot_;
  Gtk::Popover language_menu_, theme_menu_;
  Gtk::Box language_items_{Gtk::Orientation::VERTICAL}, theme_items_{Gtk::Orientation::VERTICAL};
  Gtk::Button service_;
  ui::store::Subscription setting_sub_, theme_sub_, locale_sub_, remote_sub_;
};

}  // namespace zelk::app::pages
