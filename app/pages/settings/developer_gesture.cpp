#include "app/pages/settings/developer_gesture.h"

namespace zelk::app::settings_pages {

void DeveloperGesture::longPress(Clock::time_point now) {
  armed_ = true;
  taps_ = 0;
  armed_at_ = now;
}

bool DeveloperGesture::tap(Clock::time_point now) {
  if (armed_ && (now - armed_at_ >= kArmedFor || (taps_ > 0 && now - last_tap_ >= kTapGap))) Reset();
  if (!armed_) return false;
  if (++taps_ < kTaps) {
    last_tap_ = now;
    return false;
  }
  Reset();
  return true;
}

}  // namespace zelk::app::settings_pages
