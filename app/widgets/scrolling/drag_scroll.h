// DragScroll: a scrolled window that any pointer can drag (the mouse too, not only a finger)
// and that, let go while moving, flings on with the clamping physics: slowing by friction and
// stopping at either end. A press that does not move past the drag threshold stays a click of
// the control under it.
#pragma once

#include <gtkmm/gesturedrag.h>
#include <gtkmm/gestureswipe.h>
#include <gtkmm/scrolledwindow.h>

#include <optional>

#include <sigc++/trackable.h>

#include "app/widgets/scrolling/scroll_physics.h"

namespace zelk::app::widgets {

class DragScroll : public sigc::trackable {
 public:
  explicit DragScroll(Gtk::ScrolledWindow& scroller);
  ~DragScroll();
  DragScroll(const DragScroll&) = delete;
  DragScroll& operator=(const DragScroll&) = delete;

  bool dragging() const { return dragging_; }
  bool flinging() const { return tick_ != 0; }
  // The latest fling, kept after it ended; none before the first.
  const std::optional<ClampingFling>& lastFling() const { return last_fling_; }

 private:
  void release(double velocity);
  void stopFling();
  bool step(const Glib::RefPtr<Gdk::FrameClock>& clock);
  void forgetScroller() {
    scroller_gone_ = true;
    tick_ = 0;
  }

  Gtk::ScrolledWindow& scroller_;
  Glib::RefPtr<Gtk::GestureDrag> drag_;
  Glib::RefPtr<Gtk::GestureSwipe> swipe_;
  double start_value_ = 0;
  bool dragging_ = false;
  // The window may go first: its controllers and tick go with it.
  bool scroller_gone_ = false;
  std::optional<ClampingFling> fling_, last_fling_;
  gint64 fling_start_ = -1;
  guint tick_ = 0;
};

}  // namespace zelk::app::widgets
