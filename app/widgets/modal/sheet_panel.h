// The surface of a sheet: a bottom sheet (surface container low, top corners 28, a drag handle
// 28 x 4 at the top) or a side sheet (the surface, square, the window's full height).
#pragma once

#include <gtkmm/box.h>

namespace zelk::app::widgets {

class SheetPanel : public Gtk::Box {
 public:
  explicit SheetPanel(bool bottomSheet);
  bool bottomSheet() const { return bottom_; }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  bool bottom_;
};

}  // namespace zelk::app::widgets
