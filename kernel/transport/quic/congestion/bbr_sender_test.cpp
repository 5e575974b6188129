#include "kernel/transport/quic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "kernel/transport/quic/congestion/testing/fake_rtt_stats.h"
#include "kernel/transport/quic/congestion/testing/path_simulator.h"

namespace zelk::quic::congestion {
namespace {

using testing::FakeRTTStats;
using testing::kMs;

using testing::kP;

std::unique_ptr<BbrSender> NewBbrForTest(std::string_view profile = "") {
  return NewBbrSender(kP, 32 * kP, 20000 * kP, profile);
}

TEST(BbrSenderTest, ProfilesByName) {
  struct Case {
    const char* name;
    double high_gain, high_cwnd_gain, drain_gain, probe_bw_gain;
    uint64_t startup_rtts;
    bool drain_to_target, detect_overshooting;
    int lost_multiplier;
    bool aggregation_in_startup, expire_in_startup, overestimate_avoidance, reduce_extra;
  };
  const Case cases[] = {
      {"", 2.885, 2.0, 1 / 2.885, 2.0, 3, false, false, 2, false, false, false, false},
      {"standard", 2.885, 2.0, 1 / 2.885, 2.0, 3, false, false, 2, false, false, false, false},
      {"Aggressive", 2.885, 2.0, 1 / 2.885, 2.0, 3, false, false, 2, false, false, false, false},
      {"fast", 2.885, 2.0, 1 / 2.885, 2.0, 3, false, false, 2, false, false, false, false},
      {"conservative", 2.25, 1.75, 1 / 2.25, 1.75, 2, true, true, 1, false, false, true, true},
      {"aggressive", 3.0, 2.25, 1 / 3.0, 2.5, 4, false, false, 2, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = NewBbrForTest(c.name);
    const auto& p = sender->Profile();
    EXPECT_DOUBLE_EQ(p.high_gain, c.high_gain);
    EXPECT_DOUBLE_EQ(p.high_cwnd_gain, c.high_cwnd_gain);
    EXPECT_DOUBLE_EQ(p.drain_gain, c.drain_gain);
    EXPECT_DOUBLE_EQ(p.congestion_window_gain_constant, c.probe_bw_gain);
    EXPECT_EQ(p.num_startup_rtts, c.startup_rtts);
    EXPECT_EQ(p.drain_to_target, c.drain_to_target);
    EXPECT_EQ(p.detect_overshooting, c.detect_overshooting);
    EXPECT_EQ(p.bytes_lost_multiplier_while_detecting_overshooting, c.lost_multiplier);
    EXPECT_EQ(p.enable_ack_aggregation_during_startup, c.aggregation_in_startup);
    EXPECT_EQ(p.expire_ack_aggregation_in_startup, c.expire_in_startup);
    EXPECT_EQ(sender->Sampler().IsOverestimateAvoidanceEnabled(), c.overestimate_avoidance);
    // The sender starts in STARTUP with the profile's start-up gains.
    EXPECT_EQ(sender->Mode(), BbrMode::kStartup);
    EXPECT_DOUBLE_EQ(sender->PacingGain(), c.high_gain);
    EXPECT_DOUBLE_EQ(sender->CongestionWindowGain(), c.high_cwnd_gain);
  }
}

TEST(BbrSenderTest, InitialWindowsAndPacing) {
  auto sender = NewBbrForTest();
  FakeRTTStats stats;
  sender->SetRTTStatsProvider(&stats);
  EXPECT_EQ(sender->GetCongestionWindow(), 40'960);
  EXPECT_EQ(sender->MinCongestionWindow(), 5'120);
  EXPECT_EQ(sender->MaxCongestionWindow(), 25'600'000);
  EXPECT_TRUE(sender->InSlowStart());
  EXPECT_FALSE(sender->InRecovery());
  // 2.885 x 40,960 bytes x 8 per 100 ms (the RTT assumed before a sample).
  EXPECT_EQ(sender->PacingRate(), 9'453'568u);
  // The pacer: 1,181,696 bytes per second; its first burst is ten 1280-byte datagrams, as
  // 4 ms of that rate is less.
  EXPECT_EQ(sender->GetPacer().Budget(kSecond), 12'800);
  for (int i = 0; i < 10; ++i) sender->OnPacketSent(kSecond, i * kP, i, kP, true);
  EXPECT_FALSE(sender->HasPacingBudget(kSecond));
  // 1280 bytes at 1,181,696 B/s: 1.083 ms, rounded up.
  EXPECT_EQ(sender->TimeUntilSend(10 * kP), kSecond + 1'083'189);
}

TEST(BbrSenderTest, PacerFloor) {
  // A tiny window over a long RTT would pace below 64 KiB/s: the floor holds.
  auto sender = NewBbrSender(kP, 4 * kP, 20000 * kP, "");
  FakeRTTStats stats;
  stats.SetAll(10 * kSecond);
  sender->SetRTTStatsProvider(&stats);
  EXPECT_LT(sender->PacingRate() / 8, 65'536u);
  sender->OnPacketSent(kSecond, 0, 0, 12'800, true);
  // 1280 bytes at the 65,536 B/s floor: 19.53 ms.
  EXPECT_EQ(sender->TimeUntilSend(12'800), kSecond + 19'531'250);
}

TEST(BbrSenderTest, DatagramSizeRescalesTheWindows) {
  struct Case {
    const char* name;
    ByteCount initial_window;
    ByteCount window_after;
  };
  const Case cases[] = {
      {"at the old minimum", 4 * kP, 5'600},
      {"at the initial window", 32 * kP, 32 * 1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = NewBbrSender(kP, c.initial_window, 20000 * kP, "");
    sender->SetMaxDatagramSize(1400);
    EXPECT_EQ(sender->GetCongestionWindow(), c.window_after);
    EXPECT_EQ(sender->MinCongestionWindow(), 5'600);
    EXPECT_EQ(sender->MaxCongestionWindow(), 20000 * 1400);
    EXPECT_EQ(sender->GetPacer().MaxDatagramSize(), 1400);
  }
  auto sender = NewBbrForTest();
  EXPECT_THROW(sender->SetMaxDatagramSize(1200), std::logic_error);
}

// Drives the sender round by round: each round sends 40 packets at a fixed rate and
// acknowledges each one 100 ms after its send, all of them before the next round starts.
// Beside them a standing flight (packets queued far behind) is reported in flight, so that
// the sender is never application-limited.
class RoundDriver {
 public:
  static constexpr int kPacketsPerRound = 40;
  static constexpr ByteCount kStandingFlight = 200 * kP;

  explicit RoundDriver(BbrSender& sender) : sender_(sender) {
    stats_.SetAll(100 * kMs);
    sender_.SetRTTStatsProvider(&stats_);
  }

  // One round; `loss_events` of its packets (every second one from the second on) are lost
  // instead, each reported with the acknowledgement of the packet after it.
  void Round(int loss_events = 0) {
    constexpr Duration kGap = 1'280'000;  // 1 MB/s
    const PacketNumber first = next_;
    for (int i = 0; i < kPacketsPerRound; ++i) {
      sender_.OnPacketSent(now_ + i * kGap, in_flight_, next_++, kP, true);
      in_flight_ += kP;
    }
    std::vector<LostPacketInfo> lost;
    for (int i = 0; i < kPacketsPerRound; ++i) {
      const PacketNumber n = first + i;
      if (i % 2 == 1 && i / 2 < loss_events) {
        lost.push_back({n, kP});
        continue;
      }
      const MonoTime at = now_ + i * kGap + 100 * kMs;
      const AckedPacketInfo acked[] = {{n, kP, at}};
      const ByteCount prior = in_flight_;
      in_flight_ -= kP * static_cast<ByteCount>(1 + lost.size());
      sender_.OnCongestionEventEx(prior, at, acked, lost);
      lost.clear();
    }
    now_ += kPacketsPerRound * kGap + 100 * kMs;
  }

 private:
  BbrSender& sender_;
  FakeRTTStats stats_;
  MonoTime now_ = kSecond;
  PacketNumber next_ = 0;
  ByteCount in_flight_ = kStandingFlight;
};

// Packets sent before the first acknowledgement carry no sample, and the first round with
// samples still grows the estimate: three rounds in, the bandwidth is stable.
constexpr int kWarmUpRounds = 3;

TEST(BbrSenderTest, StartupEndsAfterRoundsWithoutGrowth) {
  struct Case {
    const char* profile;
    int rounds_to_exit;
  };
  const Case cases[] = {{"standard", 3}, {"conservative", 2}, {"aggressive", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto sender = NewBbrForTest(c.profile);
    RoundDriver driver(*sender);
    for (int i = 0; i < kWarmUpRounds; ++i) driver.Round();
    ASSERT_GT(sender->BestBandwidth(), 0u);
    ASSERT_FALSE(sender->IsAtFullBandwidth());
    int rounds = 0;
    while (!sender->IsAtFullBandwidth() && rounds < 10) {
      driver.Round();
      ++rounds;
    }
    EXPECT_EQ(rounds, c.rounds_to_exit);
    EXPECT_EQ(sender->Mode(), BbrMode::kDrain);  // the standing flight keeps it draining
    EXPECT_FALSE(sender->InSlowStart());
    EXPECT_DOUBLE_EQ(sender->PacingGain(), sender->Profile().drain_gain);
  }
}

TEST(BbrSenderTest, HeavyLossInARoundEndsStartup) {
  struct Case {
    int loss_events;
    bool full_after_next_round;
  };
  // A round without growth that saw 8 loss events losing more than 2 % of the flight ends
  // start-up at the next round start, two rounds before the growth test would.
  const Case cases[] = {{0, false}, {7, false}, {8, true}, {12, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss_events);
    auto sender = NewBbrForTest("standard");
    RoundDriver driver(*sender);
    for (int i = 0; i < kWarmUpRounds; ++i) driver.Round();
    driver.Round(c.loss_events);
    EXPECT_FALSE(sender->IsAtFullBandwidth());
    EXPECT_FALSE(sender->InRecovery());  // losses before full bandwidth: no recovery
    driver.Round();
    EXPECT_EQ(sender->IsAtFullBandwidth(), c.full_after_next_round);
  }
}

TEST(BbrSenderTest, RecoveryAtFullBandwidth) {
  auto sender = NewBbrForTest();
  RoundDriver driver(*sender);
  for (int i = 0; i < 10 && !sender->IsAtFullBandwidth(); ++i) driver.Round();
  ASSERT_TRUE(sender->IsAtFullBandwidth());
  driver.Round(1);
  EXPECT_TRUE(sender->InRecovery());
  EXPECT_LE(sender->GetCongestionWindow(), sender->RecoveryWindow());
  // A loss-free acknowledgement of a packet sent after the loss ends recovery.
  driver.Round();
  EXPECT_FALSE(sender->InRecovery());
}

TEST(BbrSenderTest, ZeroBandwidthLeavesPacingAlone) {
  auto sender = NewBbrForTest();
  FakeRTTStats stats;
  stats.SetAll(50 * kMs);
  sender->SetRTTStatsProvider(&stats);
  const Bandwidth before = sender->PacingRate();
  // Only losses: no sample, no round, nothing changes.
  sender->OnPacketSent(kSecond, 0, 0, kP, true);
  const LostPacketInfo lost[] = {{0, kP}};
  sender->OnCongestionEventEx(kP, kSecond + 60 * kMs, {}, lost);
  EXPECT_EQ(sender->BestBandwidth(), 0u);
  EXPECT_EQ(sender->PacingRate(), before);
  EXPECT_EQ(sender->RoundTripCount(), 0u);
}

// 100 Mbit/s, 50 ms RTT, 1 % random loss, a queue of one BDP: BBR keeps the link at least
// 90 % full after start-up, whatever its profile.
TEST(BbrSenderTest, FillsALossyPath) {
  for (const char* profile : {"standard", "conservative", "aggressive"}) {
    SCOPED_TRACE(profile);
    testing::PathConfig path;
    path.random_loss = 0.01;
    path.seed = 11;
    path.duration = 15 * kSecond;
    auto sender = NewBbrSender(path.packet_size, 32 * path.packet_size, 20000 * path.packet_size, profile);
    testing::PathSimulator simulator(path, *sender);
    std::set<BbrMode> modes;
    simulator.SetObserver([&](const testing::AckEventTrace&) { modes.insert(sender->Mode()); });
    const auto result = simulator.Run();
    const double settled = static_cast<double>(simulator.DeliveredSince(simulator.Now() - 12 * kSecond)) / 12.0;
    EXPECT_GT(settled, 0.9 * path.bottleneck_bytes_per_second);
    EXPECT_EQ(result.timeouts, 0);
    // Every mode was passed through: start-up, drain, the gain cycle, and the PROBE_RTT that
    // the 10-second-old minimum RTT asks for.
    EXPECT_EQ(modes.size(), 4u);
    // The minimum RTT is the path's: 50 ms and a datagram's transmission.
    EXPECT_NEAR(static_cast<double>(sender->MinRtt()), 50.1 * kMs, 0.1 * kMs);
  }
}

}  // namespace
}  // namespace zelk::quic::congestion
