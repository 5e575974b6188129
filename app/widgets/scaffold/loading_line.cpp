/*
 * Shows a thin strip while loading is on and paints a bar that sweeps over a track. setLoading()
 * both toggles visibility and adds or removes a tick callback; each tick turns the frame clock
 * into phase_ and queues a redraw, and snapshot_vfunc() places the bar from phase_. tick_ is the
 * callback's id and 0 when there is none, so no redraws are queued by it once loading is off.
 */
#include "app/widgets/scaffold/loading_line.h"

#include <gdkmm/frameclock.h>
#include <gtkmm/snapshot.h>

#include <cmath>

#include "app/widgets/context/context.h"

namespace zelk::app::widgets {

LoadingLine::LoadingLine() : Glib::ObjectBase("ZelkLoadingLine") {
  set_valign(Gtk::Align::END);
  set_hexpand(true);
  set_can_target(false);
  set_visible(false);
}

LoadingLine::~LoadingLine() {
  if (tick_ && gobj() && GTK_IS_WIDGET(gobj())) remove_tick_callback(tick_);
}

void LoadingLine::setLoading(bool loading) {
  if (loading == loading_) return;
  loading_ = loading;
  set_visible(loading);
  if (loading && !tick_) {
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
      // Frame time is in microseconds: at 2,000,000 the quotient is 1.25, so the phase is 0.25.
      phase_ = std::fmod(clock->get_frame_time() / 1.6e6, 1.0);  // one sweep in 1.6 s
      queue_draw();
      return true;
    });
  } else if (!loading && tick_) {
    remove_tick_callback(tick_);
    tick_ = 0;
  }
}

void LoadingLine::measure_vfunc(Gtk::Orientation o, int, int& minimum, int& natural, int& minBaseline,
                                int& natBaseline) const {
  minimum = natural = o == Gtk::Orientation::VERTICAL ? 4 : 0;
  minBaseline = natBaseline = -1;
}

void LoadingLine::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  const auto& s = Scheme();
  GdkRGBA track{static_cast<float>(s.secondaryContainer.r), static_cast<float>(s.secondaryContainer.g),
                static_cast<float>(s.secondaryContainer.b), 1};
  GdkRGBA bar{static_cast<float>(s.primary.r), static_cast<float>(s.primary.g), static_cast<float>(s.primary.b), 1};
  graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, w, h);
  gtk_snapshot_append_color(snapshot->gobj(), &track, &all);
  const float length = w * 0.4f;
  // The bar enters from beyond the left edge and leaves past the right. With w 100 the length is
  // 40: phase 0 gives x −40, 0.5 gives 30, and 0.9 gives 86, where the clipping below leaves 14
  // visible.
  const float x = static_cast<float>(phase_) * (w + length) - length;
  graphene_rect_t part = GRAPHENE_RECT_INIT(std::max(0.0f, x), 0, std::min(w, x + length) - std::max(0.0f, x), h);
  if (part.size.width > 0) gtk_snapshot_append_color(snapshot->gobj(), &bar, &part);
}

}  // namespace zelk::app::widgets
