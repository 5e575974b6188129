// The parts of the BBR version 1 machine that both BBR senders share: modes, the PROBE_BW
// gain cycle, the minimum-RTT filter, packet-conservation recovery and the window growth
// rule. The senders differ in how they estimate bandwidth and pace; see bbr_sender.h and
// bbr_v1_sender.h.
#pragma once

#include <cstdint>
#include <iterator>

#include "kernel/transport/quic/congestion/congestion.h"

namespace zelk::quic::congestion {

enum class BbrMode { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };
enum class BbrRecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

// The pacing gains of PROBE_BW: probe for 25 % more, drain what that queued, then cruise.
inline constexpr double kBbrPacingGain[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
inline constexpr uint64_t kBbrGainCycleLength = std::size(kBbrPacingGain);
// The bandwidth maximum covers a whole gain cycle and two rounds more.
inline constexpr uint64_t kBbrBandwidthWindowSize = kBbrGainCycleLength + 2;
inline constexpr Duration kBbrMinRttExpiry = 10 * kSecond;
inline constexpr Duration kBbrProbeRttTime = 200 * kMillisecond;
// Growth below this factor per round means the pipe is full.
inline constexpr double kBbrStartupGrowthTarget = 1.25;
// The RTT assumed until one was measured.
inline constexpr Duration kBbrInitialRtt = 100 * kMillisecond;

// The minimum RTT of the last 10 seconds.
class BbrMinRttFilter {
 public:
  // Takes a sample; true when the minimum had expired (PROBE_RTT is due).
  bool Update(MonoTime now, Duration sample);
  Duration MinRtt() const { return min_rtt_; }
  // PROBE_RTT measured it again: the 10 seconds start over.
  void Refresh(MonoTime now) { timestamp_ = now; }

 private:
  Duration min_rtt_ = 0;  // 0: none yet
  MonoTime timestamp_ = 0;
};

// PROBE_RTT's timer: once the flight fell below a threshold, 200 ms and one round trip at
// the minimum window measure the minimum RTT again.
class BbrProbeRtt {
 public:
  void Start() { exit_at_ = 0; }
  // One ACK frame in PROBE_RTT; true when PROBE_RTT is over.
  bool OnAck(MonoTime now, bool is_round_start, ByteCount bytes_in_flight, ByteCount flight_threshold);

 private:
  MonoTime exit_at_ = 0;  // 0: the flight has not come down yet
  bool round_passed_ = false;
};

// The position in the PROBE_BW gain cycle.
class BbrGainCycle {
 public:
  // Starts PROBE_BW at a phase drawn from `random`, never the draining one; returns the gain.
  double Enter(MonoTime now, uint64_t random);
  // Whether the current phase is over: a min RTT has passed (and a probing phase reached its
  // target unless it saw losses), or a draining phase emptied the queue.
  bool ShouldAdvance(MonoTime now, Duration min_rtt, double pacing_gain, bool has_losses, ByteCount prior_in_flight,
                     ByteCount target_at_gain, ByteCount bytes_in_flight, ByteCount target_at_one) const;
  // Moves to the next phase; returns its gain.
  double Advance(MonoTime now);

 private:
  uint64_t offset_ = 0;
  MonoTime last_cycle_start_ = 0;
};

// Packet-conservation recovery: after a loss the window is held at what is in flight plus
// what was acknowledged for a round (CONSERVATION), then grows with the ACKs (GROWTH) until a
// loss-free ACK of a packet sent after the last loss.
class BbrRecovery {
 public:
  explicit BbrRecovery(ByteCount window) : window_(window) {}

  // One ACK frame; true when it entered recovery (the caller's round restarts then).
  bool Update(PacketNumber last_acked, bool has_losses, bool is_round_start, PacketNumber last_sent);
  void CalculateWindow(ByteCount bytes_acked, ByteCount bytes_lost, ByteCount bytes_in_flight, ByteCount min_window,
                       ByteCount max_datagram_size);
  void ClampWindow(ByteCount min_window, ByteCount max_window);

  bool InRecovery() const { return state_ != BbrRecoveryState::kNotInRecovery; }
  BbrRecoveryState State() const { return state_; }
  ByteCount Window() const { return window_; }

 private:
  BbrRecoveryState state_ = BbrRecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_ = -1;
  ByteCount window_;
};

// The window after an ACK of bytes_acked: at full bandwidth towards the target, before it
// growing by the ACKs while below the target or while less than the initial window was
// acknowledged; always within [min_window, max_window].
ByteCount BbrGrowCongestionWindow(ByteCount window, ByteCount target, ByteCount bytes_acked, bool is_at_full_bandwidth,
                                  ByteCount total_bytes_acked, ByteCount initial_window, ByteCount min_window,
                                  ByteCount max_window);

}  // namespace zelk::quic::congestion
