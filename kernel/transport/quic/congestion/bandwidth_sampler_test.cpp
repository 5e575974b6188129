#include "kernel/transport/quic/congestion/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/transport/quic/congestion/testing/fake_rtt_stats.h"

namespace zelk::quic::congestion {
namespace {

using testing::kMs;

constexpr MonoTime kT0 = kSecond;

CongestionEventSample Ack(BandwidthSampler& sampler, MonoTime time, std::vector<PacketNumber> numbers,
                          ByteCount size = 1000, std::vector<PacketNumber> lost = {}) {
  std::vector<AckedPacketInfo> acked;
  for (PacketNumber n : numbers) acked.push_back({n, size, time});
  std::vector<LostPacketInfo> lost_packets;
  for (PacketNumber n : lost) lost_packets.push_back({n, size});
  return sampler.OnCongestionEvent(time, acked, lost_packets, 0, kInfiniteBandwidth, 1);
}

TEST(BandwidthSamplerTest, SamplesByHand) {
  // Packets of 1000 bytes: 0 at t0 (nothing in flight), 1 at +10 ms, 2 at +20 ms; each is
  // acknowledged 100 ms after its send; packet 3 leaves at +125 ms, after those ACKs.
  BandwidthSampler sampler(10);
  sampler.OnPacketSent(kT0, 0, 1000, 0, true);
  sampler.OnPacketSent(kT0 + 10 * kMs, 1, 1000, 1000, true);
  sampler.OnPacketSent(kT0 + 20 * kMs, 2, 1000, 2000, true);

  struct Expect {
    const char* name;
    MonoTime ack_time;
    PacketNumber number;
    Bandwidth bandwidth;
    Duration rtt;
    ByteCount max_inflight;
  };
  // 0: sent into an idle path, infinite send rate; ack rate 1000 B over its own 100 ms.
  // 1: send rate 1000 B / 10 ms = 800,000 bit/s; ack rate 2000 B / 110 ms = 18181 B/s x 8.
  // 2: send rate 2000 B / 20 ms; ack rate 3000 B / 120 ms = 25000 B/s x 8.
  // 3: measured from packet 2, the last acknowledged when it left: send rate 1000 B over
  //    125 - 20 ms, ack rate 1000 B over 225 - 120 ms: 9523 B/s x 8.
  const Expect steps[] = {
      {"idle start", kT0 + 100 * kMs, 0, 80'000, 100 * kMs, 1000},
      {"second", kT0 + 110 * kMs, 1, 145'448, 100 * kMs, 2000},
      {"third", kT0 + 120 * kMs, 2, 200'000, 100 * kMs, 3000},
      {"after the ACKs", kT0 + 225 * kMs, 3, 76'184, 100 * kMs, 1000},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.number == 3) sampler.OnPacketSent(kT0 + 125 * kMs, 3, 1000, 1000, true);
    const auto sample = Ack(sampler, step.ack_time, {step.number});
    EXPECT_EQ(sample.sample_max_bandwidth, step.bandwidth);
    EXPECT_EQ(sample.sample_rtt, step.rtt);
    EXPECT_EQ(sample.sample_max_inflight, step.max_inflight);
    EXPECT_TRUE(sample.last_packet_send_state.is_valid);
    EXPECT_FALSE(sample.sample_is_app_limited);
  }
  EXPECT_EQ(sampler.TotalBytesSent(), 4000);
  EXPECT_EQ(sampler.TotalBytesAcked(), 4000);
}

TEST(BandwidthSamplerTest, NoSampleWithoutElapsedTimeOrRecord) {
  BandwidthSampler sampler(10);
  sampler.OnPacketSent(kT0, 0, 1000, 0, true);
  // Acknowledged in the nanosecond of its A0 point (its own send).
  auto sample = Ack(sampler, kT0, {0});
  EXPECT_EQ(sample.sample_max_bandwidth, 0u);
  EXPECT_EQ(sample.sample_rtt, INT64_MAX);
  EXPECT_FALSE(sample.last_packet_send_state.is_valid);
  // A packet the sampler never saw.
  sample = Ack(sampler, kT0 + kMs, {7});
  EXPECT_EQ(sample.sample_max_bandwidth, 0u);
  // An ACK-only packet is not tracked and not counted.
  sampler.OnPacketSent(kT0 + 2 * kMs, 8, 50, 0, false);
  EXPECT_EQ(sampler.TotalBytesSent(), 1000);
  EXPECT_EQ(sampler.ConnectionStateMap().GetEntry(8), nullptr);
}

TEST(BandwidthSamplerTest, LastPacketSendStateAndLosses) {
  struct Case {
    const char* name;
    std::vector<PacketNumber> acked, lost;
    ByteCount state_total_sent;  // identifies the packet whose state is reported; 0: invalid
  };
  // Packet n leaves with n + 1 thousand bytes sent in total.
  const Case cases[] = {
      {"acknowledged only", {2}, {}, 3000},
      {"lost only", {}, {1}, 2000},
      {"lost after the acknowledged", {0}, {3}, 4000},
      {"acknowledged after the lost", {3}, {1}, 4000},
      {"lost packet never tracked", {2}, {9}, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthSampler sampler(10);
    for (PacketNumber n = 0; n < 4; ++n) sampler.OnPacketSent(kT0 + n * kMs, n, 1000, n * 1000, true);
    const auto sample = Ack(sampler, kT0 + 50 * kMs, c.acked, 1000, c.lost);
    EXPECT_EQ(sample.last_packet_send_state.total_bytes_sent, c.state_total_sent);
    EXPECT_EQ(sampler.TotalBytesLost(), static_cast<ByteCount>(c.lost.size()) * 1000);
  }
}

TEST(BandwidthSamplerTest, AppLimitedPhase) {
  BandwidthSampler sampler(10);
  sampler.OnPacketSent(kT0, 0, 1000, 0, true);
  sampler.OnPacketSent(kT0 + kMs, 1, 1000, 1000, true);
  sampler.OnAppLimited();  // up to packet 1
  EXPECT_TRUE(sampler.IsAppLimited());
  EXPECT_EQ(sampler.EndOfAppLimitedPhase(), 1);
  sampler.OnPacketSent(kT0 + 2 * kMs, 2, 1000, 2000, true);
  Ack(sampler, kT0 + 100 * kMs, {0});
  Ack(sampler, kT0 + 101 * kMs, {1});
  EXPECT_TRUE(sampler.IsAppLimited());  // packet 1 does not pass the phase's end
  const auto sample = Ack(sampler, kT0 + 102 * kMs, {2});
  EXPECT_TRUE(sample.sample_is_app_limited);  // packet 2 left while limited
  EXPECT_FALSE(sampler.IsAppLimited());
  sampler.OnPacketSent(kT0 + 103 * kMs, 3, 1000, 0, true);
  EXPECT_FALSE(Ack(sampler, kT0 + 200 * kMs, {3}).sample_is_app_limited);
}

TEST(BandwidthSamplerTest, ForgetsObsoleteAndNeuteredPackets) {
  BandwidthSampler sampler(10);
  for (PacketNumber n = 0; n < 6; ++n) sampler.OnPacketSent(kT0, n, 1000, n * 1000, true);
  sampler.OnPacketNeutered(4);
  EXPECT_EQ(sampler.TotalBytesNeutered(), 1000);
  sampler.RemoveObsoletePackets(3);
  EXPECT_EQ(sampler.ConnectionStateMap().FirstPacket(), 3);
  EXPECT_EQ(sampler.ConnectionStateMap().NumberOfPresentEntries(), 2);  // 3 and 5
}

TEST(MaxAckHeightTrackerTest, ExtraBytesOfAnEpoch) {
  // 8 Mbit/s = 1,000,000 bytes per second = 1000 bytes per millisecond.
  constexpr Bandwidth kRate = 8'000'000;
  MaxAckHeightTracker tracker(10);
  struct Step {
    const char* name;
    Duration at;
    ByteCount bytes;
    ByteCount extra;
    ByteCount height;
    uint64_t epochs;
  };
  const Step steps[] = {
      {"the first ACK starts an epoch", 0, 2000, 0, 0, 1},
      // Expected after 1 ms: 1000 bytes; 2000 > 1000 so the epoch goes on with 5000.
      {"aggregated", 1 * kMs, 3000, 4000, 4000, 1},
      // Expected after 10 ms: 10,000 bytes; 5000 are behind: a new epoch.
      {"caught up", 10 * kMs, 1500, 0, 4000, 2},
      // 1 ms later 1000 bytes are expected and 1500 had come: 2000 - 1000 extra.
      {"aggregated again", 11 * kMs, 500, 1000, 4000, 2},
      // 2000 bytes after 3 ms, below the 3000 expected: a new epoch.
      {"on time", 13 * kMs, 1000, 0, 4000, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(tracker.Update(kRate, false, 1, 10, 5, kT0 + step.at, step.bytes), step.extra);
    EXPECT_EQ(tracker.Get(), step.height);
    EXPECT_EQ(tracker.NumAckAggregationEpochs(), step.epochs);
  }
  tracker.Reset(123, 4);
  EXPECT_EQ(tracker.Get(), 123);
}

TEST(MaxAckHeightTrackerTest, ThresholdNewEpochAfterRoundAndBandwidthIncrease) {
  constexpr Bandwidth kRate = 8'000'000;
  {
    // With the threshold 2.0 the epoch goes on only while 2 x the expected bytes are behind.
    MaxAckHeightTracker tracker(10);
    tracker.SetAckAggregationBandwidthThreshold(2.0);
    tracker.Update(kRate, false, 1, 10, 5, kT0, 1500);
    EXPECT_EQ(tracker.Update(kRate, false, 1, 10, 6, kT0 + kMs, 1000), 0);  // 1500 <= 2000
    EXPECT_EQ(tracker.NumAckAggregationEpochs(), 2);
  }
  {
    // A full round after the epoch began (an ACK of a packet sent after it) starts another.
    MaxAckHeightTracker tracker(10);
    tracker.SetStartNewAggregationEpochAfterFullRound(true);
    tracker.Update(kRate, false, 1, 10, 5, kT0, 5000);
    EXPECT_GT(tracker.Update(kRate, false, 1, 12, 10, kT0 + kMs, 1000), 0);
    EXPECT_EQ(tracker.Update(kRate, false, 1, 12, 11, kT0 + 2 * kMs, 1000), 0);
  }
  {
    // A bandwidth increase shrinks the saved heights to what the new bandwidth leaves.
    MaxAckHeightTracker tracker(10);
    tracker.SetReduceExtraAckedOnBandwidthIncrease(true);
    tracker.Update(kRate, false, 1, 10, 5, kT0, 5000);
    EXPECT_EQ(tracker.Update(kRate, false, 1, 10, 6, kT0 + kMs, 1000), 5000);  // 6000 - 1000
    // Twice the rate explains 2000 of the 6000 bytes of that event's millisecond.
    tracker.Update(2 * kRate, true, 2, 10, 7, kT0 + 100 * kMs, 100);
    EXPECT_EQ(tracker.Get(), 4000);
  }
}

TEST(WindowedFilterTest, KeepsTheBestOfTheWindow) {
  struct Step {
    uint64_t sample, time;
    uint64_t best, second, third;
  };
  const Step steps[] = {
      {100, 1, 100, 100, 100},   // the first sample fills all three
      {90, 2, 100, 100, 100},    // worse, and the best is fresh
      {80, 4, 100, 80, 80},      // second best older than a quarter window (2.5) is replaced
      {85, 5, 100, 85, 85},      // better than both runners-up
      {70, 11, 100, 85, 70},     // the best (time 1) is 10 old: still in the window; the third
                                 // (= second) is older than half a window: replaced
      {60, 12, 85, 70, 60},      // 11 old: the runners-up move up
      {200, 13, 200, 200, 200},  // a new best resets the filter
  };
  WindowedFilter<uint64_t> filter(10);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.time);
    filter.Update(step.sample, step.time);
    EXPECT_EQ(filter.GetBest(), step.best);
    EXPECT_EQ(filter.GetSecondBest(), step.second);
    EXPECT_EQ(filter.GetThirdBest(), step.third);
  }
  // Everything expired: the new sample is all three.
  filter.Update(5, 30);
  EXPECT_EQ(filter.GetBest(), 5u);
  filter.Clear();
  EXPECT_EQ(filter.GetBest(), 0u);
}

TEST(WindowedFilterTest, EmptyByTime) {
  // Recognised as empty by a time of 0, a zero sample fed at a later round is kept.
  WindowedFilter<uint64_t> filter(10, true);
  filter.Update(0, 3);
  filter.Update(7, 0);
  EXPECT_EQ(filter.GetBest(), 7u);
  WindowedFilter<uint64_t> by_sample(10);
  by_sample.Update(0, 3);
  by_sample.Update(0, 4);
  EXPECT_EQ(by_sample.GetBest(), 0u);
}

TEST(PacketNumberIndexedQueueTest, EmplaceGetRemove) {
  PacketNumberIndexedQueue<int> queue(4);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.LastPacket(), -1);
  EXPECT_FALSE(queue.Emplace(-1, 1));
  EXPECT_TRUE(queue.Emplace(10, 100));
  EXPECT_FALSE(queue.Emplace(10, 101));  // not above the last
  EXPECT_FALSE(queue.Emplace(9, 101));
  EXPECT_EQ(queue.EntrySlotsUsed(), 1);
  EXPECT_TRUE(queue.Emplace(15, 150));  // a jump of 5: 4 absent slots
  EXPECT_EQ(queue.EntrySlotsUsed(), 6);
  EXPECT_EQ(queue.NumberOfPresentEntries(), 2);
  EXPECT_EQ(queue.LastPacket(), 15);
  for (PacketNumber n = 11; n < 15; ++n) EXPECT_EQ(queue.GetEntry(n), nullptr);
  ASSERT_NE(queue.GetEntry(15), nullptr);
  EXPECT_EQ(*queue.GetEntry(15), 150);
  EXPECT_EQ(queue.GetEntry(16), nullptr);
  EXPECT_EQ(queue.GetEntry(9), nullptr);

  int seen = 0;
  EXPECT_FALSE(queue.Remove(12, [&](int v) { seen = v; }));
  EXPECT_TRUE(queue.Remove(10, [&](int v) { seen = v; }));
  EXPECT_EQ(seen, 100);
  // The leading absent slots go with the first packet.
  EXPECT_EQ(queue.FirstPacket(), 15);
  EXPECT_EQ(queue.EntrySlotsUsed(), 1);
  EXPECT_TRUE(queue.Remove(15, [](int) {}));
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.FirstPacket(), -1);
  // An emptied queue starts again anywhere.
  EXPECT_TRUE(queue.Emplace(3, 30));
  EXPECT_EQ(queue.FirstPacket(), 3);
}

TEST(PacketNumberIndexedQueueTest, RemoveUpToAndGrowth) {
  PacketNumberIndexedQueue<int> queue(2);
  for (PacketNumber n = 0; n < 1000; n += 2) ASSERT_TRUE(queue.Emplace(n, static_cast<int>(n)));
  EXPECT_EQ(queue.EntrySlotsUsed(), 999);
  queue.RemoveUpTo(501);  // drops 0..500, then the absent 501
  EXPECT_EQ(queue.FirstPacket(), 502);
  EXPECT_EQ(queue.NumberOfPresentEntries(), 249);
  EXPECT_EQ(*queue.GetEntry(998), 998);
  queue.RemoveUpTo(5000);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.FirstPacket(), -1);
}

TEST(BandwidthSamplerTest, OverestimateAvoidanceRestartsCandidatesAfterIdle) {
  BandwidthSampler sampler(10);
  sampler.EnableOverestimateAvoidance();
  EXPECT_DOUBLE_EQ(sampler.Tracker().AckAggregationBandwidthThreshold(), 2.0);
  sampler.OnPacketSent(kT0, 0, 1000, 0, true);
  sampler.OnPacketSent(kT0 + kMs, 1, 1000, 1000, true);
  Ack(sampler, kT0 + 100 * kMs, {0});
  Ack(sampler, kT0 + 150 * kMs, {1});
  EXPECT_GE(sampler.A0Candidates().Len(), 2);
  // Idle, then a send with nothing in flight: one candidate, at the send.
  sampler.OnPacketSent(kT0 + 5 * kSecond, 2, 1000, 0, true);
  ASSERT_EQ(sampler.A0Candidates().Len(), 1);
  EXPECT_EQ(sampler.A0Candidates().Front().ack_time, kT0 + 5 * kSecond);
  EXPECT_EQ(sampler.A0Candidates().Front().total_bytes_acked, 2000);
  // Its sample measures 1000 bytes over its own 100 ms.
  EXPECT_EQ(Ack(sampler, kT0 + 5100 * kMs, {2}).sample_max_bandwidth, 80'000u);
}

TEST(RecentAckPointsTest, UpdateOrder) {
  RecentAckPoints points;
  points.Update(10, 100);
  EXPECT_EQ(points.LessRecentPoint().ack_time, 10);  // the less recent one is still empty
  points.Update(20, 200);
  EXPECT_EQ(points.LessRecentPoint().total_bytes_acked, 100);
  EXPECT_EQ(points.MostRecentPoint().total_bytes_acked, 200);
  points.Update(15, 250);  // earlier: only the time moves back
  EXPECT_EQ(points.MostRecentPoint().ack_time, 15);
  EXPECT_EQ(points.MostRecentPoint().total_bytes_acked, 250);
  EXPECT_EQ(points.LessRecentPoint().ack_time, 10);
}

}  // namespace
}  // namespace zelk::quic::congestion
