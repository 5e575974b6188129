/*
 * A two-segment switch for the outbound mode with a highlight that slides under the chosen
 * segment. A click only asks the setup action to change the mode; the look follows when the stored
 * config reports a new one, so changes made elsewhere move the highlight too. Follow marks the
 * buttons and sets a target, OnTick moves at_ towards it frame by frame, and the overlay's
 * position handler turns at_ into pixels.
 */
#include "app/pages/dashboard/mode_switch.h"

#include <algorithm>
#include <cmath>

#include <gdkmm/frameclock.h>

#include "app/actions/setup/setup_action.h"
#include "app/l10n/labels.h"
#include "app/pages/page_style.h"
#include "app/providers/config_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::dashboard {
namespace {

// In microseconds, the unit of the frame clock's time, so a slide takes 0.24 seconds.
constexpr double kSlideUs = 240'000;

Mode ModeOf(ui::store::Container& c) { return c.read(patchVortaConfigProvider).mode; }

}  // namespace

ModeSwitch::ModeSwitch(ui::store::Container& container) : container_(container) {
  const auto& s = widgets::Scheme();
  using widgets::CssColor;
  pages::InstallPageCss("mode-switch",
                        ".zk-mode { border-radius: 12px; border: 1px solid " +
                            CssColor(s.outlineVariant.withAlpha(s.dark ? 0.35 : 0.5)) +
                            "; background: " + CssColor(s.surfaceContainerHighest.withAlpha(s.dark ? 0.5 : 0.6)) +
                            "; padding: 3px; }\n"
                            ".zk-mode button { border-radius: 9px; background: none; border: none; box-shadow: none; "
                            "min-height: 28px; padding: 0 4px; }\n"
                            ".zk-mode button label { font-weight: 600; font-size: 13px; color: " +
                            CssColor(s.onSurfaceVariant.withAlpha(0.62)) +
                            "; }\n"
                            ".zk-mode button image { color: " +
                            CssColor(s.onSurfaceVariant.withAlpha(0.62)) +
                            "; }\n"
                            ".zk-mode button.selected label, .zk-mode button.selected image { color: " +
                            CssColor(s.primary) +
                            "; }\n"
                            ".zk-mode-highlight { border-radius: 9px; background: " +
                            CssColor(s.primary.withAlpha(s.dark ? 0.18 : 0.12)) + "; }\n");
  add_css_class("zk-mode");
  set_size_request(-1, 36);
  // Equal segments are what lets the position handler take half the row as the highlight's width.
  row_.set_homogeneous(true);
  Segment(rule_, "starred-symbolic", Mode::rule);
  Segment(global_, "network-workgroup-symbolic", Mode::global);
  set_child(row_);
  highlight_.add_css_class("zk-mode-highlight");
  // The highlight lies above the buttons in the overlay, so it has to let clicks through to them.
  highlight_.set_can_target(false);
  add_overlay(highlight_);
  // The highlight takes half the strip at its slide position.
  signal_get_child_position().connect(
      [this](Gtk::Widget* child, Gdk::Rectangle& at) {
        // Returning false leaves other overlay children to the default placement. The handler is
        // connected to run before that default, so its rectangle wins.
        if (child != &highlight_) return false;
        const int w = row_.get_width() / 2, h = row_.get_height();
        // With a row 200 wide, w is 100: at_ 0 puts the highlight at x 0, 0.5 at 50 and 1 at 100.
        at = Gdk::Rectangle(static_cast<int>(std::lround(at_ * w)), 0, w, h);
        return true;
      },
      false);
  mode_ = container_.listen(patchVortaConfigProvider,
                            [this](const PatchVortaConfig* previous, const PatchVortaConfig& next) {
                              // The provider carries the whole config, so changes to its other
                              // fields are filtered out here.
                              if (!previous || previous->mode != next.mode) Follow(next.mode);
                            });
  // Setting all three positions first makes Follow find its target already reached, so the switch
  // appears in place without a slide while the buttons still get their selected state.
  at_ = from_ = to_ = ModeOf(container_) == Mode::rule ? 0 : 1;
  Follow(ModeOf(container_));
}

ModeSwitch::~ModeSwitch() {
  // A running tick callback is bound to this object, so it must not outlive it; zero means none is
  // running.
  if (tick_) remove_tick_callback(tick_);
}

// Segments are appended in call order, so rule must come first to sit under position 0 and global
// second under position 1.
void ModeSwitch::Segment(Gtk::Button& button, const char* icon, Mode mode) {
  auto* face = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 5);
  face->set_halign(Gtk::Align::CENTER);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon);
  image->set_pixel_size(16);
  auto* label = Gtk::make_managed<Gtk::Label>(ModeL10n::label(mode));
  label->set_ellipsize(Pango::EllipsizeMode::END);
  face->append(*image);
  face->append(*label);
  button.set_child(*face);
  button.set_focus_on_click(false);
  widgets::SetAccessibleName(button, ModeL10n::label(mode));
  button.signal_clicked().connect([this, mode] { Apply(mode); });
  row_.append(button);
}

void ModeSwitch::Apply(Mode mode) {
  if (ModeOf(container_) == mode) return;
  container_.notifier(setupActionProvider).changeMode(mode);
}

void ModeSwitch::Follow(Mode mode) {
  for (auto [button, own] : {std::pair{&rule_, Mode::rule}, std::pair{&global_, Mode::global}}) {
    if (mode == own) {
      button->add_css_class("selected");
    } else {
      button->remove_css_class("selected");
    }
    gtk_accessible_update_state(GTK_ACCESSIBLE(button->gobj()), GTK_ACCESSIBLE_STATE_PRESSED,
                                mode == own ? GTK_ACCESSIBLE_TRISTATE_TRUE : GTK_ACCESSIBLE_TRISTATE_FALSE, -1);
  }
  const double target = mode == Mode::rule ? 0 : 1;
  // Compared with the target, not the present position, so a repeated call during a slide does not
  // restart it.
  if (target == to_) return;
  // A slide begins wherever the highlight is now. Turned back at 0.6 on the way to 1, it runs from
  // 0.6 to 0 without a jump.
  from_ = at_;
  to_ = target;
  // Negative means not started: the next tick stamps its own frame time. A callback that is
  // already running is thereby reused for the new slide.
  start_us_ = -1;
  // An unmapped switch has nothing to animate, so the highlight goes straight to its target.
  if (!get_mapped()) {
    at_ = to_;
    queue_allocate();
    return;
  }
  if (!tick_) tick_ = add_tick_callback(sigc::mem_fun(*this, &ModeSwitch::OnTick));
}

bool ModeSwitch::OnTick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  const int64_t now = clock->get_frame_time();
  if (start_us_ < 0) start_us_ = now;
  const double t = std::clamp(static_cast<double>(now - start_us_) / kSlideUs, 0.0, 1.0);
  // Halfway through, t is 0.5 and eased is 1 - 0.125 = 0.875, so most of the way is covered early
  // and the end is slow.
  const double eased = 1 - std::pow(1 - t, 3);  // ease-out cubic
  at_ = from_ + (to_ - from_) * eased;
  // Only the placement changes, so a new allocation is enough to have the position handler asked
  // again.
  queue_allocate();
  if (t < 1) return true;
  // Returning false removes the callback, so its id is cleared first; otherwise Follow would start
  // no further slide and the destructor would remove an id that is gone.
  tick_ = 0;
  return false;
}

}  // namespace zelk::app::dashboard
