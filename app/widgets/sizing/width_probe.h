// A widget of no height, as wide as its parent lays it out, that calls back when that width
// changes: a vertical box that holds one learns its own width without looking each frame (a
// box's own size_allocate is never called; its layout manager allocates it). The callback runs
// in an idle of the main loop after the allocation, so that it may change what the box holds.
// Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <functional>

namespace zelk::app::widgets {

class WidthProbe : public Gtk::Widget {
 public:
  explicit WidthProbe(std::function<void(int width)> changed);
  ~WidthProbe() override;

  int width() const { return width_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::CONSTANT_SIZE; }
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  std::function<void(int)> changed_;
  int width_ = -1;
  sigc::connection pending_;
};

}  // namespace zelk::app::widgets
