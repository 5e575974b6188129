/*
 * Builds the round button with its aura and the message below it, and keeps them in step with the
 * application's state. The constructor styles and nests the widgets, then listens to six
 * providers; a change in one of them leads to Refresh, which reads the whole state again and sets
 * the look, the label, the sensitivity and the aura from it. Refresh calls FitFace when the
 * label's text changes, so that a long translation still fits in the disk. A click hands the last
 * refreshed running state to the callback and changes nothing here itself.
 */
#include "app/pages/connect_button.h"

#include <algorithm>

#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/providers/app_state.h"
#include "app/providers/dashboard_state.h"
#include "app/widgets/colour/colour.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {
namespace {

constexpr int kDiameter = 156;  // the wide layout's
// 32 px of room on each side of the disk for the aura, 220 in all.
constexpr int kSquare = kDiameter + 64;
// Whole-number division: 46.
constexpr int kIconSize = kDiameter * 3 / 10;
constexpr double kLabelFontPx = 14;
constexpr int kLabelGap = 5;  // between the icon and the label
// The face stays this far inside the disk's box: across, and up and down.
constexpr int kPadAcross = 12, kPadUpDown = 8;

// The aura's part of the palette: the accent and the strength of the glow and the ripples.
AuraLook AuraOf(const colour::ColorScheme& s, bool ready, bool running, bool active) {
  AuraLook look;
  // The outer radius, 110, reaches the edge of the square; the inner one, 92, lies 14 px outside
  // the disk.
  look.outerRadius = kSquare / 2.0;
  look.innerRadius = (kDiameter + 28) / 2.0;
  look.ripples = running && ready;
  look.active = ready && active;
  // The glow and ripple strengths stay 0 and the look is inactive, so a button that isn't ready
  // has no visible aura.
  if (!ready) {
    look.accent = s.outline;
    return look;
  }
  const bool dark = s.dark;
  look.accent = running ? s.tertiary : s.primary;
  look.glowBase = running ? (dark ? 0.24 : 0.14) : (dark ? 0.20 : 0.10);
  look.glowPulse = running ? (dark ? 0.08 : 0.05) : (dark ? 0.07 : 0.04);
  look.rippleStrength = running ? (dark ? 0.48 : 0.34) : (dark ? 0.38 : 0.28);
  return look;
}

}  // namespace

ConnectButton::ConnectButton(ui::store::Container& container, std::function<void(bool)> onTap)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container), on_tap_(std::move(onTap)) {
  const auto& s = widgets::Scheme();
  using widgets::CssColor;
  const colour::Color tertiary = s.tertiary;
  const colour::Color p = colour::Lerp(s.primary, s.primaryContainer, 0.38);
  const colour::Color m = colour::Lerp(tertiary, s.primaryContainer, 0.45);
  const std::string d = std::to_string(kDiameter) + "px";
  // The colours depend on the classes stopped, running and blocked, of which Refresh keeps exactly
  // one on the disk.
  InstallPageCss(
      "connect-button",
      "button.zk-connect { border-radius: 9999px; min-width: " + d + "; min-height: " + d +
          "; padding: 0; }\n"
          "button.zk-connect.stopped { background: linear-gradient(135deg, " +
          CssColor(s.primary) + ", " + CssColor(p) + "); border: 1.5px solid " + CssColor(s.primary.withAlpha(0.22)) +
          "; }\n"
          "button.zk-connect.running { background: linear-gradient(135deg, " +
          CssColor(tertiary) + ", " + CssColor(m) + "); border: 1.5px solid " + CssColor(tertiary.withAlpha(0.35)) +
          "; }\n"
          "button.zk-connect.blocked { background: linear-gradient(135deg, " +
          CssColor(s.surfaceContainerHigh) + ", " + CssColor(s.surfaceContainerHighest) + "); border: 1px solid " +
          CssColor(s.outlineVariant.withAlpha(0.35)) +
          "; }\n"
          "button.zk-connect label, button.zk-connect image { color: white; font-weight: 600; font-size: " +
          std::to_string(static_cast<int>(kLabelFontPx)) +
          "px; }\n"
          "button.zk-connect.blocked label, button.zk-connect.blocked image { color: " +
          CssColor(s.onSurfaceVariant.withAlpha(0.5)) +
          "; }\n"
          "label.zk-connect-blocked { color: " +
          CssColor(s.error) + "; }\n");
  set_spacing(16);
  set_halign(Gtk::Align::CENTER);
  disk_.add_css_class("zk-connect");
  disk_.set_halign(Gtk::Align::CENTER);
  disk_.set_valign(Gtk::Align::CENTER);
  icon_.set_pixel_size(kIconSize);
  face_.set_spacing(kLabelGap);
  face_.set_valign(Gtk::Align::CENTER);
  face_.append(icon_);
  label_.set_halign(Gtk::Align::CENTER);
  label_.set_ellipsize(Pango::EllipsizeMode::END);
  face_.append(label_);
  // The font's family is the theme's once the label is realised.
  label_.signal_realize().connect([this] { FitFace(); });
  disk_.set_child(face_);
  // Passes the state the user saw when pressing, so the receiver can tell a start from a stop.
  disk_.signal_clicked().connect([this] {
    if (on_tap_) on_tap_(running_);
  });
  blocked_.add_css_class("zk-connect-blocked");
  blocked_.set_wrap(true);
  blocked_.set_lines(2);
  blocked_.set_ellipsize(Pango::EllipsizeMode::END);
  blocked_.set_justify(Gtk::Justification::CENTER);
  blocked_.set_margin_start(32);
  blocked_.set_margin_end(32);
  aura_.setSide(kSquare);
  // The overlay takes its size from its main child, the aura with its fixed side; the disk is laid
  // over it and centred.
  square_.set_child(aura_);
  square_.add_overlay(disk_);
  square_.set_halign(Gtk::Align::CENTER);
  append(square_);
  append(blocked_);
  // The providers hold values of different types, so the listener is generic and ignores what it
  // is given: Refresh depends on several of them at once.
  auto refresh = [this](auto*, const auto&) { Refresh(); };
  subscriptions_.push_back(container_.listen(initProvider, refresh));
  subscriptions_.push_back(container_.listen(runTimeProvider, refresh));
  subscriptions_.push_back(container_.listen(coreStatusProvider, refresh));
  subscriptions_.push_back(container_.listen(dashboardCanConnectProvider, refresh));
  subscriptions_.push_back(container_.listen(dashboardConnectBlockedMessageProvider, refresh));
  subscriptions_.push_back(container_.listen(dashboardUiActiveProvider, refresh));
  Refresh();
}

// Ready decides the look, tappable whether a press is taken. An initialised core that can connect
// but whose link isn't up keeps its normal colours, slightly faded, and can't be pressed.
void ConnectButton::Refresh() {
  const auto& l = AppLocalizations::of();
  const bool init = container_.read(initProvider);
  const bool canConnect = container_.read(dashboardCanConnectProvider);
  const bool ready = init && canConnect;
  const bool tappable = ready && container_.read(coreStatusProvider) == CoreStatus::connected;
  running_ = container_.read(runTimeProvider).has_value();
  for (const char* c : {"stopped", "running", "blocked"}) disk_.remove_css_class(c);
  // Blocked goes first: a button that isn't ready looks blocked even while a run time is present.
  disk_.add_css_class(!ready ? "blocked" : running_ ? "running" : "stopped");
  // Four cases: 1.0 when it can be pressed, 0.78 when ready but the core isn't connected, 0.62
  // when connecting is possible but the core isn't initialised, 0.75 when connecting is blocked.
  disk_.set_opacity(ready ? (tappable ? 1.0 : 0.78) : (canConnect ? 0.62 : 0.75));
  disk_.set_sensitive(tappable);
  aura_.setLook(AuraOf(widgets::Scheme(), ready, running_, container_.read(dashboardUiActiveProvider)));
  icon_.set_from_icon_name(running_ ? "weather-storm-symbolic" : "go-up-symbolic");
  const std::string text = running_ ? l.disconnecting() : l.openConnect();
  // Refreshed every second while running (the run time): the face is measured again only
  // when its text changes.
  if (const std::string shown = ready ? text : ""; label_.get_text().raw() != shown) {
    label_.set_text(shown);
    FitFace();
  }
  label_.set_visible(ready);
  // Set even while the label is hidden, so that a screen reader still has a name for the disk.
  widgets::SetAccessibleName(disk_, text);
  const auto blocked = container_.read(dashboardConnectBlockedMessageProvider);
  // Depends on connecting alone: a core still initialising shows no reason. A missing or empty
  // message falls back to the general text.
  blocked_.set_visible(!canConnect);
  blocked_.set_text(blocked && !blocked->empty() ? *blocked : l.noPlan());
}

// The room is 156 - 24 = 132 px across and 156 - 16 = 140 up and down. A label 200 px wide gives a
// scale of 0.66: the text is set at about 9.2 px and the icon at 30. A face that fits keeps scale
// 1, as it is never enlarged.
void ConnectButton::FitFace() {
  double scale = 1;
  if (!label_.get_text().empty()) {  // empty while the button is not ready
    // The label's text as its style draws it (weight and size set above), in the theme's family.
    Pango::FontDescription font = label_.get_pango_context()->get_font_description();
    font.set_weight(Pango::Weight::SEMIBOLD);
    font.set_absolute_size(kLabelFontPx * PANGO_SCALE);
    // A layout of its own, free of the attributes set below: measuring the label as already scaled
    // would make a second fit start from the smaller size.
    auto layout = label_.create_pango_layout(label_.get_text());
    layout->set_font_description(font);
    int width = 0, height = 0;
    layout->get_pixel_size(width, height);
    // Icon and text are stacked, so the wider one counts across and their heights add up with the
    // gap.
    const double across = std::max(kIconSize, width), upDown = kIconSize + kLabelGap + height;
    scale = std::min({1.0, (kDiameter - 2.0 * kPadAcross) / across, (kDiameter - 2.0 * kPadUpDown) / upDown});
  }
  Pango::AttrList attributes;
  if (scale < 1) {
    // Rounded down, so that the text drawn is never wider than the room measured for it.
    auto size = Pango::Attribute::create_attr_size_absolute(static_cast<int>(kLabelFontPx * scale * PANGO_SCALE));
    attributes.insert(size);
  }
  // At full size the list is empty, which also removes the scaling left by an earlier, longer
  // text.
  label_.set_attributes(attributes);
  icon_.set_pixel_size(static_cast<int>(kIconSize * scale));
}

}  // namespace zelk::app::pages
