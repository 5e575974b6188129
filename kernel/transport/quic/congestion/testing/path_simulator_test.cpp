#include "kernel/transport/quic/congestion/testing/path_simulator.h"

#include <gtest/gtest.h>

namespace zelk::quic::congestion::testing {
namespace {

// A fixed window and no pacing: what the path model delivers is then known in advance.
class FixedWindowController final : public CongestionController {
 public:
  explicit FixedWindowController(ByteCount window) : window_(window) {}
  void SetRTTStatsProvider(const RTTStatsProvider*) override {}
  MonoTime TimeUntilSend(ByteCount) override { return 0; }
  bool HasPacingBudget(MonoTime) override { return true; }
  void OnPacketSent(MonoTime, ByteCount, PacketNumber, ByteCount, bool) override { ++sent_; }
  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < window_; }
  ByteCount GetCongestionWindow() override { return window_; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override { ++acked_; }
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override { ++lost_; }
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override {
    frame_acked_ += static_cast<int64_t>(acked.size());
    frame_lost_ += static_cast<int64_t>(lost.size());
  }
  void OnRetransmissionTimeout(bool) override { ++timeouts_; }
  void OnPacketAbandoned(PacketNumber) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  bool InSlowStart() override { return false; }
  bool InRecovery() override { return false; }

  ByteCount window_;
  int64_t sent_ = 0, acked_ = 0, lost_ = 0, frame_acked_ = 0, frame_lost_ = 0, timeouts_ = 0;
};

constexpr ByteCount kBdp = 625'000;  // 100 Mbit/s x 50 ms

TEST(PathSimulatorTest, DeliversWhatTheWindowAndTheLinkAllow) {
  struct Case {
    const char* name;
    ByteCount window;
    double random_loss;
    double goodput;  // bytes per second
    bool queue_drops;
  };
  const Case cases[] = {
      {"half a BDP: window / RTT", kBdp / 2, 0, 6'250'000, false},
      // Unpaced, the first flight arrives at the queue at once and overflows it.
      {"1.5 BDP: the link, half a BDP queued", kBdp * 3 / 2, 0, 12'500'000, true},
      {"3 BDP: the link, and the queue overflows", kBdp * 3, 0, 12'500'000, true},
      {"half a BDP with 5 % loss", kBdp / 2, 0.05, 6'250'000 * 0.95, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedWindowController controller(c.window);
    PathConfig path;
    path.random_loss = c.random_loss;
    path.duration = 5 * kSecond;
    PathSimulator simulator(path, controller);
    const auto result = simulator.Run();
    const double settled = static_cast<double>(simulator.DeliveredSince(simulator.Now() - 4 * kSecond)) / 4.0;
    EXPECT_NEAR(settled, c.goodput, 0.05 * c.goodput);
    EXPECT_EQ(result.packets_dropped_queue > 0, c.queue_drops);
    EXPECT_LE(result.max_queue, kBdp);
    EXPECT_EQ(controller.sent_, result.packets_sent);
    // Every packet is acknowledged or declared lost, in both forms of the events, except
    // the last flight.
    EXPECT_EQ(controller.acked_, controller.frame_acked_);
    EXPECT_EQ(controller.lost_, controller.frame_lost_);
    EXPECT_EQ(controller.lost_, result.packets_declared_lost);
    const int64_t in_flight_at_end = c.window / path.packet_size + 1;
    EXPECT_GE(controller.acked_ + controller.lost_, result.packets_sent - in_flight_at_end);
    if (c.random_loss > 0) {
      EXPECT_NEAR(static_cast<double>(result.packets_lost_random) / result.packets_sent, c.random_loss, 0.005);
    } else {
      EXPECT_EQ(result.packets_lost_random, 0);
    }
  }
}

TEST(PathSimulatorTest, MeasuresThePathRtt) {
  FixedWindowController controller(20 * 1252);
  PathConfig path;
  path.duration = 2 * kSecond;
  PathSimulator simulator(path, controller);
  simulator.Run();
  // 50 ms of propagation and two transmissions of 100 us: packets leave in pairs (one per
  // ACK of two) and the RTT is sampled on the second of a pair. No queue otherwise.
  EXPECT_NEAR(static_cast<double>(simulator.Stats().MinRTT()), 50.2 * kMillisecond, 0.01 * kMillisecond);
  EXPECT_LT(simulator.Stats().SmoothedRTT(), 56 * kMillisecond);  // at most the ACK delay more
}

TEST(PathSimulatorTest, SameSeedSameRun) {
  auto run = [](uint64_t seed) {
    FixedWindowController controller(kBdp);
    PathConfig path;
    path.random_loss = 0.02;
    path.seed = seed;
    path.duration = 2 * kSecond;
    PathSimulator simulator(path, controller);
    return simulator.Run();
  };
  const auto a = run(9), b = run(9), c = run(10);
  EXPECT_EQ(a.bytes_delivered, b.bytes_delivered);
  EXPECT_EQ(a.packets_lost_random, b.packets_lost_random);
  EXPECT_NE(a.packets_lost_random, c.packets_lost_random);
}

TEST(PathSimulatorTest, TimeoutGivesUpTheFlight) {
  // Every packet lost: nothing comes back, so the probe timeout declares the flight lost.
  FixedWindowController controller(10 * 1252);
  PathConfig path;
  path.random_loss = 1.0;
  path.duration = 3 * kSecond;
  PathSimulator simulator(path, controller);
  const auto result = simulator.Run();
  EXPECT_EQ(result.bytes_delivered, 0);
  EXPECT_GE(result.timeouts, 2);
  EXPECT_EQ(controller.timeouts_, result.timeouts);
  EXPECT_GT(result.packets_declared_lost, 10);
}

}  // namespace
}  // namespace zelk::quic::congestion::testing
