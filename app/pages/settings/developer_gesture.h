// The hidden gesture that switches developer mode on from the about page's version chip: a
// long press arms it for 4 s, then six taps, each at most 1.3 s after the one before, complete
// it. A pause that is too long, or the end of the 4 s (taps do not extend it), disarms it until
// the next long press; a new long press starts the count again. The clock is the caller's, so
// that the rule is tested without timers: an expired window counts as reset at the next event.
#pragma once

#include <chrono>

namespace zelk::app::settings_pages {

class DeveloperGesture {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kArmedFor{4000};
  static constexpr std::chrono::milliseconds kTapGap{1300};
  static constexpr int kTaps = 6;

  void longPress(Clock::time_point now);
  // True when this tap completes the gesture (which disarms it again).
  bool tap(Clock::time_point now);
  // A press let go: held for `hold` or longer, a long press from the moment the hold became
  // long; otherwise a tap at the release. True when that tap completes the gesture.
  bool release(Clock::time_point pressed, Clock::time_point released, std::chrono::milliseconds hold);

 private:
  void Reset() {
    armed_ = false;
    taps_ = 0;
  }
  bool armed_ = false;
  int taps_ = 0;
  Clock::time_point armed_at_{}, last_tap_{};
};

}  // namespace zelk::app::settings_pages
