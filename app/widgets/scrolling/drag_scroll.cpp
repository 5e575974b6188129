/*
 * Scrolls a window's vertical adjustment from a drag and then from a fling driven by the frame
 * clock. The drag follows the pointer once it passes the threshold; the swipe gesture gives its
 * velocity to release(), which asks ClampingBallistic() what comes next. release() sets fling_ and
 * tick_ for step() to use, and stopFling() or the last step() clears both.
 */
#include "app/widgets/scrolling/drag_scroll.h"

#include <gdkmm/frameclock.h>
#include <gtk/gtk.h>
#include <gtkmm/adjustment.h>

#include <algorithm>

#include "app/widgets/scrolling/scroll_aids.h"

namespace zelk::app::widgets {

DragScroll::DragScroll(Gtk::ScrolledWindow& scroller) : scroller_(scroller) {
  // GTK's own kinetic scrolling (touch only, with an overshoot) would move the list as well.
  scroller_.set_kinetic_scrolling(false);
  drag_ = Gtk::GestureDrag::create();
  swipe_ = Gtk::GestureSwipe::create();
  // Before the controls inside see the press, so that a drag can take it from them.
  drag_->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  swipe_->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  // Grouped gestures share the state of a touch sequence, so the swipe still gets its velocity
  // after the drag has claimed the press.
  swipe_->group(drag_);
  drag_->signal_drag_begin().connect([this](double, double) {
    stopFling();
    dragging_ = false;
    start_value_ = scroller_.get_vadjustment()->get_value();
  });
  drag_->signal_drag_update().connect([this](double dx, double dy) {
    if (!dragging_) {
      double x = 0, y = 0;
      drag_->get_start_point(x, y);
      if (!gtk_drag_check_threshold(GTK_WIDGET(scroller_.gobj()), static_cast<int>(x), static_cast<int>(y),
                                    static_cast<int>(x + dx), static_cast<int>(y + dy)))
        return;
      dragging_ = true;
      drag_->set_state(Gtk::EventSequenceState::CLAIMED);
    }
    // dy is the whole offset since the press, so it is taken from the starting value rather than
    // the current one: from 100, a drag 30 down gives 70.
    scroller_.get_vadjustment()->set_value(start_value_ - dy);
  });
  swipe_->signal_swipe().connect([this](double, double vy) {
    // Dragging down lowers the offset, so the sign turns: a swipe at 800 down is a release at
    // −800.
    if (dragging_) release(-vy);
  });
  drag_->signal_drag_end().connect([this](double, double) { dragging_ = false; });
  scroller_.add_controller(drag_);
  scroller_.add_controller(swipe_);
  scroller_.signal_destroy().connect(sigc::mem_fun(*this, &DragScroll::forgetScroller));
}

DragScroll::~DragScroll() {
  if (scroller_gone_) return;
  stopFling();
  scroller_.remove_controller(swipe_);
  scroller_.remove_controller(drag_);
}

void DragScroll::release(double velocity) {
  const Ballistic next = ClampingBallistic(PositionOf(scroller_), velocity);
  if (const auto* settle = std::get_if<SettleAt>(&next)) {
    scroller_.get_vadjustment()->set_value(settle->boundary);
  } else if (const auto* fling = std::get_if<ClampingFling>(&next)) {
    fling_ = *fling;
    last_fling_ = *fling;
    // −1 marks a fling whose first frame is still to come; step() takes that frame's time as zero.
    fling_start_ = -1;
    tick_ = scroller_.add_tick_callback(sigc::mem_fun(*this, &DragScroll::step));
  }
}

void DragScroll::stopFling() {
  if (tick_) scroller_.remove_tick_callback(tick_);
  tick_ = 0;
  fling_.reset();
}

bool DragScroll::step(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  const gint64 now = clock->get_frame_time();
  if (fling_start_ < 0) fling_start_ = now;
  const double seconds = static_cast<double>(now - fling_start_) / 1e6;
  const ScrollPosition p = PositionOf(scroller_);
  // Clamping: the fling ends where it meets either end.
  const double x = fling_->x(seconds);
  scroller_.get_vadjustment()->set_value(std::clamp(x, p.minExtent, p.maxExtent));
  const double v = fling_->dx(seconds);
  // An end stops only motion toward it, so a fling that starts on a boundary and heads inward is
  // not cut off in its first frame.
  if (fling_->done(seconds) || (x <= p.minExtent && v < 0) || (x >= p.maxExtent && v > 0)) {
    // Returning false removes the callback, so the id is just forgotten here.
    tick_ = 0;
    fling_.reset();
    return false;
  }
  return true;
}

}  // namespace zelk::app::widgets
