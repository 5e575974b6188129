#include "kernel/transport/quic/congestion/bbr_v1_sender.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "kernel/transport/quic/congestion/testing/fake_rtt_stats.h"
#include "kernel/transport/quic/congestion/testing/path_simulator.h"

namespace zelk::quic::congestion {
namespace {

using testing::FakeRTTStats;
using testing::kMs;
using testing::kP;

std::unique_ptr<BbrV1Sender> NewBbrV1ForTest(ByteCount window = 32 * kP) {
  return NewBbrV1Sender(kP, window, 10000 * kP);
}

void AckEvent(BbrV1Sender& sender, MonoTime time, ByteCount prior, std::vector<PacketNumber> acked,
              std::vector<PacketNumber> lost = {}) {
  std::vector<AckedPacketInfo> acked_packets;
  for (PacketNumber n : acked) acked_packets.push_back({n, kP, time});
  std::vector<LostPacketInfo> lost_packets;
  for (PacketNumber n : lost) lost_packets.push_back({n, kP});
  sender.OnCongestionEventEx(prior, time, acked_packets, lost_packets);
}

TEST(BbrV1SenderTest, FreshSender) {
  auto sender = NewBbrV1ForTest();
  FakeRTTStats stats;
  sender->SetRTTStatsProvider(&stats);
  EXPECT_EQ(sender->GetCongestionWindow(), 40'960);
  EXPECT_TRUE(sender->InSlowStart());
  EXPECT_DOUBLE_EQ(sender->PacingGain(), 2.77);
  EXPECT_DOUBLE_EQ(sender->CongestionWindowGain(), 2.77);
  EXPECT_EQ(sender->BandwidthEstimate(), kInfiniteBandwidth);
  // No smoothed RTT: the pacer allows bursts of ten 1252-byte datagrams and the target is
  // the minimum window.
  EXPECT_EQ(sender->GetPacer().Budget(kSecond), 12'520);
  EXPECT_EQ(sender->GetTargetCongestionWindow(2.0), 4 * kP);
  EXPECT_EQ(sender->MaxCongestionWindow(), 10000 * kP);
  // CanSend and TimeUntilSend remember the flight they were told.
  EXPECT_TRUE(sender->CanSend(1000));
  EXPECT_EQ(sender->GetBytesInFlight(), 1000);
  sender->TimeUntilSend(2000);
  EXPECT_EQ(sender->GetBytesInFlight(), 2000);
}

// The estimate is the window over the smoothed RTT, so the target at gain 2 is
// 2 x window x min RTT / smoothed RTT: above the window while the smoothed RTT stays below
// twice the minimum.
TEST(BbrV1SenderTest, TargetFollowsWindowOverSmoothedRtt) {
  struct Case {
    Duration smoothed;
    double gain;
    ByteCount target;
  };
  const Case cases[] = {
      {100 * kMs, 2.0, 81'920},  // 2 x 40,960
      {150 * kMs, 2.0, 54'613},  // 2 x 40,960 x 100 / 150
      {200 * kMs, 2.0, 40'960},  // equal at twice the minimum
      {250 * kMs, 2.0, 32'768},    {100 * kMs, 1.0, 40'960},
      {10 * kSecond, 1.0, 4 * kP},  // never below the minimum window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.smoothed);
    auto sender = NewBbrV1ForTest();
    FakeRTTStats stats;
    sender->SetRTTStatsProvider(&stats);
    // One packet from an idle start, acknowledged after 100 ms: the minimum RTT.
    sender->OnPacketSent(kSecond, 0, 0, kP, true);
    stats.smoothed = c.smoothed;
    AckEvent(*sender, kSecond + 100 * kMs, kP, {0});
    ASSERT_EQ(sender->MinRtt(), 100 * kMs);
    const ByteCount window = sender->GetCongestionWindow();
    // 40,960 + the one acknowledged packet while below the target (or below the initial
    // window of acknowledged bytes).
    ASSERT_EQ(window, 40'960 + kP);
    const double scale = 40'960.0 / static_cast<double>(window);
    EXPECT_NEAR(static_cast<double>(sender->GetTargetCongestionWindow(c.gain)) * scale, static_cast<double>(c.target),
                2.0 + (c.target == 4 * kP ? 10'000 : 0));
  }
}

TEST(BbrV1SenderTest, RecoveryEndsOnALossFreeAckOfANewerPacket) {
  auto sender = NewBbrV1ForTest();
  FakeRTTStats stats;
  stats.SetAll(100 * kMs);
  sender->SetRTTStatsProvider(&stats);
  for (PacketNumber n = 0; n < 10; ++n) sender->OnPacketSent(kSecond + n * kMs, n * kP, n, kP, true);
  AckEvent(*sender, kSecond + 105 * kMs, 10 * kP, {5}, {0});
  EXPECT_TRUE(sender->InRecovery());  // in start-up too
  EXPECT_LE(sender->GetCongestionWindow(), sender->RecoveryWindow());
  AckEvent(*sender, kSecond + 106 * kMs, 8 * kP, {6});
  EXPECT_TRUE(sender->InRecovery());  // packet 6 was sent before the loss was seen
  sender->OnPacketSent(kSecond + 107 * kMs, 7 * kP, 10, kP, true);
  AckEvent(*sender, kSecond + 207 * kMs, 8 * kP, {10});
  EXPECT_FALSE(sender->InRecovery());
}

TEST(BbrV1SenderTest, OnlyLossesChangeNoRoundRecoveryOrSample) {
  auto sender = NewBbrV1ForTest();
  FakeRTTStats stats;
  stats.SetAll(100 * kMs);
  sender->SetRTTStatsProvider(&stats);
  for (PacketNumber n = 0; n < 4; ++n) sender->OnPacketSent(kSecond, n * kP, n, kP, true);
  AckEvent(*sender, kSecond + 150 * kMs, 4 * kP, {}, {0, 1});
  EXPECT_EQ(sender->RoundTripCount(), 0u);
  EXPECT_FALSE(sender->InRecovery());
  EXPECT_EQ(sender->MaxBandwidth(), 0u);
  EXPECT_EQ(sender->MinRtt(), 0);
}

TEST(BbrV1SenderTest, DatagramSizeChanges) {
  auto at_minimum = NewBbrV1ForTest(4 * kP);
  at_minimum->SetMaxDatagramSize(1400);
  EXPECT_EQ(at_minimum->GetCongestionWindow(), 5600);
  EXPECT_EQ(at_minimum->MaxCongestionWindow(), 10000 * 1400);
  auto other = NewBbrV1ForTest();
  other->SetMaxDatagramSize(1400);
  EXPECT_EQ(other->GetCongestionWindow(), 40'960);
  EXPECT_EQ(other->GetPacer().MaxDatagramSize(), 1400);
  EXPECT_THROW(other->SetMaxDatagramSize(1300), std::logic_error);
}

// Behind a drop-tail queue of one BDP the smoothed RTT can never reach twice the minimum, so
// after start-up the target (window gain 2 or more) stays above the window and the window
// grows by what is acknowledged up to its limit of 10000 datagrams: the link is full (and
// the queue overflows). The pacer follows the window, not the drain gain, so the flight
// stays above the one-gain target and the sender does not leave DRAIN on such a path.
TEST(BbrV1SenderTest, WindowGrowsToItsLimitWhileRttStaysBelowTwiceTheMinimum) {
  testing::PathConfig path;
  path.duration = 6 * kSecond;
  auto sender = NewBbrV1Sender(path.packet_size, 32 * 1280, 10000 * 1280);
  testing::PathSimulator simulator(path, *sender);
  Duration largest_srtt = 0;
  simulator.SetObserver(
      [&](const testing::AckEventTrace&) { largest_srtt = std::max(largest_srtt, simulator.Stats().SmoothedRTT()); });
  const auto result = simulator.Run();
  const double settled = static_cast<double>(simulator.DeliveredSince(simulator.Now() - 4 * kSecond)) / 4.0;
  EXPECT_GT(settled, 0.9 * path.bottleneck_bytes_per_second);
  EXPECT_EQ(result.max_window, 10000 * path.packet_size);
  EXPECT_LT(largest_srtt, 2 * sender->MinRtt());
  EXPECT_TRUE(sender->IsAtFullBandwidth());
  EXPECT_NE(sender->Mode(), BbrMode::kStartup);
  EXPECT_GE(sender->CongestionWindowGain(), 2.0);
}

}  // namespace
}  // namespace zelk::quic::congestion
