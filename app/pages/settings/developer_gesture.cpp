/*
 * Counts taps inside an armed window, judging expiry only when the next tap comes.
 */
#include "app/pages/settings/developer_gesture.h"

namespace zelk::app::settings_pages {

void DeveloperGesture::longPress(Clock::time_point now) {
  armed_ = true;
  taps_ = 0;
  armed_at_ = now;
}

bool DeveloperGesture::tap(Clock::time_point now) {
  // Both limits are exclusive: 3999 ms still counts, 4000 does not. The gap needs an earlier tap,
  // as last_tap_ may be left from a previous arming.
  if (armed_ && (now - armed_at_ >= kArmedFor || (taps_ > 0 && now - last_tap_ >= kTapGap))) Reset();
  if (!armed_) return false;
  if (++taps_ < kTaps) {
    last_tap_ = now;
    return false;
  }
  Reset();
  return true;
}

bool DeveloperGesture::release(Clock::time_point pressed, Clock::time_point released, std::chrono::milliseconds hold) {
  if (released - pressed < hold) return tap(released);
  longPress(pressed + hold);
  return false;
}

}  // namespace zelk::app::settings_pages
