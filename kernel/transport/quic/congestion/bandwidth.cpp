/*
 * Converts between byte counts, durations in nanoseconds and bit rates. Intermediate products use
 * 128 bits or doubles, and results saturate, so a finite input never turns into kInfiniteBandwidth
 * by overflow.
 */
#include "kernel/transport/quic/congestion/bandwidth.h"

#include <algorithm>

namespace zelk::quic::congestion {

Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
  if (delta <= 0) return kInfiniteBandwidth;
  // Dividing before the multiplication by 8 sets the rounding: 1 byte in 3 ns gives 333,333,333 x
  // 8 = 2,666,666,664.
  const unsigned __int128 rate = static_cast<unsigned __int128>(bytes < 0 ? 0 : bytes) * kSecond / delta * 8;
  return rate >= kInfiniteBandwidth ? kInfiniteBandwidth - 1 : static_cast<Bandwidth>(rate);
}

ByteCount BytesFromBandwidthAndTime(Bandwidth bandwidth, Duration duration) {
  if (duration <= 0) return 0;
  // 8,000,000 bits per second for 1 ms gives 1,000 bytes.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(bandwidth) * static_cast<uint64_t>(duration) /
                                  (8 * static_cast<uint64_t>(kSecond));
  return bytes > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<ByteCount>(bytes);
}

Bandwidth ScaleBandwidth(Bandwidth bandwidth, double factor) {
  if (bandwidth == kInfiniteBandwidth) return kInfiniteBandwidth;
  // The negated comparison below also catches NaN, whose conversion to an integer would be
  // undefined.
  const double scaled = static_cast<double>(bandwidth) * factor;
  // 2^64 - 2048 is the largest double below 2^64.
  if (!(scaled < 18446744073709549568.0)) return kInfiniteBandwidth - 1;
  return std::min(static_cast<Bandwidth>(scaled), kInfiniteBandwidth - 1);
}

ByteCount ScaleBytes(ByteCount bytes, double factor) {
  const double scaled = static_cast<double>(bytes) * factor;
  // 2^63 - 1024 is the largest double below 2^63.
  if (!(scaled < 9223372036854774784.0)) return INT64_MAX;
  return static_cast<ByteCount>(scaled);
}

}  // namespace zelk::quic::congestion
