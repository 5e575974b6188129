#include "kernel/transport/quic/congestion/bandwidth.h"

namespace zelk::quic::congestion {

Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
  if (delta <= 0) return kInfiniteBandwidth;
  const unsigned __int128 rate =
      static_cast<unsigned __int128>(bytes < 0 ? 0 : bytes) * kSecond / delta * 8;
  return rate >= kInfiniteBandwidth ? kInfiniteBandwidth - 1 : static_cast<Bandwidth>(rate);
}

ByteCount BytesFromBandwidthAndTime(Bandwidth bandwidth, Duration duration) {
  if (duration <= 0) return 0;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(bandwidth) *
                                  static_cast<uint64_t>(duration) /
                                  (8 * static_cast<uint64_t>(kSecond));
  return bytes > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX
                                                           : static_cast<ByteCount>(bytes);
}

}  // namespace zelk::quic::congestion
