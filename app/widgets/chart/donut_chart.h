// DonutChart: a ring of coloured arcs, one per weighted segment, from the top clockwise with
// small gaps between them. New data glides from the old proportions to the new over the
// transition. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <optional>
#include <vector>

#include "app/widgets/chart/donut_geometry.h"
#include "app/widgets/motion/animation.h"

namespace zelk::app::widgets {

class DonutChart : public Gtk::Widget {
 public:
  DonutChart(std::vector<DonutChartData> data, std::chrono::milliseconds duration);

  // Every new list restarts the glide, from the list shown before it.
  void setData(std::vector<DonutChartData> data);
  const std::vector<DonutChartData>& data() const { return data_; }
  // The segments as drawn now; reused while the progress stays the same.
  const std::vector<DonutChartData>& shown();
  double progress() const { return animation_.value(); }
  bool animating() const { return animation_.running(); }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;

 private:
  std::vector<DonutChartData> old_, data_;
  Animation animation_;
  std::optional<double> cached_at_;
  std::vector<DonutChartData> cached_;
};

}  // namespace zelk::app::widgets
