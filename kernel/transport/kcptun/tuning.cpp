/*
 * Applies the transport settings of a config to one KCP session.
 */
#include "kernel/transport/kcptun/tuning.h"

namespace zelk::kcptun {

void TuneSession(kcp::Session& s, const Config& c) {
  s.SetStreamMode(true);
  s.SetWriteDelay(false);
  s.SetNoDelay(c.NoDelay, c.Interval, c.Resend, c.NoCongestion);
  s.SetWindowSize(c.SndWnd, c.RcvWnd);
  (void)s.SetMtu(c.MTU);
  s.SetACKNoDelay(c.AckNodelay);
  // Clamped before the cast, which would turn -1 into 4294967295.
  s.SetRateLimit(uint32_t(std::max(c.RateLimit, 0)));
}

}  // namespace zelk::kcptun
