// CommonCircleLoading: the busy indicator, a square of at most 48 (less when its space is
// smaller) in which a filled shape morphs through the cycle while it turns, in the primary
// colour (or, contained, on-primary-container on a primary-container circle). Runs on the
// frame clock while shown, so it stops with the window.
#pragma once

#include <gtkmm/widget.h>

#include "app/widgets/progress/morph_cycle.h"

namespace zelk::app::widgets {

enum class LoadingIndicatorVariant { defaultStyle, contained };

class CommonCircleLoading : public Gtk::Widget {
 public:
  static constexpr int kMaxSide = 48;
  explicit CommonCircleLoading(LoadingIndicatorVariant variant = LoadingIndicatorVariant::defaultStyle,
                               const std::string& accessibleName = "");
  ~CommonCircleLoading() override;

  const MorphCycle& cycle() const { return cycle_; }
  int side() const;

 protected:
  void measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                     int& natBaseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  bool Tick(const Glib::RefPtr<Gdk::FrameClock>& clock);

  LoadingIndicatorVariant variant_;
  MorphCycle cycle_;
  guint tick_ = 0;
  int64_t start_ = -1;
  int64_t step_start_ = -1;
  double step_seconds_ = 0;
  double total_seconds_ = 0;
};

// Shows its child greyed (luma + 30) while disabled, keeping the child and its state.
class DisabledMask : public Gtk::Widget {
 public:
  explicit DisabledMask(Gtk::Widget& child, bool disabled = false);
  ~DisabledMask() override;
  void setDisabled(bool disabled);
  bool disabled() const { return disabled_; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int&, int&, int&, int&) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  Gtk::Widget& child_;
  bool disabled_;
};

// Lets pointer input reach the child only while active; the child is drawn either way.
void SetActivateBox(Gtk::Widget& child, bool active);

}  // namespace zelk::app::widgets
