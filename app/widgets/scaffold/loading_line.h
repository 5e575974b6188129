// The indeterminate loading line along the bottom of the app bar: a bar that sweeps across a
// track while it is shown, on the frame clock.
#pragma once

#include <gtkmm/widget.h>

namespace zelk::app::widgets {

class LoadingLine : public Gtk::Widget {
 public:
  LoadingLine();
  ~LoadingLine() override;
  void setLoading(bool loading);
  bool loading() const { return loading_; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                     int& natBaseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  bool loading_ = false;
  guint tick_ = 0;
  double phase_ = 0;
};

}  // namespace zelk::app::widgets
