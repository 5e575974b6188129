/*
 * Moves a value between 0 and 1 on the owner widget's frame clock. Both directions go through Run,
 * which either jumps to the end or installs Tick as a callback for the coming frames. The value
 * listener hears the final value before the status listener hears that the run ended.
 */
#include "app/widgets/motion/animation.h"

#include <gdkmm/frameclock.h>

#include <algorithm>

#include "app/widgets/motion/curve.h"

namespace zelk::app::widgets {

// A negative reverse duration, the default, means the forward one serves both ways.
Animation::Animation(Gtk::Widget& owner, std::chrono::milliseconds duration, std::chrono::milliseconds reverseDuration)
    : owner_(owner), duration_(duration), reverse_duration_(reverseDuration.count() < 0 ? duration : reverseDuration) {}

Animation::~Animation() { stop(); }

void Animation::stop() {
  if (tick_ && owner_.gobj() && GTK_IS_WIDGET(owner_.gobj())) owner_.remove_tick_callback(tick_);
  tick_ = 0;
}

void Animation::SetStatus(Status s) {
  if (s == status_) return;
  status_ = s;
  if (on_status_) on_status_(s);
}

void Animation::setValue(double value) {
  stop();
  value_ = std::clamp(value, 0.0, 1.0);
  if (on_value_) on_value_(value_);
  // A value strictly between the ends leaves the status as it was.
  SetStatus(value_ >= 1 ? Status::completed : value_ <= 0 ? Status::dismissed : status_);
}

void Animation::forward() { Run(Status::forward); }
void Animation::reverse() { Run(Status::reverse); }

void Animation::Run(Status direction) {
  stop();
  const auto d = MotionDuration(direction == Status::forward ? duration_ : reverse_duration_);
  const double target = direction == Status::forward ? 1 : 0;
  if (d.count() == 0 || value_ == target) {
    value_ = target;
    if (on_value_) on_value_(value_);
    SetStatus(direction == Status::forward ? Status::completed : Status::dismissed);
    return;
  }
  start_value_ = value_;
  // Marks the start as unset: the first Tick fills it in, so time spent waiting for that frame
  // does not count as progress.
  start_time_ = -1;
  SetStatus(direction);
  tick_ = owner_.add_tick_callback(sigc::mem_fun(*this, &Animation::Tick));
}

bool Animation::Tick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  const int64_t now = clock->get_frame_time();
  if (start_time_ < 0) start_time_ = now;
  const bool ahead = status_ == Status::forward;
  const double total = static_cast<double>(MotionDuration(ahead ? duration_ : reverse_duration_).count()) * 1000.0;
  // The remaining distance takes its share of the whole duration.
  const double span = ahead ? 1 - start_value_ : start_value_;
  const double elapsed = static_cast<double>(now - start_time_);
  // Reversing from 0.4 with 200 ms takes 0.4 * 200 = 80 ms, so an interrupted run keeps its speed.
  // The frame clock counts microseconds, hence the factor 1000 in total.
  const double progress = total <= 0 || span <= 0 ? 1 : std::min(1.0, elapsed / (total * span));
  value_ = ahead ? start_value_ + span * progress : start_value_ - span * progress;
  if (on_value_) on_value_(value_);
  if (progress < 1) return true;
  // Cleared before the listener hears of the end, so it sees running() as false and may start a
  // new run; returning false then drops only this callback.
  tick_ = 0;
  SetStatus(ahead ? Status::completed : Status::dismissed);
  return false;
}

}  // namespace zelk::app::widgets
