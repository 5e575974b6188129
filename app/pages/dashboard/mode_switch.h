// The outbound mode switch of the dashboard's floating card: two segments, rule ("Smart") and
// global, over which a highlight slides to the current mode. It follows the mode of the kernel
// patch settings and asks the setup action for another one on a tap, never for the current
// one. The direct mode, set elsewhere, selects neither segment (the highlight rests on the
// right). Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <cstdint>

#include "app/enum/enum.h"
#include "app/store/store.h"

namespace zelk::app::dashboard {

class ModeSwitch : public Gtk::Overlay {
 public:
  explicit ModeSwitch(ui::store::Container& container);
  ~ModeSwitch() override;
  Gtk::Button& segment(Mode mode) { return mode == Mode::rule ? rule_ : global_; }
  // Where the highlight stands: 0 over the rule segment, 1 over the global one.
  double highlightAt() const { return at_; }

 private:
  void Segment(Gtk::Button& button, const char* icon, Mode mode);
  void Follow(Mode mode);
  void Apply(Mode mode);
  bool OnTick(const Glib::RefPtr<Gdk::FrameClock>& clock);

  ui::store::Container& container_;
  Gtk::Box row_{Gtk::Orientation::HORIZONTAL};
  Gtk::Button rule_, global_;
  Gtk::Box highlight_;
  ui::store::Subscription mode_;
  double at_ = 0, from_ = 0, to_ = 0;
  int64_t start_us_ = -1;
  guint tick_ = 0;
};

}  // namespace zelk::app::dashboard
