/*
 * Pins down the arithmetic of the Brutal sender and its pacer, from single formulas up to a whole
 * simulated connection. ACK frames made by ReportFrame move the ack rate, which in turn scales the
 * pacing rate and the window. The pacer is also tested alone with a fixed rate function, so a
 * wrong send time can be told from a wrong rate. The last two tests run the sender over a
 * simulated path and compare delivered bytes, losses and ack rate with what the formulas predict.
 * Table rows use EXPECT with a named trace, so one failing row does not hide the rest.
 */
#include "kernel/transport/quic/congestion/brutal.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/transport/quic/congestion/testing/fake_rtt_stats.h"
#include "kernel/transport/quic/congestion/testing/path_simulator.h"

namespace zelk::quic::congestion {
namespace {

using testing::FakeRTTStats;

using testing::kMs;

// Reports one ACK frame with `acked` packets acknowledged and `lost` lost.
void ReportFrame(BrutalSender& sender, MonoTime time, int acked, int lost) {
  // Each entry is a copy with packet number 1, and the bytes in flight are 0: the expected ack
  // rates depend only on how many entries each list has.
  std::vector<AckedPacketInfo> acked_packets(acked, AckedPacketInfo{1, 1280, time});
  std::vector<LostPacketInfo> lost_packets(lost, LostPacketInfo{1, 1280});
  sender.OnCongestionEventEx(0, time, acked_packets, lost_packets);
}

// The window is a multiple of rate x RTT: 2 x 1,250,000 x 0.1 s = 250,000 bytes for the standard
// flavour, 1.5 x for Hysteria v1. At 1 byte per second and 10 ms the product is below one byte, so
// the result must be raised to one datagram (1280 or 1252), or nothing could ever be sent.
TEST(BrutalSenderTest, WindowFollowsRateAndRTT) {
  struct Case {
    const char* name;
    BrutalFlavor flavor;
    int64_t bps;
    Duration latest, smoothed;
    ByteCount window;
  };
  const Case cases[] = {
      {"10 Mbit/s over 100 ms", BrutalFlavor::kStandard, 1'250'000, 100 * kMs, 100 * kMs, 250'000},
      {"Hysteria v1: 1.5 x", BrutalFlavor::kHysteriaV1, 1'250'000, 100 * kMs, 100 * kMs, 187'500},
      {"Hysteria v1 takes the larger latest RTT", BrutalFlavor::kHysteriaV1, 1'250'000, 200 * kMs, 100 * kMs, 375'000},
      {"standard ignores the latest RTT", BrutalFlavor::kStandard, 1'250'000, 200 * kMs, 100 * kMs, 250'000},
      {"no smoothed RTT yet", BrutalFlavor::kStandard, 1'250'000, 0, 0, 10240},
      {"tiny rate: one datagram", BrutalFlavor::kStandard, 1, 10 * kMs, 10 * kMs, 1280},
      {"tiny rate, Hysteria v1: one datagram, never 0", BrutalFlavor::kHysteriaV1, 1, 10 * kMs, 10 * kMs, 1252},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrutalSender sender(c.bps, c.flavor);
    FakeRTTStats stats;
    stats.latest = c.latest;
    stats.smoothed = c.smoothed;
    sender.SetRTTStatsProvider(&stats);
    EXPECT_EQ(sender.GetCongestionWindow(), c.window);
    EXPECT_TRUE(sender.CanSend(c.window - 1));
    // The standard flavour allows the window to be filled exactly; Hysteria v1 stops short.
    EXPECT_EQ(sender.CanSend(c.window), c.flavor == BrutalFlavor::kStandard);
    EXPECT_FALSE(sender.CanSend(c.window + 1));
    EXPECT_FALSE(sender.InSlowStart());
    EXPECT_FALSE(sender.InRecovery());
  }
  // A sender that was never given RTT statistics must answer with the same fallback window as one
  // whose smoothed RTT is still 0.
  BrutalSender without_stats(1'250'000);
  EXPECT_EQ(without_stats.GetCongestionWindow(), 10240);
}

// Frame times are in seconds and choose the slot by their whole second, so 10 and 10.5 share one
// while 14.9 belongs to second 14. The sum over the slots gives the rate: 45 of 50 at second 10
// plus 50 of 50 at second 12 is 95 / 100 = 0.95. Where second 10 must have dropped out, the
// expected value is exactly 1.0; had its 90 of 100 stayed, the result would be 140 / 150.
TEST(BrutalSenderTest, AckRateOverFiveOneSecondSlots) {
  struct Frame {
    double seconds;
    int acked, lost;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    double ack_rate;
  };
  const Case cases[] = {
      {"fewer than 50 packets say nothing", {{10, 0, 49}}, 1.0},
      {"half lost is floored at 0.8", {{10, 100, 100}}, 0.8},
      {"10 % lost", {{10, 90, 10}}, 0.9},
      {"one frame of 40 is too few", {{10, 40, 0}}, 1.0},
      {"two frames in one second add up", {{10, 40, 0}, {10.5, 5, 5}}, 0.9},
      {"slots of two seconds add up", {{10, 45, 5}, {12, 50, 0}}, 0.95},
      {"five seconds later the slot is reused", {{10, 90, 10}, {15, 50, 0}}, 1.0},
      {"slots older than five seconds are left out", {{10, 45, 5}, {16, 50, 0}}, 1.0},
      {"a five-second-old slot still counts", {{10, 45, 5}, {14.9, 50, 0}}, 0.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrutalSender sender(1'000'000);
    for (const auto& frame : c.frames) {
      ReportFrame(sender, static_cast<MonoTime>(frame.seconds * kSecond), frame.acked, frame.lost);
    }
    EXPECT_DOUBLE_EQ(sender.AckRate(), c.ack_rate);
  }
}

// One frame of 100 packets is enough to pass the 50-packet minimum, and 80 % acknowledged lands
// exactly on the floor, so these are the largest rate and window this sender can reach at this
// RTT.
TEST(BrutalSenderTest, LossRaisesPacingRateAndWindow) {
  BrutalSender sender(1'250'000);
  FakeRTTStats stats;
  stats.SetAll(100 * kMs);
  sender.SetRTTStatsProvider(&stats);
  ReportFrame(sender, 20 * kSecond, 80, 20);
  EXPECT_DOUBLE_EQ(sender.AckRate(), 0.8);
  EXPECT_EQ(sender.PacingRate(), 1'562'500u);        // 1.25 x bps
  EXPECT_EQ(sender.GetCongestionWindow(), 312'500);  // 2.5 x bps x RTT
}

// The burst is the larger of the rate over the burst interval and ten datagrams: at 1 MB/s, 4 ms
// is only 4,000 bytes, so 12,800 wins. Sending the whole budget leaves zero, and the delay is then
// the time to earn one datagram, but at least 1 ms.
TEST(PacerTest, BurstsAndNextSendTimes) {
  struct Case {
    const char* name;
    PacerOptions options;
    BytesPerSecond rate;
    ByteCount first_budget;  // before any send
    Duration empty_delay;    // after a send that used up the budget
  };
  const Case cases[] = {
      {"1 MB/s: ten datagrams, 1.28 ms per datagram", {4 * kMs, 1280, 12800}, 1'000'000, 12'800, 1'280'000},
      {"1 GB/s: 4 ms of rate, the 1 ms minimum", {4 * kMs, 1280, 12800}, 1'000'000'000, 4'000'000, kMs},
      {"2 ms bursts", {2 * kMs, 1252, 12520}, 1'000'000'000, 2'000'000, kMs},
      {"an infinite rate: ten datagrams", {2 * kMs, 1252, -1}, kInfiniteRate, 12'520, kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesPerSecond rate = c.rate;
    Pacer pacer([&rate] { return rate; }, c.options);
    EXPECT_EQ(pacer.Budget(5 * kSecond), c.first_budget);
    EXPECT_EQ(pacer.TimeUntilSend(), 0);
    const MonoTime sent = 5 * kSecond;
    pacer.SentPacket(sent, c.first_budget);
    EXPECT_EQ(pacer.TimeUntilSend(), sent + c.empty_delay);
  }
}

TEST(PacerTest, BudgetRefillsAtTheRateUpToTheBurst) {
  Pacer pacer([] { return BytesPerSecond{1'000'000}; }, PacerOptions{4 * kMs, 1280, 12800});
  const MonoTime start = 10 * kSecond;
  pacer.SentPacket(start, 1280);  // 12800 - 1280 left
  EXPECT_EQ(pacer.Budget(start), 11'520);
  EXPECT_EQ(pacer.TimeUntilSend(), 0);  // at least one datagram left
  pacer.SentPacket(start, 11'520 - 1000);
  EXPECT_EQ(pacer.Budget(start), 1000);
  // 280 bytes missing at 1 byte/us: 280 us, raised to the 1 ms minimum.
  EXPECT_EQ(pacer.TimeUntilSend(), start + kMs);
  // 1 ms at 1 byte/us adds 1,000 bytes to the 1,000 left. Asking for a budget does not use it up
  // or move the clock, which is why the send below can still go back to start + 1 ms after a query
  // one second ahead.
  EXPECT_EQ(pacer.Budget(start + kMs), 2000);
  EXPECT_EQ(pacer.Budget(start + kSecond), 12'800);  // capped at the burst
  pacer.SentPacket(start + kMs, 5000);               // more than the budget: nothing left, not negative
  EXPECT_EQ(pacer.Budget(start + kMs), 0);
  EXPECT_EQ(pacer.TimeUntilSend(), start + kMs + 1'280'000);
}

TEST(BrutalSenderTest, PacesWithItsRate) {
  BrutalSender sender(1'000'000);
  EXPECT_TRUE(sender.HasPacingBudget(kSecond));
  EXPECT_EQ(sender.TimeUntilSend(0), 0);
  // Ten datagrams of 1280 bytes at the same instant use up exactly the 12,800-byte burst.
  for (int i = 0; i < 10; ++i) sender.OnPacketSent(kSecond, i * 1280, i, 1280, true);
  EXPECT_FALSE(sender.HasPacingBudget(kSecond));
  EXPECT_EQ(sender.TimeUntilSend(12800), kSecond + 1'280'000);
  EXPECT_TRUE(sender.HasPacingBudget(kSecond + 1'280'000));
  // The 1,280 bytes earned so far are a full datagram at the old size but not at 1400, so the same
  // instant now has to answer no. The new size must reach the pacer as well.
  sender.SetMaxDatagramSize(1400);
  EXPECT_FALSE(sender.HasPacingBudget(kSecond + 1'280'000));
  EXPECT_EQ(sender.GetPacer().MaxDatagramSize(), 1400);
}

// On a 100 Mbit/s, 50 ms path with 5 % random loss, Brutal set to 40 Mbit/s delivers its
// rate: it paces at rate / 0.95 and the 5 % that vanish leave the rate itself.
TEST(BrutalSenderTest, HoldsItsRateUnderRandomLoss) {
  for (const auto flavor : {BrutalFlavor::kStandard, BrutalFlavor::kHysteriaV1}) {
    SCOPED_TRACE(flavor == BrutalFlavor::kStandard ? "standard" : "Hysteria v1");
    constexpr int64_t kRate = 5'000'000;  // 40 Mbit/s
    BrutalSender sender(kRate, flavor);
    testing::PathConfig path;
    path.random_loss = 0.05;
    path.seed = 7;
    path.duration = 20 * kSecond;
    testing::PathSimulator simulator(path, sender);
    const auto result = simulator.Run();
    // Only the last 15 of the 20 seconds count, which leaves the ack rate time to fill its
    // five-second window before goodput is measured.
    const MonoTime settled = simulator.Now() - 15 * kSecond;
    const double goodput = static_cast<double>(simulator.DeliveredSince(settled)) / 15.0;
    // The lower bound tells compensation from its absence: without dividing by the ack rate, 5 %
    // loss would leave 0.95 x the rate, below 0.97.
    EXPECT_GT(goodput, 0.97 * kRate);
    EXPECT_LT(goodput, 1.03 * kRate);
    EXPECT_NEAR(sender.AckRate(), 0.95, 0.01);
    EXPECT_GT(result.packets_lost_random, 0);
    EXPECT_EQ(result.packets_dropped_queue, 0);
  }
}

// Above the bottleneck Brutal does not back off: it keeps the queue full and loses what
// does not fit, pacing at most 1.25 x its rate.
TEST(BrutalSenderTest, DoesNotBackOffAboveTheBottleneck) {
  constexpr int64_t kRate = 25'000'000;  // 200 Mbit/s into a 100 Mbit/s link
  BrutalSender sender(kRate);
  testing::PathConfig path;
  path.duration = 10 * kSecond;
  testing::PathSimulator simulator(path, sender);
  const auto result = simulator.Run();
  EXPECT_DOUBLE_EQ(sender.AckRate(), 0.8);
  // At the 0.8 floor the sender paces at 25 / 0.8 = 31.25 MB/s into a 12.5 MB/s link, so about 60
  // % cannot fit. A third is a loose lower bound for that.
  EXPECT_GT(result.packets_dropped_queue, result.packets_sent / 3);
  EXPECT_GT(result.Utilisation(path), 0.9);
}

}  // namespace
}  // namespace zelk::quic::congestion
