// Bandwidths of the model-based senders: bits per second, unsigned 64-bit, with one value
// for "infinite".
#pragma once

#include <cstdint>

#include "kernel/transport/quic/congestion/congestion.h"

namespace zelk::quic::congestion {

using Bandwidth = uint64_t;
inline constexpr Bandwidth kInfiniteBandwidth = UINT64_MAX;

// The rate of `bytes` delivered in `delta`: bytes x 10^9 / delta x 8 bits per second
// (truncated in that order); infinite for a non-positive delta.
Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta);

// bandwidth x duration in bytes (bandwidth / 8 x seconds), computed without overflow and
// saturated at INT64_MAX.
ByteCount BytesFromBandwidthAndTime(Bandwidth bandwidth, Duration duration);

// bandwidth x factor (factor >= 0), truncated: infinite stays infinite and a product beyond
// the range is the largest finite bandwidth.
Bandwidth ScaleBandwidth(Bandwidth bandwidth, double factor);

// bytes x factor (factor >= 0), truncated and saturated at INT64_MAX.
ByteCount ScaleBytes(ByteCount bytes, double factor);

}  // namespace zelk::quic::congestion
