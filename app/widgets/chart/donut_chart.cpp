/*
 * Draws the ring and drives its glide. setData keeps the previous list and restarts the animation
 * from 0. Animation values queue a redraw, and the snapshot asks shown() for the weights at that
 * progress and donutRing for the arcs.
 */
#include "app/widgets/chart/donut_chart.h"

#include <gtkmm/snapshot.h>

#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {

// old_ is declared before data_, so it copies the argument before data_ moves from it. Both lists
// start equal.
DonutChart::DonutChart(std::vector<DonutChartData> data, std::chrono::milliseconds duration)
    : old_(data), data_(std::move(data)), animation_(*this, duration) {
  animation_.onValue([this](double) { queue_draw(); });
}

void DonutChart::setData(std::vector<DonutChartData> data) {
  old_ = std::move(data_);
  data_ = std::move(data);
  // The cache is keyed by progress alone, so new lists at an equal progress would otherwise get
  // the old segments.
  cached_at_.reset();
  animation_.setValue(0);
  animation_.forward();
  queue_draw();
}

const std::vector<DonutChartData>& DonutChart::shown() {
  const double t = animation_.value();
  if (!cached_at_ || *cached_at_ != t) {
    cached_ = interpolateDonut(old_, data_, t);
    cached_at_ = t;
  }
  return cached_;
}

void DonutChart::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minimumBaseline,
                               int& naturalBaseline) const {
  minimum = natural = 0;  // as large as its box
  minimumBaseline = naturalBaseline = -1;
}

void DonutChart::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const double w = get_width(), h = get_height();
  const DonutRing ring = donutRing(shown(), w, h, Theme().ap(10));
  if (ring.arcs.empty()) return;
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
  cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &bounds);
  cairo_set_line_width(cr, ring.stroke);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (const DonutArc& arc : ring.arcs) {
    cairo_new_path(cr);
    cairo_arc(cr, ring.centerX, ring.centerY, ring.diameter / 2, arc.start, arc.start + arc.sweep);
    SetSource(cr, arc.color);
    cairo_stroke(cr);
  }
  // The context returned by gtk_snapshot_append_cairo belongs to the caller, who has to release
  // it.
  cairo_destroy(cr);
}

}  // namespace zelk::app::widgets
