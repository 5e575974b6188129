/*
 * Smooths round-trip samples into a time-out and steps the control window by loss, in integer
 * divisions that round down.
 */
#include "kernel/transport/mkcp/round_trip.h"

#include <algorithm>

namespace zelk::mkcp {

bool RoundTrip::Update(uint32_t sample) {
  if (sample >= 0x80000000u) return false;
  if (!sampled) {
    sampled = true;
    srtt = sample;
    variation = sample / 2;
  } else {
    const uint32_t delta = sample > srtt ? sample - srtt : srtt - sample;
    variation = (3 * variation + delta) / 4;
    srtt = std::max((7 * srtt + sample) / 8, minRtt);
  }
  // With minRtt 50, a first sample of 100 gives variation 50, variance 200 and rto 300 * 5 / 4 =
  // 375.
  const uint32_t variance = minRtt < 4 * variation ? 4 * variation : variation;
  rto = std::min<uint32_t>(10000, srtt + variance) * 5 / 4;
  return true;
}

uint32_t ControlWindowAfterLoss(uint32_t window, uint32_t rate, uint32_t uplinkWindow) {
  if (rate >= 15) {
    window = window * 3 / 4;
  } else if (rate <= 5) {
    window += window / 4;
  }
  return std::min(std::max<uint32_t>(window, 16), 2 * uplinkWindow);
}

}  // namespace zelk::mkcp
