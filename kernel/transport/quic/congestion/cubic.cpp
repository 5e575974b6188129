#include "kernel/transport/quic/congestion/cubic.h"

#include <algorithm>
#include <cmath>

namespace zelk::quic::congestion {
namespace {

// The curve W(t) = C (t - K)^3 + origin with C = 0.4 in windows of 1280-byte datagrams,
// computed in fixed point: t in 1/1024 s, C = 410 / 1024, and a shift of 40 for t^3.
constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
constexpr ByteCount kCubicDatagramSize = 1280;
// 2^40 / 410 / 1280: turns a window difference in bytes into K^3 in (1/1024 s)^3.
constexpr int64_t kCubeFactor = (int64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kCubicDatagramSize;
constexpr float kCubicBeta = 0.7f;
// Fast convergence: a loss below the last origin lowers the next origin further.
constexpr float kCubicBetaLastMax = 0.85f;

}  // namespace

void Cubic::Reset() {
  epoch_ = 0;
  last_max_congestion_window_ = 0;
  acked_bytes_count_ = 0;
  estimated_tcp_congestion_window_ = 0;
  origin_point_congestion_window_ = 0;
  time_to_origin_point_ = 0;
  last_target_congestion_window_ = 0;
}

float Cubic::Beta() const {
  const auto n = static_cast<float>(num_connections_);
  return (n - 1 + kCubicBeta) / n;
}

float Cubic::BetaLastMax() const {
  const auto n = static_cast<float>(num_connections_);
  return (n - 1 + kCubicBetaLastMax) / n;
}

float Cubic::Alpha() const {
  // The additive increase that gives the same average window as Reno of N connections.
  const float beta = Beta();
  const auto n = static_cast<float>(num_connections_);
  return 3 * n * n * (1 - beta) / (1 + beta);
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount current) {
  if (current + kCubicDatagramSize < last_max_congestion_window_) {
    last_max_congestion_window_ = static_cast<ByteCount>(BetaLastMax() * static_cast<float>(current));
  } else {
    last_max_congestion_window_ = current;
  }
  epoch_ = 0;
  return static_cast<ByteCount>(static_cast<float>(current) * Beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked, ByteCount current, Duration delay_min, MonoTime event_time) {
  acked_bytes_count_ += acked;
  if (epoch_ == 0) {
    epoch_ = event_time;
    acked_bytes_count_ = acked;
    estimated_tcp_congestion_window_ = current;
    if (last_max_congestion_window_ <= current) {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = current;
    } else {
      time_to_origin_point_ =
          static_cast<uint32_t>(std::cbrt(static_cast<double>(kCubeFactor * (last_max_congestion_window_ - current))));
      origin_point_congestion_window_ = last_max_congestion_window_;
    }
  }
  // Measured from one minimum RTT ahead: the window should be right when this ACK's data
  // comes back.
  const int64_t elapsed_us = (event_time + delay_min - epoch_) / 1000;
  const int64_t t = elapsed_us * 1024 / 1'000'000;
  const int64_t offset = std::abs(static_cast<int64_t>(time_to_origin_point_) - t);
  // 128 bits: far from the origin the cube overflows 64 bits long before the window limit.
  const __int128 cube = static_cast<__int128>(offset) * offset * offset;
  const __int128 delta_wide = (cube * kCubeCongestionWindowScale * kCubicDatagramSize) >> kCubeScale;
  const auto delta = static_cast<ByteCount>(std::min<__int128>(delta_wide, static_cast<__int128>(INT64_MAX / 4)));
  ByteCount target = t > static_cast<int64_t>(time_to_origin_point_) ? origin_point_congestion_window_ + delta
                                                                     : origin_point_congestion_window_ - delta;

  estimated_tcp_congestion_window_ +=
      static_cast<ByteCount>(static_cast<float>(acked_bytes_count_) * Alpha() * static_cast<float>(kCubicDatagramSize) /
                             static_cast<float>(estimated_tcp_congestion_window_));
  // Never more than half of the acknowledged bytes at once.
  target = std::min(target, current + acked_bytes_count_ / 2);
  acked_bytes_count_ = 0;
  last_target_congestion_window_ = target;
  return std::max(target, estimated_tcp_congestion_window_);
}

}  // namespace zelk::quic::congestion
