// LiquidTabBar: the floating bottom navigation of the mobile view mode. A pill 56 high (28 in
// from the sides, 10 above the bottom) in the surface colour, translucent, with its border and
// shadow; one item per page (icon over label) in equal slots, and a circle of 44 behind the
// current one that glides to a new current item over 360 ms. A press on another item calls
// `onTap` with its index; a press on the current one does nothing. The backdrop blur of the
// text is not drawn: GTK 4.8 has no backdrop filter. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/motion/animation.h"

namespace zelk::app::widgets {

struct LiquidTabItem {
  std::string icon;   // the icon's name in the theme
  std::string label;  // the page's localised name
};

class LiquidTabBar : public Gtk::Widget {
 public:
  static constexpr int kSideMargin = 28;
  static constexpr int kBottomMargin = 10;
  static constexpr int kHeight = 56;
  static constexpr int kIndicator = 44;

  explicit LiquidTabBar(std::function<void(int index)> onTap);
  ~LiquidTabBar() override;

  // The items and the current one (clamped into the list; the indicator glides to it).
  void setItems(std::vector<LiquidTabItem> items, int currentIndex);
  int currentIndex() const { return current_; }
  size_t itemCount() const { return buttons_.size(); }
  Gtk::Widget& item(size_t i) { return *buttons_.at(i); }
  // The indicator's left edge inside the bar as drawn now.
  double indicatorLeft() const { return indicator_x_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::CONSTANT_SIZE; }
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  double SlotLeft(int index) const;
  void Restyle();

  std::function<void(int)> on_tap_;
  Gtk::Box row_{Gtk::Orientation::HORIZONTAL};
  std::vector<Gtk::Widget*> buttons_;
  int current_ = 0;
  int bar_width_ = 0;
  double indicator_x_ = 0, from_x_ = 0;
  bool placed_ = false;
  Animation glide_;
};

}  // namespace zelk::app::widgets
