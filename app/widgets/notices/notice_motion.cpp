#include "app/widgets/notices/notice_motion.h"

#include <algorithm>
#include <cmath>

namespace zelk::app::notices {
namespace {

// The share of [begin, end] that t has passed, clamped to 0..1.
double Interval(double begin, double end, double t) { return std::clamp((t - begin) / (end - begin), 0.0, 1.0); }

// A cubic Bézier easing from (0,0) to (1,1) through the control points (x1,y1) and (x2,y2).
double CubicBezier(double x1, double y1, double x2, double y2, double t) {
  const auto at = [](double a, double b, double s) {
    const double r = 1 - s;
    return 3 * r * r * s * a + 3 * r * s * s * b + s * s * s;
  };
  // x grows with s for these curves: bisect for the s whose x is t.
  double lo = 0, hi = 1, s = t;
  for (int i = 0; i < 40; ++i) {
    s = (lo + hi) / 2;
    if (at(x1, x2, s) < t) {
      lo = s;
    } else {
      hi = s;
    }
  }
  return at(y1, y2, s);
}

}  // namespace

double EaseIn(double t) { return t <= 0 ? 0 : t >= 1 ? 1 : CubicBezier(0.42, 0, 1, 1, t); }
double EaseOut(double t) { return t <= 0 ? 0 : t >= 1 ? 1 : CubicBezier(0, 0, 0.58, 1, t); }
double EaseInCubic(double t) { return t * t * t; }
double Decelerate(double t) { return 1 - (1 - t) * (1 - t); }
double Accelerate(double t) { return t * t; }

NoticePose PoseOf(NoticeRun run, double value) {
  const double v = std::clamp(value, 0.0, 1.0);
  switch (run) {
    case NoticeRun::enter:
      return {EaseOut(Interval(0, 0.4, v)), kSlideShare * (1 - Decelerate(Interval(0, 0.85, v))),
              Decelerate(Interval(0, 0.8, v))};
    case NoticeRun::leave: {
      const double gone = 1 - v;  // how far the leave has come
      return {1 - EaseIn(Interval(0, 0.5, gone)), kSlideShare * EaseInCubic(Interval(0, 0.55, gone)),
              1 - Accelerate(Interval(0.35, 1, gone))};
    }
    case NoticeRun::swipedLeave:
      // The swipe already moved the card aside; only its place closes.
      return {1, 0, 1 - Accelerate(1 - v)};
  }
  return {};
}

void NoticeMotion::Start(NoticeRun run) {
  run_ = run;
  from_ = value_;
  start_micros_ = -1;
  running_ = value_ != Target();
}

bool NoticeMotion::Tick(int64_t frameMicros) {
  if (!running_) return false;
  if (start_micros_ < 0) start_micros_ = frameMicros;
  const auto full = run_ == NoticeRun::enter ? kEnterTime : run_ == NoticeRun::leave ? kLeaveTime : kSwipedLeaveTime;
  const double passed = static_cast<double>(frameMicros - start_micros_) /
                        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(full).count());
  value_ = run_ == NoticeRun::enter ? std::min(1.0, from_ + passed) : std::max(0.0, from_ - passed);
  running_ = value_ != Target();
  return running_;
}

void NoticeMotion::Finish() {
  value_ = Target();
  running_ = false;
}

}  // namespace zelk::app::notices
