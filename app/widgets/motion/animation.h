// An animation controller: a value 0..1 that runs forward or in reverse over its durations on
// the frame clock of the widget it belongs to (so it stops while the window is hidden), with
// a listener told of each new value and of the end. Ends with the widget.
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <functional>

namespace zelk::app::widgets {

class Animation {
 public:
  enum class Status { dismissed, forward, reverse, completed };
  using Listener = std::function<void(double value)>;
  using StatusListener = std::function<void(Status status)>;

  Animation(Gtk::Widget& owner, std::chrono::milliseconds duration,
            std::chrono::milliseconds reverseDuration = std::chrono::milliseconds(-1));
  ~Animation();
  Animation(const Animation&) = delete;
  Animation& operator=(const Animation&) = delete;

  void onValue(Listener listener) { on_value_ = std::move(listener); }
  void onStatus(StatusListener listener) { on_status_ = std::move(listener); }

  // From the current value toward 1 or 0; with zero duration (or animations off) at once.
  void forward();
  void reverse();
  void stop();
  void setValue(double value);

  double value() const { return value_; }
  Status status() const { return status_; }
  bool running() const { return tick_ != 0; }

 private:
  void Run(Status direction);
  bool Tick(const Glib::RefPtr<Gdk::FrameClock>& clock);
  void SetStatus(Status s);

  Gtk::Widget& owner_;
  std::chrono::milliseconds duration_;
  std::chrono::milliseconds reverse_duration_;
  double value_ = 0;
  double start_value_ = 0;
  int64_t start_time_ = -1;
  Status status_ = Status::dismissed;
  guint tick_ = 0;
  Listener on_value_;
  StatusListener on_status_;
};

}  // namespace zelk::app::widgets
