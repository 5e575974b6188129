/*
 * Shows the language menu, the theme menu and the customer service button of the sign-in page. A
 * menu is filled anew from the current settings each time it opens, and a choice only writes to
 * the settings provider. The toolbar listens to those providers, and RefreshFaces then redraws the
 * buttons, so a change made elsewhere shows up the same way. The service button needs both an
 * opener, shared by all toolbars of the process, and a remote configuration text.
 */
#include "app/pages/login_toolbar.h"

#include <gtkmm/button.h>
#include <gtkmm/separator.h>

#include <array>
#include <utility>

#include "app/l10n/l10n.h"
#include "app/l10n/labels.h"
#include "app/l10n/locale.h"
#include "app/pages/page_style.h"
#include "app/pages/remote_switch.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/remote_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {
namespace {

using widgets::CssColor;

constexpr int kToolbarItemHeight = 48;
constexpr int kToolbarGap = 25;

// The scheme's colours are written into the text when this runs, so a finished string does not
// follow a later change of scheme. The rules for the narrow layout hang on the `mobile` class that
// setPc switches.
std::string ToolbarCss() {
  const auto& s = widgets::Scheme();
  return std::string(
      // A white frame at 20 % with a soft shadow, on the darkened panel.
      "menubutton.zk-auth-tool > button, button.zk-auth-tool, button.zk-auth-back { background: rgba(255,255,255,0.2); "
      "border-radius: 12px; "
      "box-shadow: 0 2px 4px rgba(0,0,0,0.1); color: white; min-height: 40px; min-width: 40px; padding: 0 8px; }\n"
      "label.zk-auth-tool-label { color: white; font-size: 12px; font-weight: bold; }\n"
      "popover.zk-auth-menu > contents { border-radius: 16px; padding: 4px 0; }\n"
      "button.zk-auth-item { border-radius: 0; padding: 0 16px; }\n"
      "button.zk-auth-item.current label { color: " +
      CssColor(s.primary) +
      "; font-weight: bold; }\n"
      "button.zk-auth-item.current image { color: " +
      CssColor(s.primary) +
      "; }\n"
      "box.zk-theme-dot { min-width: 10px; min-height: 10px; border-radius: 5px; border: 1px solid white; }\n"
      "box.zk-theme-dot.light { background: #FFC107; }\n"
      "box.zk-theme-dot.dark { background: #3F51B5; }\n"
      // On the band, whose colour always takes a light foreground: white at 22 %.
      "box.zk-auth-toolbar.mobile menubutton.zk-auth-tool > button, box.zk-auth-toolbar.mobile button.zk-auth-tool, "
      "button.zk-auth-back.mobile { background: rgba(255,255,255,0.22); }\n"
      "box.zk-auth-toolbar.mobile box.zk-theme-dot { border-color: " +
      CssColor(s.surface) +
      "; }\n"
      "switch.zk-pure-black:checked { background: " +
      CssColor(s.primary) + "; }\n");
}

}  // namespace

// Passes the function itself and not its result, so the text is built by InstallPageCss when it
// calls it.
void InstallAuthToolbarCss() { InstallPageCss("login-toolbar", ToolbarCss); }

namespace {

// One row of a menu: a leading icon (blank where none), the label, a trailing icon.
Gtk::Button* ToolbarMenuItem(const std::string& lead, const std::string& text, const std::string& trail, bool current) {
  // Managed, so the box it is appended to owns it and ClearMenu disposes of it by removing it.
  auto* item = Gtk::make_managed<Gtk::Button>();
  item->add_css_class("flat");
  item->add_css_class("zk-auth-item");
  if (current) item->add_css_class("current");
  item->set_size_request(-1, kToolbarItemHeight);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  if (!lead.empty()) icon->set_from_icon_name(lead);
  icon->set_pixel_size(18);
  // The size is requested even without an icon, so the labels of marked and unmarked rows start at
  // the same place.
  icon->set_size_request(18, 18);
  row->append(*icon);
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_hexpand(true);
  row->append(*label);
  auto* end = Gtk::make_managed<Gtk::Image>();
  if (!trail.empty()) end->set_from_icon_name(trail);
  end->set_pixel_size(18);
  row->append(*end);
  item->set_child(*row);
  widgets::SetAccessibleName(*item, text);
  return item;
}

// Takes the first child again after each removal, as the list changes under the loop. It runs when
// a menu opens and not in an item's click handler, which would destroy the button whose signal is
// still being handled.
void ClearMenu(Gtk::Box& box) {
  while (Gtk::Widget* child = box.get_first_child()) box.remove(*child);
}

// Shared set-up of both menus; the item box starts empty, as the fill methods supply the rows on
// opening.
void SetUpToolbarMenu(Gtk::MenuButton& button, Gtk::Popover& menu, Gtk::Box& items) {
  menu.add_css_class("zk-auth-menu");
  menu.set_has_arrow(false);
  menu.set_position(Gtk::PositionType::BOTTOM);
  menu.set_offset(0, 10);
  items.set_size_request(220, -1);
  menu.set_child(items);
  button.set_popover(menu);
  button.add_css_class("zk-auth-tool");
}

// One opener for the whole process, empty until set. It is allocated once and not deleted, so no
// destructor runs for it at exit.
std::function<void(Gtk::Widget&)>& CustomerServiceOpener() {
  static auto* open = new std::function<void(Gtk::Widget&)>();
  return *open;
}

}  // namespace

// Does not redraw existing toolbars: their service button takes notice at the next RefreshService,
// so the opener is best set before a toolbar is built.
void LoginToolbar::SetCustomerServiceOpener(std::function<void(Gtk::Widget& context)> open) {
  CustomerServiceOpener() = std::move(open);
}

LoginToolbar::LoginToolbar(ui::store::Container& container)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, kToolbarGap), container_(container) {
  InstallAuthToolbarCss();
  add_css_class("zk-auth-toolbar");
  set_halign(Gtk::Align::START);
  set_valign(Gtk::Align::START);
  set_margin(16);

  language_icon_.set_from_icon_name("preferences-desktop-locale-symbolic");
  language_label_.add_css_class("zk-auth-tool-label");
  language_face_.set_spacing(5);
  language_face_.append(language_icon_);
  language_face_.append(language_label_);
  language_.set_child(language_face_);
  SetUpToolbarMenu(language_, language_menu_, language_items_);
  // Filling on show keeps the mark and the language of the rows current without refreshing a
  // closed menu.
  language_menu_.signal_show().connect([this] { FillLanguageMenu(); });
  append(language_);

  theme_icon_.set_from_icon_name("preferences-color-symbolic");
  theme_face_.set_child(theme_icon_);
  theme_dot_.add_css_class("zk-theme-dot");
  theme_dot_.set_halign(Gtk::Align::END);
  theme_dot_.set_valign(Gtk::Align::END);
  // Lets clicks on the dot pass through to the theme button under it.
  theme_dot_.set_can_target(false);
  theme_face_.add_overlay(theme_dot_);
  theme_.set_child(theme_face_);
  SetUpToolbarMenu(theme_, theme_menu_, theme_items_);
  theme_menu_.signal_show().connect([this] { FillThemeMenu(); });
  append(theme_);

  service_.set_icon_name("audio-headset-symbolic");
  service_.add_css_class("zk-auth-tool");
  service_.signal_clicked().connect([this] {
    // Looked up at the click, so a replaced opener takes effect at once; an unset one does
    // nothing.
    if (const auto& open = CustomerServiceOpener()) open(*this);
  });
  append(service_);
  remote_sub_ = container_.listen(remoteConfigProvider, [this](auto*, const auto&) { RefreshService(); });

  setting_sub_ =
      container_.listen(appSettingProvider, [this](const AppSettingProps*, const AppSettingProps&) { RefreshFaces(); });
  theme_sub_ =
      container_.listen(themeSettingProvider, [this](const ThemeProps*, const ThemeProps&) { RefreshFaces(); });
  locale_sub_ = container_.listen(loadedLocaleProvider, [this](const std::optional<std::string>*,
                                                               const std::optional<std::string>&) { RefreshFaces(); });
  // Sets the first state by hand, also for the service button, so the faces do not wait for a
  // change.
  RefreshFaces();
}

// Visible when an opener is set and the remote text is not empty; a missing text counts as empty.
void LoginToolbar::RefreshService() {
  service_.set_tooltip_text(AppLocalizations::of().onlineCustomerService());
  service_.set_visible(CustomerServiceOpener() && !RemoteText(container_, "crisp").value_or("").empty());
}

void LoginToolbar::setPc(bool pc) {
  if (pc) {
    remove_css_class("mobile");
  } else {
    add_css_class("mobile");
  }
}

// Reads the settings afresh instead of taking them from the listener, so the settings, theme and
// language subscriptions can share it.
void LoginToolbar::RefreshFaces() {
  const auto& l = AppLocalizations::of();
  RefreshService();
  const std::optional<Locale> locale = getLocaleForString(container_.read(appSettingProvider).locale);
  // No stored locale, or one that does not parse, means the system language: the icon then stands
  // alone.
  language_label_.set_visible(locale.has_value());
  if (locale) language_label_.set_text(LocaleL10n::label(*locale));
  language_.set_tooltip_text(l.language());
  widgets::SetAccessibleName(language_, l.language());
  const ThemeMode mode = container_.read(themeSettingProvider).themeMode;
  theme_dot_.set_visible(mode != ThemeMode::system);
  // Both classes go first; otherwise a change from light to dark would leave the dot with the two
  // of them.
  theme_dot_.remove_css_class("light");
  theme_dot_.remove_css_class("dark");
  if (mode == ThemeMode::light) theme_dot_.add_css_class("light");
  if (mode == ThemeMode::dark) theme_dot_.add_css_class("dark");
  theme_.set_tooltip_text(l.themeMode());
  widgets::SetAccessibleName(theme_, l.themeMode());
}

void LoginToolbar::FillLanguageMenu() {
  const auto& l = AppLocalizations::of();
  const std::optional<Locale> locale = getLocaleForString(container_.read(appSettingProvider).locale);
  // Turned into the same spelling as the table's keys, because the current row is found by
  // comparing strings; no locale matches the "system" row.
  const std::string current = locale ? localeText(*locale) : "system";
  const std::array<std::pair<const char*, std::string>, 8> items = {{{"system", l.defaultText()},
                                                                     {"en", l.en()},
                                                                     {"ja", l.ja()},
                                                                     {"ko", l.ko()},
                                                                     {"ru", l.ru()},
                                                                     {"vi", l.vi()},
                                                                     {"zh_CN", l.zh_CN()},
                                                                     {"zh_TW", l.zh_TW()}}};
  ClearMenu(language_items_);
  for (const auto& [value, label] : items) {
    const bool on = current == value;
    Gtk::Button* item = ToolbarMenuItem(on ? "object-select-symbolic" : "", label, "", on);
    // The handler keeps its own copy of the key, as it runs long after the loop and the table are
    // gone.
    item->signal_clicked().connect([this, value = std::string(value)] {
      language_menu_.popdown();
      // "system" is a key of this menu alone and is stored as no locale, while "ja" is stored as
      // "ja".
      const std::optional<std::string> next = value == "system" ? std::nullopt : std::optional<std::string>(value);
      container_.notifier(appSettingProvider).update([&](const AppSettingProps& s) {
        return CopyWith(s, [&](AppSettingProps& a) { a.locale = next; });
      });
    });
    language_items_.append(*item);
  }
}

// Three exclusive modes, then the pure black switch, which is stored apart from the mode and can
// be combined with each of them.
void LoginToolbar::FillThemeMenu() {
  const auto& l = AppLocalizations::of();
  const ThemeProps theme = container_.read(themeSettingProvider);
  const std::array<std::tuple<ThemeMode, const char*, std::string>, 3> modes = {
      {{ThemeMode::system, "display-brightness-symbolic", l.auto_()},
       {ThemeMode::light, "weather-clear-symbolic", l.light()},
       {ThemeMode::dark, "weather-clear-night-symbolic", l.dark()}}};
  ClearMenu(theme_items_);
  for (const auto& [mode, icon, label] : modes) {
    const bool on = theme.themeMode == mode;
    // The leading place holds the mode's own icon, so the mark goes to the trailing side, unlike
    // in the language menu.
    Gtk::Button* item = ToolbarMenuItem(icon, label, on ? "object-select-symbolic" : "", on);
    item->signal_clicked().connect([this, mode = mode] {
      theme_menu_.popdown();
      container_.notifier(themeSettingProvider).update([&](const ThemeProps& t) {
        return CopyWith(t, [&](ThemeProps& next) { next.themeMode = mode; });
      });
    });
    theme_items_.append(*item);
  }
  theme_items_.append(*Gtk::make_managed<Gtk::Separator>());
  // Pure black: a row of its own, not an item; toggling it closes the menu.
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  row->set_margin_start(16);
  row->set_margin_end(16);
  row->set_size_request(-1, kToolbarItemHeight);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("night-light-symbolic");
  icon->set_pixel_size(18);
  if (theme.pureBlack) icon->add_css_class("accent");
  auto* label = Gtk::make_managed<Gtk::Label>(l.pureBlackMode());
  label->set_xalign(0);
  label->set_hexpand(true);
  auto* toggle = Gtk::make_managed<Gtk::Switch>();
  toggle->add_css_class("zk-pure-black");
  // Set before the handler below is connected; afterwards, filling the menu with the switch on
  // would count as a toggle, close the menu and write the setting.
  toggle->set_active(theme.pureBlack);
  toggle->set_valign(Gtk::Align::CENTER);
  widgets::SetAccessibleName(*toggle, l.pureBlackMode());
  // The raw pointer is good for as long as the handler can run, since the handler hangs on the
  // switch's own property.
  toggle->property_active().signal_changed().connect([this, toggle] {
    // Read into a value first, so the update does not depend on the widget once the menu closes.
    const bool on = toggle->get_active();
    theme_menu_.popdown();
    container_.notifier(themeSettingProvider).update([on](const ThemeProps& t) {
      return CopyWith(t, [on](ThemeProps& next) { next.pureBlack = on; });
    });
  });
  row->append(*icon);
  row->append(*label);
  row->append(*toggle);
  theme_items_.append(*row);
}

}  // namespace zelk::app::pages
