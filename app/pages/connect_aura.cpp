/*
 * Computes the rings, arcs and glow of one animation moment and paints them with cairo. AuraAt
 * turns a look and a value from 0 to 1 into a frame without touching the widget, so it can be
 * checked on its own. In the widget, setLook stores the look and lets Sync start, retime or stop
 * the frame-clock callback; Tick then advances the value and asks for a redraw, and the snapshot
 * paints the frame for that value. An inactive look is drawn at value 0 and has no callback
 * running.
 */
#include "app/pages/connect_aura.h"

#include <gdkmm/frameclock.h>
#include <gtk/gtk.h>

#include <cmath>
#include <numbers>

namespace zelk::app::pages {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kFaintest = 0.02;
constexpr double kFaintestGlow = 0.008;

void SetSource(cairo_t* cr, const colour::Color& c, double opacity) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, opacity);
}

}  // namespace

void AddRipples(std::vector<AuraRing>& rings, double largest, double startFraction, double strength, double phase,
                double width) {
  // The two ripples sit half a cycle apart: a phase of 0.75 gives p = 0.75 and, wrapped round from
  // 1.25, p = 0.25. The sine is 0 at both ends of the cycle, so a ripple has faded out before it
  // jumps back to its starting radius.
  for (int j = 0; j < 2; ++j) {
    const double p = std::fmod(j / 2.0 + phase, 1.0);
    const double s = std::sin(kPi * p);
    if (s < kFaintest) continue;
    const double opacity = s * strength;
    if (opacity < kFaintest) continue;
    const double from = startFraction * largest;
    rings.push_back({from + p * (largest - from), width, opacity});
  }
}

AuraFrame AuraAt(const AuraLook& look, double t) {
  AuraFrame frame;
  // The breath runs from 0 to 1 and is 0.5 at t = 0. An inactive look has none, which leaves the
  // glow at its base whatever t is.
  const double breath = look.active ? std::sin(2 * kPi * t) * 0.5 + 0.5 : 0;
  const double glow = look.glowBase + breath * look.glowPulse;
  if (glow > kFaintestGlow) frame.glowOpacity = glow;
  if (!look.active) return frame;
  if (!look.ripples) {
    frame.rings.push_back({0.88 * look.innerRadius, 1.8, breath * 0.12 + 0.12});
    return frame;
  }
  const double phase = std::fmod(1.15 * t, 1.0);
  AddRipples(frame.rings, 0.95 * look.outerRadius, 0.6, 0.8 * look.rippleStrength, phase, 1.6);
  AddRipples(frame.rings, 0.93 * look.innerRadius, 0.52, look.rippleStrength, phase, 2.2);
  // The arcs start a third of a turn apart, span about 33 degrees and go round once per animation
  // cycle, so the step from t = 1 back to 0 doesn't show. The middle one is fainter.
  for (int i = 0; i < 3; ++i) {
    frame.arcs.push_back(
        {0.9 * look.innerRadius, i * 2 * kPi / 3 + 2 * kPi * t, 2 * kPi / 11, 2.2, i == 1 ? 0.22 : 0.36});
  }
  return frame;
}

ConnectAura::ConnectAura() : Glib::ObjectBase("ZelkConnectAura") {
  set_can_target(false);
  set_focusable(false);
}

ConnectAura::~ConnectAura() {
  // The callback is bound to this object and must not run after it.
  if (tick_) remove_tick_callback(tick_);
}

void ConnectAura::setSide(int side) {
  if (side == side_) return;
  side_ = side;
  queue_resize();
}

void ConnectAura::setLook(const AuraLook& look) {
  // The button sets its look on every refresh; an unchanged one costs no redraw.
  if (look == look_) return;
  look_ = look;
  Sync();
  queue_draw();
}

// Active: runs on, repeating, at the period of the look (a new period keeps the value where it
// is); inactive: stopped at 0.
void ConnectAura::Sync() {
  if (!look_.active) {
    if (tick_) remove_tick_callback(tick_);
    tick_ = 0;
    value_ = 0;
    return;
  }
  const double period = look_.ripples ? 2.4 : 3.0;
  // Continues from the present value at the new speed. The time is left at -1 for the next Tick to
  // fill in from the frame clock. Stopped at 0.5 of a 3 s cycle, the rest takes 1.2 s at 2.4 s.
  if (period != period_) {
    from_value_ = value_;
    from_time_ = -1;
    period_ = period;
  }
  // A restart needs a new start time even when the period is the same, or the time spent stopped
  // would count as animation.
  if (!tick_) {
    from_value_ = value_;
    from_time_ = -1;
    tick_ = add_tick_callback(sigc::mem_fun(*this, &ConnectAura::Tick));
  }
}

bool ConnectAura::Tick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  const gint64 now = clock->get_frame_time();
  if (from_time_ < 0) from_time_ = now;
  // Worked out from the start time, not added up per frame, so skipped frames don't slow it. From
  // 0.5, 600000 microseconds at a period of 2.4 s give 0.75.
  value_ = std::fmod(from_value_ + static_cast<double>(now - from_time_) / 1e6 / period_, 1.0);
  queue_draw();
  return true;
}

void ConnectAura::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minimumBaseline,
                                int& naturalBaseline) const {
  minimum = natural = side_;
  minimumBaseline = naturalBaseline = -1;
}

void ConnectAura::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const int w = get_width(), h = get_height();
  if (w <= 0 || h <= 0) return;
  const AuraFrame frame = AuraAt(look_, value_);
  // With nothing to draw, no cairo node is added to the snapshot.
  if (frame.glowOpacity == 0 && frame.rings.empty() && frame.arcs.empty()) return;
  const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
  cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &bounds);
  const double cx = w / 2.0, cy = h / 2.0;
  if (frame.glowOpacity > 0) {
    cairo_pattern_t* glow = cairo_pattern_create_radial(cx, cy, 0, cx, cy, look_.outerRadius);
    const auto& a = look_.accent;
    cairo_pattern_add_color_stop_rgba(glow, 0, a.r, a.g, a.b, frame.glowOpacity);
    cairo_pattern_add_color_stop_rgba(glow, 0.52, a.r, a.g, a.b, 0.4 * frame.glowOpacity);
    cairo_pattern_add_color_stop_rgba(glow, 1, a.r, a.g, a.b, 0);
    cairo_set_source(cr, glow);
    cairo_arc(cr, cx, cy, look_.outerRadius, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
  }
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (const AuraRing& ring : frame.rings) {
    SetSource(cr, look_.accent, ring.opacity);
    cairo_set_line_width(cr, ring.width);
    // Without a current point cairo_arc adds no straight line leading to the start of the circle.
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, ring.radius, 0, 2 * kPi);
    cairo_stroke(cr);
  }
  for (const AuraArc& arc : frame.arcs) {
    SetSource(cr, look_.accent, arc.opacity);
    cairo_set_line_width(cr, arc.width);
    cairo_new_sub_path(cr);
    // Cairo's angles grow clockwise on the screen, as the aura's do.
    cairo_arc(cr, cx, cy, arc.radius, arc.start, arc.start + arc.sweep);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
}

}  // namespace zelk::app::pages
