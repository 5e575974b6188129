#include "app/pages/settings/about_view.h"

#include <gtkmm/box.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/gesturelongpress.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/pages/settings/config_items.h"
#include "app/pages/settings/developer_gesture.h"
#include "app/providers/config_state.h"
#include "app/state/global_state.h"
#include "app/widgets/card/common_card.h"
#include "app/widgets/context/context.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;

AboutLinks& InstalledLinks() {
  static AboutLinks* links = new AboutLinks();  // outlives every page
  return *links;
}

// The gesture's clock is the input's own (the display server's milliseconds), not the moment a
// busy main loop gets to an event: taps queued behind a slow frame keep the gaps the hand made.
DeveloperGesture::Clock::time_point InputInstant(guint32 eventMs) {
  return DeveloperGesture::Clock::time_point(std::chrono::milliseconds(eventMs));
}

// How long a press must be held to be long: the desktop's long-press time, stretched by the
// gesture's factor.
std::chrono::milliseconds LongPressTime(GtkGesture* longPress) {
  int holdMs = 500;
  g_object_get(gtk_settings_get_default(), "gtk-long-press-time", &holdMs, nullptr);
  double factor = 1;
  g_object_get(longPress, "delay-factor", &factor, nullptr);
  return std::chrono::milliseconds(static_cast<int64_t>(holdMs * factor));
}

// "V" and the version, with the developer-mode gesture on it.
Gtk::Widget* VersionChip(Store& s) {
  auto* chip = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  chip->set_halign(Gtk::Align::CENTER);
  auto* mark = Gtk::make_managed<Gtk::Image>();
  mark->set_from_icon_name("emblem-ok-symbolic");
  chip->append(*mark);
  const auto& package = globalState().packageInfo();
  auto* version = Gtk::make_managed<Gtk::Label>("V" + (package ? package->version : std::string()));
  version->add_css_class("title-medium");
  chip->append(*version);
  auto gesture = std::make_shared<DeveloperGesture>();
  auto press = Gtk::GestureLongPress::create();
  GtkGesture* held = GTK_GESTURE(press->gobj());  // lives with the chip, as the handlers do
  press->signal_pressed().connect([gesture, held](double, double) {
    // Armed when the hold became long, in the input's time: the press's time and the hold.
    GdkEvent* down = gtk_gesture_get_last_event(held, gtk_gesture_get_last_updated_sequence(held));
    const guint32 at = down ? gdk_event_get_time(down) : GDK_CURRENT_TIME;
    gesture->longPress(InputInstant(at) + LongPressTime(held));
  });
  chip->add_controller(press);
  // The long press's timer runs on the main loop: a loop busy through the hold gets to the press
  // and its release together and cancels it. The release then tells the hold by the input's
  // own times.
  auto taps = Gtk::GestureClick::create();
  GtkEventController* tapped = GTK_EVENT_CONTROLLER(taps->gobj());
  auto pressedAt = std::make_shared<guint32>(0);
  taps->signal_pressed().connect(
      [tapped, pressedAt](int, double, double) { *pressedAt = gtk_event_controller_get_current_event_time(tapped); });
  taps->signal_released().connect([gesture, tapped, held, pressedAt, &s](int, double, double) {
    const guint32 releasedAt = gtk_event_controller_get_current_event_time(tapped);
    if (!gesture->release(InputInstant(*pressedAt), InputInstant(releasedAt), LongPressTime(held))) return;
    WriteState(s, appSettingProvider, [](AppSettingProps& a) { a.developerMode = true; });
    globalState().showNotifier(L::of().developerModeEnableTip());
  });
  chip->add_controller(taps);
  return chip;
}

ui::Task<void> CheckUpdate() {
  const AboutLinks links = InstalledLinks();
  if (!links.checkForUpdate || !links.showResult) co_return;
  std::optional<ui::Json> release = co_await links.checkForUpdate();
  co_await links.showResult(std::move(release));
}

Gtk::Widget* CheckUpdateCard() {
  const auto& l = L::of();
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("software-update-available-symbolic");
  icon->set_pixel_size(24);
  line->append(*icon);
  auto* title = Gtk::make_managed<Gtk::Label>(l.checkUpdate());
  title->add_css_class("title-small");
  title->set_hexpand(true);
  title->set_xalign(0);
  line->append(*title);
  auto* chevron = Gtk::make_managed<Gtk::Image>();
  chevron->set_from_icon_name("go-next-symbolic");
  line->append(*chevron);
  widgets::CommonCardOptions o;
  o.accessibleName = l.checkUpdate();
  o.padding = widgets::Insets::all(16);
  o.onPressed = [] { ui::Spawn(CheckUpdate()); };
  return Gtk::make_managed<widgets::CommonCard>(*line, o);
}

}  // namespace

void SetAboutLinks(AboutLinks links) { InstalledLinks() = std::move(links); }

Gtk::Widget* AboutView(Store& s) {
  const auto& l = L::of();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  column->set_margin_start(16);
  column->set_margin_end(16);
  column->set_margin_top(8);
  auto* header = Gtk::make_managed<FilledBox>(Gtk::Orientation::VERTICAL, 30, widgets::Scheme().primaryContainer);
  header->set_size_request(-1, 200);
  header->set_vexpand(false);  // the children's share of the 200 must not stretch the card down the page
  auto* chip = VersionChip(s);
  chip->set_margin_top(24);
  chip->set_vexpand(true);
  chip->set_valign(Gtk::Align::END);
  header->append(*chip);
  auto* desc = Gtk::make_managed<Gtk::Label>(l.desc());
  desc->set_wrap(true);
  desc->set_justify(Gtk::Justification::CENTER);
  desc->set_max_width_chars(30);
  desc->set_vexpand(true);
  desc->set_valign(Gtk::Align::START);
  widgets::ApplyInsets(*desc, {24, 0, 24, 24});
  header->append(*desc);
  column->append(*header);
  column->append(*CheckUpdateCard());
  return ScrolledList(*column);
}

Gtk::Widget* AboutSheet(Store& s, widgets::SheetType type) {
  const auto& l = L::of();
  return widgets::AdaptiveSheetScaffold(*AboutView(s), l.about(), {}, type, l.close(), l.back());
}

}  // namespace zelk::app::settings_pages
