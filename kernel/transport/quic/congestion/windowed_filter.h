// A windowed best-of filter (Kathleen Nichols' algorithm, as QUIC's BBR uses it): it keeps
// the best, second-best and third-best samples of the last `window` time units so that the
// best one of the window is known at every moment with three slots of state. Time here is a
// round-trip count. Compare(a, b) says whether a is at least as good as b.
#pragma once

#include <array>
#include <cstdint>

namespace zelk::quic::congestion {

struct MaxFilter {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    return a >= b;
  }
};

template <class Sample, class Compare = MaxFilter>
class WindowedFilter {
 public:
  using Time = uint64_t;
  struct Estimate {
    Sample sample{};
    Time time = 0;
  };

  // empty_by_time: a filter that was never fed is recognised by a best estimate at time 0
  // rather than by a zero best sample (the first-generation BBR sender counts that way).
  explicit WindowedFilter(Time window_length, bool empty_by_time = false)
      : window_length_(window_length), empty_by_time_(empty_by_time) {}

  void SetWindowLength(Time window_length) { window_length_ = window_length; }

  void Update(const Sample& sample, Time time) {
    const bool empty = empty_by_time_ ? estimates_[0].time == 0 : estimates_[0].sample == Sample{};
    if (empty || better_(sample, estimates_[0].sample) || time - estimates_[2].time > window_length_) {
      Reset(sample, time);
      return;
    }
    if (better_(sample, estimates_[1].sample)) {
      estimates_[1] = estimates_[2] = {sample, time};
    } else if (better_(sample, estimates_[2].sample)) {
      estimates_[2] = {sample, time};
    }
    // The best has left the window: the runners-up move up.
    if (time - estimates_[0].time > window_length_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = {sample, time};
      if (time - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    // Keep the runners-up from different parts of the window, so that one replaces the best
    // when it expires.
    if (estimates_[1].sample == estimates_[0].sample && time - estimates_[1].time > (window_length_ >> 2)) {
      estimates_[1] = estimates_[2] = {sample, time};
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample && time - estimates_[2].time > (window_length_ >> 1)) {
      estimates_[2] = {sample, time};
    }
  }

  void Reset(const Sample& sample, Time time) { estimates_.fill({sample, time}); }
  void Clear() { estimates_.fill({}); }

  const Sample& GetBest() const { return estimates_[0].sample; }
  const Sample& GetSecondBest() const { return estimates_[1].sample; }
  const Sample& GetThirdBest() const { return estimates_[2].sample; }
  Time BestTime() const { return estimates_[0].time; }

 private:
  Time window_length_;
  bool empty_by_time_;
  Compare better_{};
  std::array<Estimate, 3> estimates_{};
};

}  // namespace zelk::quic::congestion
