/*
 * Animates and draws a morphing busy shape, and wraps a child widget so that it can be drawn grey.
 * The tick callback, added on map and removed on unmap, turns frame times into seconds, moves the
 * cycle on when a step is over and queues a redraw. The snapshot only reads those seconds and the
 * cycle, so drawing does not move the animation. The mask passes measuring and allocation on to
 * its child and changes only the colours of what the child draws.
 */
#include "app/widgets/progress/circle_loading.h"

#include <gdkmm/frameclock.h>
#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {

namespace {
constexpr double kShapeScale = 19.0 / 24.0;
}

CommonCircleLoading::CommonCircleLoading(LoadingIndicatorVariant variant, const std::string& accessibleName)
    : Glib::ObjectBase("ZelkCircleLoading"), variant_(variant) {
  if (!accessibleName.empty()) SetAccessibleName(*this, accessibleName);
  signal_map().connect([this] {
    if (!tick_) tick_ = add_tick_callback(sigc::mem_fun(*this, &CommonCircleLoading::Tick));
  });
  signal_unmap().connect([this] {
    // A zero id means that no callback is registered, which lets the next map add one; the -1
    // times make its first tick start both clocks anew. The cycle itself is kept, so the shape
    // goes on from the step it was in.
    if (tick_) remove_tick_callback(tick_);
    tick_ = 0;
    start_ = step_start_ = -1;
  });
}

CommonCircleLoading::~CommonCircleLoading() {
  if (tick_ && gobj() && GTK_IS_WIDGET(gobj())) remove_tick_callback(tick_);
}

int CommonCircleLoading::side() const { return std::min({kMaxSide, get_width(), get_height()}); }

void CommonCircleLoading::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                                        int& natBaseline) const {
  minimum = 0;
  natural = kMaxSide;
  minBaseline = natBaseline = -1;
}

bool CommonCircleLoading::Tick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  const int64_t now = clock->get_frame_time();
  if (start_ < 0) start_ = step_start_ = now;
  // Frame times are in microseconds, so 650000 since the step began gives 0.65 s.
  step_seconds_ = (now - step_start_) / 1e6;
  total_seconds_ = (now - start_) / 1e6;
  if (cycle_.stepDone(step_seconds_)) {
    cycle_.advance();
    step_start_ = now;
    // Goes together with the advance: with the old seconds the new morph would be drawn at its
    // end.
    step_seconds_ = 0;
  }
  queue_draw();
  return true;
}

void CommonCircleLoading::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const double w = side();
  if (w <= 0) return;
  const double ox = (get_width() - w) / 2, oy = (get_height() - w) / 2;
  const ColorScheme& s = Scheme();
  const bool contained = variant_ == LoadingIndicatorVariant::contained;
  graphene_rect_t bounds =
      GRAPHENE_RECT_INIT(static_cast<float>(ox), static_cast<float>(oy), static_cast<float>(w), static_cast<float>(w));
  cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &bounds);
  if (contained) {
    cairo_arc(cr, ox + w / 2, oy + w / 2, w / 2, 0, 2 * std::numbers::pi);
    SetSource(cr, s.primaryContainer);
    cairo_fill(cr);
  }
  const double angle = cycle_.rotation(step_seconds_, total_seconds_) * std::numbers::pi / 180;
  const double size = kShapeScale * w;
  // Cairo applies these to a point in reverse: the outline is first shifted so that its middle is
  // at the origin, then turned, then moved to the widget's centre. At w = 48 the size is 38 and
  // the shift 19.
  cairo_translate(cr, ox + w / 2, oy + w / 2);
  cairo_rotate(cr, angle);
  cairo_translate(cr, -size / 2, -size / 2);
  const auto outline = MorphOutline(cycle_.from(), cycle_.to(), cycle_.progress(step_seconds_), 120);
  for (size_t i = 0; i < outline.size(); ++i) {
    const double x = outline[i].first * size, y = outline[i].second * size;
    if (i == 0)
      cairo_move_to(cr, x, y);
    else
      cairo_line_to(cr, x, y);
  }
  cairo_close_path(cr);
  SetSource(cr, contained ? s.onPrimaryContainer : s.primary);
  cairo_fill(cr);
  cairo_destroy(cr);
}

DisabledMask::DisabledMask(Gtk::Widget& child, bool disabled)
    : Glib::ObjectBase("ZelkDisabledMask"), child_(child), disabled_(disabled) {
  child_.set_parent(*this);
  UnparentChildrenOnDestroy(*this);
}

DisabledMask::~DisabledMask() { UnparentAll(*this); }

void DisabledMask::setDisabled(bool disabled) {
  if (disabled == disabled_) return;
  disabled_ = disabled;
  queue_draw();
}

void DisabledMask::measure_vfunc(Gtk::Orientation o, int forSize, int& minimum, int& natural, int& minBaseline,
                                 int& natBaseline) const {
  child_.measure(o, forSize, minimum, natural, minBaseline, natBaseline);
}

void DisabledMask::size_allocate_vfunc(int width, int height, int baseline) {
  child_.size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

void DisabledMask::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  if (!disabled_) {
    snapshot_child(child_, snapshot);
    return;
  }
  // Grey by luma, lightened by 30 of 255.
  graphene_matrix_t m;
  const float r = 0.2126f, g = 0.7152f, b = 0.0722f;
  // Each row is what one input channel adds to red, green and blue, so all three outputs get the
  // same luma. Pure red gives 0.2126 + 30/255, about 0.33, in each; alpha passes unchanged.
  const float values[16] = {r, r, r, 0, g, g, g, 0, b, b, b, 0, 0, 0, 0, 1};
  graphene_matrix_init_from_float(&m, values);
  graphene_vec4_t offset;
  graphene_vec4_init(&offset, 30.0f / 255, 30.0f / 255, 30.0f / 255, 0);
  gtk_snapshot_push_color_matrix(snapshot->gobj(), &m, &offset);
  snapshot_child(child_, snapshot);
  gtk_snapshot_pop(snapshot->gobj());
}

void SetActivateBox(Gtk::Widget& child, bool active) { child.set_can_target(active); }

}  // namespace zelk::app::widgets
