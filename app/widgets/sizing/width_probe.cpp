/*
 * Keeps the last allocated width and, when an allocation changes it, schedules one idle callback
 * that reports the newest value, so several changes before the idle give a single call.
 */
#include "app/widgets/sizing/width_probe.h"

#include <glibmm/main.h>

#include <utility>

namespace zelk::app::widgets {

WidthProbe::WidthProbe(std::function<void(int)> changed) : changed_(std::move(changed)) {
  set_hexpand(true);
  set_can_target(false);
  set_can_focus(false);
}

// A pending idle captures this, so it must be cut before the members go.
WidthProbe::~WidthProbe() { pending_.disconnect(); }

void WidthProbe::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minimum_baseline,
                               int& natural_baseline) const {
  minimum = natural = 0;
  minimum_baseline = natural_baseline = -1;
}

void WidthProbe::size_allocate_vfunc(int width, int, int) {
  if (width == width_) return;
  width_ = width;
  // Changing the parent's children here would resize them inside the pass that lays them out.
  if (!pending_.connected()) {
    pending_ = Glib::signal_idle().connect([this] {
      if (changed_) changed_(width_);
      return false;
    });
  }
}

}  // namespace zelk::app::widgets
