// Short names for the units of the congestion controllers' tests.
#pragma once

#include "kernel/transport/quic/congestion/congestion.h"

namespace zelk::quic::congestion::testing {

inline constexpr Duration kMs = kMillisecond;
// The datagram size that the table tests build their senders with.
inline constexpr ByteCount kP = 1280;

}  // namespace zelk::quic::congestion::testing
