// The animated aura around the connect button: a glow that breathes in the accent colour, and
// while the button is ready and the dashboard in front either one breathing ring (stopped) or
// two pairs of ripples that grow and fade with three arcs circling (running). The frame at a
// moment is a pure function of the look and the animation's value; the widget paints it and
// runs the animation (period 3 s, 2.4 s with the ripples) only while the look is active.
#pragma once

#include <gtkmm/widget.h>

#include <vector>

#include "app/widgets/colour/colour.h"

namespace zelk::app::pages {

struct AuraLook {
  colour::Color accent;
  bool ripples = false;
  bool active = false;
  double outerRadius = 0, innerRadius = 0;
  double glowBase = 0, glowPulse = 0, rippleStrength = 0;
  bool operator==(const AuraLook&) const = default;
};

struct AuraRing {
  double radius = 0, width = 0, opacity = 0;
};
struct AuraArc {
  double radius = 0, start = 0, sweep = 0, width = 0, opacity = 0;  // angles in radians, clockwise from the right
};
struct AuraFrame {
  double glowOpacity = 0;  // 0: no glow drawn
  std::vector<AuraRing> rings;
  std::vector<AuraArc> arcs;
};

// The frame at the animation's value t (0 to 1).
AuraFrame AuraAt(const AuraLook& look, double t);
// The two ripples of a set: each grows from f x R to R while it fades in and out, half a cycle
// apart; those too faint to see are left out.
void AddRipples(std::vector<AuraRing>& rings, double largest, double startFraction, double strength, double phase,
                double width);

class ConnectAura : public Gtk::Widget {
 public:
  ConnectAura();
  ~ConnectAura() override;

  // The square's side; the look's radii are measured in it.
  void setSide(int side);
  void setLook(const AuraLook& look);
  const AuraLook& look() const { return look_; }
  bool animating() const { return tick_ != 0; }
  double value() const { return value_; }

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  void Sync();
  bool Tick(const Glib::RefPtr<Gdk::FrameClock>& clock);

  AuraLook look_;
  int side_ = 0;
  double value_ = 0;
  double period_ = 3.0;    // seconds
  double from_value_ = 0;  // the value when the period or the start changed...
  gint64 from_time_ = -1;  // ...and the frame time then (microseconds)
  guint tick_ = 0;
};

}  // namespace zelk::app::pages
