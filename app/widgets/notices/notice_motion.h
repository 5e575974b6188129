// The motion of one notice card, apart from any toolkit: the pose of the card for the value of
// its enter/leave controller, and the controller itself, driven by frame times.
//
// The controller's value runs from 0 (gone) to 1 (in place): forward over 500 ms when the card
// enters, back over 400 ms when it leaves, or over 200 ms when it was swiped away. Either run
// starts from the value it finds, so a run cut short is taken up where it stopped.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelk::app::notices {

// What the card looks like at one moment.
struct NoticePose {
  double opacity = 1;
  double slide = 0;   // offset to the right, as a share of the card's width
  double height = 1;  // share of the card's height that is shown, from its top
  bool operator==(const NoticePose&) const = default;
};

enum class NoticeRun { enter, leave, swipedLeave };

constexpr std::chrono::milliseconds kEnterTime{500};
constexpr std::chrono::milliseconds kLeaveTime{400};
constexpr std::chrono::milliseconds kSwipedLeaveTime{200};
// How far to the right of its place a card starts and ends.
constexpr double kSlideShare = 0.32;

// The pose of a run at the controller value (0..1).
NoticePose PoseOf(NoticeRun run, double value);

// The standard easing curves, each mapping 0..1 onto 0..1.
double EaseIn(double t);
double EaseOut(double t);
double EaseInCubic(double t);
double Decelerate(double t);
double Accelerate(double t);

class NoticeMotion {
 public:
  explicit NoticeMotion(double value = 0) : value_(value) {}

  // Starts the run from the current value; its clock starts at the next Tick.
  void Start(NoticeRun run);
  // Advances to the frame time (microseconds of any monotonic clock); true while running.
  bool Tick(int64_t frameMicros);
  // Ends the running run at its end value now.
  void Finish();

  bool running() const { return running_; }
  double value() const { return value_; }
  NoticeRun run() const { return run_; }
  // Gone: at 0 with no run left.
  bool dismissed() const { return !running_ && value_ <= 0; }
  NoticePose pose() const { return PoseOf(run_, value_); }

 private:
  double Target() const { return run_ == NoticeRun::enter ? 1 : 0; }

  NoticeRun run_ = NoticeRun::enter;
  double value_;
  double from_ = 0;
  int64_t start_micros_ = -1;  // none until the first tick of the run
  bool running_ = false;
};

}  // namespace zelk::app::notices
