#include "kernel/transport/quic/congestion/cubic_sender.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kernel/transport/quic/congestion/testing/fake_rtt_stats.h"
#include "kernel/transport/quic/congestion/testing/path_simulator.h"

namespace zelk::quic::congestion {
namespace {

using testing::FakeRTTStats;
using testing::kMs;

using testing::kP;

std::unique_ptr<CubicSender> NewSenderForTest(bool reno, ByteCount window = 32 * kP) {
  return NewCubicSender(reno, kP, window, 20000 * kP);
}

// Acknowledges packet `number` of a connection that fills its window.
void AckWindowLimited(CubicSender& sender, PacketNumber number, MonoTime time) {
  sender.OnPacketAcked(number, kP, sender.GetCongestionWindow(), time);
}

TEST(CubicSenderTest, FreshSender) {
  for (const bool reno : {false, true}) {
    SCOPED_TRACE(reno ? "NewReno" : "CUBIC");
    auto sender = NewSenderForTest(reno);
    FakeRTTStats stats;
    sender->SetRTTStatsProvider(&stats);
    EXPECT_EQ(sender->GetCongestionWindow(), 40'960);
    EXPECT_TRUE(sender->InSlowStart());
    EXPECT_FALSE(sender->InRecovery());
    EXPECT_EQ(sender->BandwidthEstimate(), kInfiniteBandwidth);
    // Ten datagrams of the pacer's own initial size until an RTT sample arrives.
    EXPECT_EQ(sender->GetPacer().Budget(kSecond), 12'520);
    EXPECT_TRUE(sender->HasPacingBudget(kSecond));
    EXPECT_TRUE(sender->CanSend(40'959));
    EXPECT_FALSE(sender->CanSend(40'960));
    // With an RTT the pacer runs at 1.25 x window / RTT: 40,960 x 8 / 0.1 s = 3,276,800 bit/s.
    stats.SetAll(100 * kMs);
    EXPECT_EQ(sender->BandwidthEstimate(), 3'276'800u);
    EXPECT_EQ(sender->GetPacer().MaxBurstSize(), 12'520);  // 2 ms of 512,000 B/s is less
  }
}

TEST(CubicSenderTest, SlowStartAddsOneDatagramPerAckUpToTheLimit) {
  struct Case {
    const char* name;
    ByteCount window;
    ByteCount prior_in_flight;  // -1: the window itself
    ByteCount window_after;
  };
  const Case cases[] = {
      {"window-limited", 40'960, -1, 40'960 + kP},
      {"over half the window in slow start counts as limited", 40'960, 20'481, 40'960 + kP},
      {"half the window or less is application-limited", 40'960, 20'480, 40'960},
      {"within three datagrams of the window", 40'960, 40'960 - 3 * kP, 40'960 + kP},
      {"one datagram below the limit", 20000 * kP - kP, -1, 20000 * kP},
      {"at the limit of 20000 datagrams", 20000 * kP, -1, 20000 * kP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = NewSenderForTest(false, c.window);
    FakeRTTStats stats;
    stats.SetAll(50 * kMs);
    sender->SetRTTStatsProvider(&stats);
    sender->OnPacketSent(kSecond, 0, 1, kP, true);
    const ByteCount prior = c.prior_in_flight < 0 ? c.window : c.prior_in_flight;
    sender->OnPacketAcked(1, kP, prior, kSecond + 50 * kMs);
    EXPECT_EQ(sender->GetCongestionWindow(), c.window_after);
    EXPECT_TRUE(sender->InSlowStart());
  }
}

TEST(CubicSenderTest, OneReductionPerWindowOfData) {
  struct Case {
    const char* name;
    bool reno;
    ByteCount window, window_after;
  };
  const Case cases[] = {
      {"CUBIC", false, 100'000, 70'000},
      {"NewReno", true, 100'000, 70'000},
      {"never below two datagrams", false, 3000, 2 * kP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = NewSenderForTest(c.reno, c.window);
    FakeRTTStats stats;
    stats.SetAll(50 * kMs);
    sender->SetRTTStatsProvider(&stats);
    for (PacketNumber n = 0; n < 20; ++n) sender->OnPacketSent(kSecond, n * kP, n, kP, true);
    sender->OnCongestionEvent(3, kP, 20 * kP);
    EXPECT_EQ(sender->GetCongestionWindow(), c.window_after);
    EXPECT_EQ(sender->SlowStartThreshold(), c.window_after);
    EXPECT_FALSE(sender->InSlowStart());
    // Packet 5 was sent before the reduction: the same congestion event.
    sender->OnCongestionEvent(5, kP, 19 * kP);
    EXPECT_EQ(sender->GetCongestionWindow(), c.window_after);
    // Acknowledgements of packets sent before the reduction are recovery: no growth.
    AckWindowLimited(*sender, 6, kSecond + 60 * kMs);
    EXPECT_TRUE(sender->InRecovery());
    EXPECT_EQ(sender->GetCongestionWindow(), c.window_after);
    // A packet sent after the reduction ends recovery when it is acknowledged, and a loss of
    // one sent after it reduces again.
    sender->OnPacketSent(kSecond + 70 * kMs, 0, 20, kP, true);
    sender->OnPacketSent(kSecond + 70 * kMs, 0, 21, kP, true);
    AckWindowLimited(*sender, 20, kSecond + 120 * kMs);
    EXPECT_FALSE(sender->InRecovery());
    const ByteCount before = sender->GetCongestionWindow();
    sender->OnCongestionEvent(21, kP, before);
    EXPECT_LT(sender->GetCongestionWindow(), before);
  }
}

TEST(CubicSenderTest, FastConvergenceLowersTheNextOrigin) {
  auto sender = NewSenderForTest(false, 100'000);
  sender->GetCubicForTest().SetLastMaxCongestionWindowForTest(200'000);
  sender->OnPacketSent(kSecond, 0, 1, kP, true);
  sender->OnCongestionEvent(1, kP, kP);
  EXPECT_EQ(sender->GetCongestionWindow(), 70'000);
  EXPECT_EQ(sender->GetCubicForTest().LastMaxCongestionWindow(), 85'000);
}

TEST(CubicSenderTest, NewRenoAddsOneDatagramPerWindow) {
  auto sender = NewSenderForTest(true, 10 * kP);
  FakeRTTStats stats;
  stats.SetAll(50 * kMs);
  sender->SetRTTStatsProvider(&stats);
  sender->OnPacketSent(kSecond, 0, 0, kP, true);
  sender->OnCongestionEvent(0, kP, kP);  // out of slow start at 7 datagrams (8960 bytes)
  ASSERT_EQ(sender->GetCongestionWindow(), 8960);
  for (PacketNumber n = 1; n <= 14; ++n) sender->OnPacketSent(kSecond, 0, n, kP, true);
  for (PacketNumber n = 1; n <= 6; ++n) AckWindowLimited(*sender, n, kSecond + n * kMs);
  EXPECT_EQ(sender->GetCongestionWindow(), 8960);
  AckWindowLimited(*sender, 7, kSecond + 7 * kMs);  // the 7th acknowledgement of 7 datagrams
  EXPECT_EQ(sender->GetCongestionWindow(), 8960 + kP);
}

TEST(CubicSenderTest, RetransmissionTimeout) {
  for (const bool retransmitted : {true, false}) {
    SCOPED_TRACE(retransmitted ? "with retransmission" : "without");
    auto sender = NewSenderForTest(false, 100'000);
    for (PacketNumber n = 0; n < 10; ++n) sender->OnPacketSent(kSecond, 0, n, kP, true);
    sender->OnCongestionEvent(2, kP, 10 * kP);  // window 70,000; packets 0..9 one event
    sender->OnRetransmissionTimeout(retransmitted);
    if (retransmitted) {
      EXPECT_EQ(sender->GetCongestionWindow(), 2 * kP);
      EXPECT_EQ(sender->SlowStartThreshold(), 35'000);
      EXPECT_TRUE(sender->InSlowStart());
    } else {
      EXPECT_EQ(sender->GetCongestionWindow(), 70'000);
      EXPECT_EQ(sender->SlowStartThreshold(), 70'000);
      // The last cutback is forgotten: a loss of an old packet reduces again.
      sender->OnCongestionEvent(4, kP, 10 * kP);
      EXPECT_EQ(sender->GetCongestionWindow(), 49'000);
    }
  }
}

TEST(CubicSenderTest, DatagramSizeChanges) {
  auto sender = NewSenderForTest(false, 2 * kP);
  sender->SetMaxDatagramSize(1400);
  EXPECT_EQ(sender->GetCongestionWindow(), 2800);  // the minimum moves with the size
  EXPECT_EQ(sender->GetPacer().MaxDatagramSize(), 1400);
  auto other = NewSenderForTest(false, 40'960);
  other->SetMaxDatagramSize(1400);
  EXPECT_EQ(other->GetCongestionWindow(), 40'960);
  try {
    other->SetMaxDatagramSize(1300);
    ADD_FAILURE() << "a smaller datagram size was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "congestion BUG: decreased max datagram size from 1400 to 1300");
  }
}

TEST(CubicSenderTest, HybridSlowStartEndsSlowStartOnDelay) {
  auto sender = NewSenderForTest(false);
  FakeRTTStats stats;
  stats.min = 100 * kMs;
  stats.smoothed = stats.latest = 130 * kMs;
  sender->SetRTTStatsProvider(&stats);
  sender->OnPacketSent(kSecond, 0, 0, kP, true);
  for (int sample = 0; sample < 8; ++sample) sender->MaybeExitSlowStart();
  EXPECT_FALSE(sender->InSlowStart());
  EXPECT_EQ(sender->SlowStartThreshold(), 40'960);
}

TEST(CubicSenderTest, ConnectionMigrationStartsOver) {
  auto sender = NewSenderForTest(false);
  sender->OnPacketSent(kSecond, 0, 0, kP, true);
  sender->OnCongestionEvent(0, kP, kP);
  sender->OnConnectionMigration();
  EXPECT_EQ(sender->GetCongestionWindow(), 40'960);
  EXPECT_EQ(sender->SlowStartThreshold(), 20000 * kP);
  EXPECT_FALSE(sender->InRecovery());
}

// On a 100 Mbit/s, 50 ms path with 1 % random loss every reduction is the multiplicative
// decrease of the window at the loss, and it happens once per window of data: never while the
// sender is still recovering from the previous one.
TEST(CubicSenderTest, BacksOffOnRandomLossOncePerWindow) {
  for (const bool reno : {false, true}) {
    SCOPED_TRACE(reno ? "NewReno" : "CUBIC");
    testing::PathConfig path;
    path.random_loss = 0.01;
    path.seed = 3;
    path.duration = 30 * kSecond;
    auto sender = NewCubicSender(reno, path.packet_size, 32 * path.packet_size, 20000 * path.packet_size);
    testing::PathSimulator simulator(path, *sender);
    int reductions = 0;
    int loss_events = 0;
    bool was_in_recovery = false;
    simulator.SetObserver([&](const testing::AckEventTrace& event) {
      if (event.lost > 0) ++loss_events;
      if (event.window_after < event.window_before) {
        ++reductions;
        EXPECT_GT(event.lost, 0u);
        EXPECT_FALSE(was_in_recovery);
        const ByteCount expected = reno ? static_cast<ByteCount>(static_cast<double>(event.window_before) * 0.7)
                                        : static_cast<ByteCount>(static_cast<float>(event.window_before) * 0.7f);
        EXPECT_EQ(event.window_after, std::max(expected, 2 * path.packet_size));
        EXPECT_TRUE(event.in_recovery);
        EXPECT_FALSE(event.in_slow_start);
      }
      was_in_recovery = event.in_recovery;
    });
    const auto result = simulator.Run();
    EXPECT_GT(reductions, 20);
    EXPECT_LE(reductions, loss_events);
    EXPECT_EQ(result.timeouts, 0);
    // Loss-based senders stay far below the link at 1 % loss (about 1.22 / sqrt(p)
    // datagrams per RTT for Reno), yet they keep moving.
    EXPECT_GT(result.Goodput(), 100'000);
    EXPECT_LT(result.Utilisation(path), 0.5);
  }
}

// Without random loss both fill the link and back off when the queue overflows.
TEST(CubicSenderTest, FillsALinkWithoutRandomLoss) {
  for (const bool reno : {false, true}) {
    SCOPED_TRACE(reno ? "NewReno" : "CUBIC");
    testing::PathConfig path;
    path.bottleneck_bytes_per_second = 2'500'000;  // 20 Mbit/s
    path.one_way_delay = 10 * kMs;
    path.duration = 30 * kSecond;
    auto sender = NewCubicSender(reno, path.packet_size, 32 * path.packet_size, 20000 * path.packet_size);
    testing::PathSimulator simulator(path, *sender);
    const auto result = simulator.Run();
    const double settled = static_cast<double>(simulator.DeliveredSince(simulator.Now() - 20 * kSecond)) / 20.0;
    EXPECT_GT(settled, 0.8 * path.bottleneck_bytes_per_second);
    EXPECT_GT(result.packets_dropped_queue, 0);
  }
}

}  // namespace
}  // namespace zelk::quic::congestion
