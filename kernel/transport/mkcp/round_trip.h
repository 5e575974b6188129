// The round-trip estimate of a connection and the retransmission time-out that follows from
// it, and the loss rule of the optional control window. Plain arithmetic in unsigned 32-bit
// milliseconds, apart from the connection so that it can be checked on its own.
#pragma once

#include <cstdint>

namespace zelk::mkcp {

struct RoundTrip {
  explicit RoundTrip(uint32_t minRtt) : minRtt(minRtt) {}

  // Takes one sample (ignored from 2^31 on); false when ignored. The time-out is
  // min(10000, srtt + variance term) * 5 / 4, so never above 12,500.
  bool Update(uint32_t sample);

  uint32_t minRtt;  // floor of srtt and threshold of the variance term
  uint32_t srtt = 0;
  uint32_t variation = 0;
  uint32_t rto = 100;
  bool sampled = false;
};

// The control window after a flush whose retransmissions were `rate` percent of the segments
// in flight: cut by a quarter from 15 on, grown by a quarter up to 5, then kept within
// [16, 2 * uplinkWindow].
uint32_t ControlWindowAfterLoss(uint32_t window, uint32_t rate, uint32_t uplinkWindow);

}  // namespace zelk::mkcp
