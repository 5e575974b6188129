// CUBIC's window growth (RFC 8312 with the Reno-friendly region, RFC 9438 section 4): after
// a loss the window follows a cubic curve that climbs back to the window of the loss
// (origin) and probes beyond it, never slower than an emulated Reno flow of N connections.
// Times run in units of 1/1024 s and the curve's constants assume 1280-byte datagrams.
#pragma once

#include <cstdint>

#include "kernel/transport/quic/congestion/congestion.h"

namespace zelk::quic::congestion {

class Cubic {
 public:
  // Forgets the growth epoch and the window of the last loss.
  void Reset();
  // How many Reno connections CUBIC stands for (1 unless changed).
  void SetNumConnections(int num_connections) { num_connections_ = num_connections; }
  // Sending was limited by the application, not the window: the next ACK starts a new epoch.
  void OnApplicationLimited() { epoch_ = 0; }

  // The window after a loss at `current`, remembering the origin of the next curve (lower
  // than `current` when the loss came before the last origin was reached: fast convergence).
  ByteCount CongestionWindowAfterPacketLoss(ByteCount current);
  // The window after acked bytes were acknowledged at event_time; delay_min is the path's
  // minimum RTT.
  ByteCount CongestionWindowAfterAck(ByteCount acked, ByteCount current, Duration delay_min, MonoTime event_time);

  ByteCount LastMaxCongestionWindow() const { return last_max_congestion_window_; }
  void SetLastMaxCongestionWindowForTest(ByteCount window) { last_max_congestion_window_ = window; }

 private:
  float Beta() const;
  float BetaLastMax() const;
  float Alpha() const;

  int num_connections_ = 1;
  MonoTime epoch_ = 0;
  ByteCount last_max_congestion_window_ = 0;
  ByteCount acked_bytes_count_ = 0;
  ByteCount estimated_tcp_congestion_window_ = 0;
  ByteCount origin_point_congestion_window_ = 0;
  uint32_t time_to_origin_point_ = 0;
  ByteCount last_target_congestion_window_ = 0;
};

}  // namespace zelk::quic::congestion
