#include "kernel/transport/quic/recovery/loss_recovery.h"

#include <gtest/gtest.h>

#include "kernel/transport/quic/congestion/bbr_v1_sender.h"
#include "kernel/transport/quic/congestion/cubic_sender.h"
#include "kernel/transport/quic/recovery/range_set.h"

namespace zelk::quic::recovery {
namespace {

constexpr MonoTime kMs = congestion::kMillisecond;

TEST(RangeSet, MergesSplitsAndKeepsTheHighest) {
  RangeSet s;
  EXPECT_TRUE(s.Add(10, 20));
  EXPECT_TRUE(s.Add(30, 40));
  EXPECT_TRUE(s.Add(20, 30));  // touching ranges merge
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_FALSE(s.Add(12, 18));
  s.Remove(15, 35);
  EXPECT_EQ(s.Count(), 2u);
  EXPECT_TRUE(s.Contains(14));
  EXPECT_FALSE(s.Contains(15));
  EXPECT_TRUE(s.Contains(35));
  EXPECT_EQ(s.ContiguousEnd(10), 15u);
  s.Add(50, 51);
  s.KeepHighest(2);
  EXPECT_FALSE(s.Contains(14));
  EXPECT_EQ(s.Min(), 35u);
  EXPECT_EQ(s.End(), 51u);
}

LossRecovery NewRecovery() {
  return LossRecovery(congestion::NewCubicSender(false, 1200, 32 * 1200, 20000 * 1200), 1200);
}

SentPacket Packet(uint64_t pn, MonoTime t) {
  SentPacket p;
  p.pn = pn;
  p.sent = t;
  p.bytes = 1200;
  p.ack_eliciting = true;
  p.items.push_back(CryptoRange{pn * 100, 100});
  return p;
}

TEST(LossRecovery, PacketThresholdTimeThresholdAndRtt) {
  auto r = NewRecovery();
  for (uint64_t pn = 0; pn < 6; ++pn) r.OnPacketSent(Space::kApplication, Packet(pn, pn * kMs));
  EXPECT_EQ(r.BytesInFlight(), 6 * 1200);
  // Packet 5 acknowledged at 100 ms: 0 to 2 are three or more behind and lost, 3 and 4 wait
  // for the time threshold.
  wire::AckFrame ack{0, {{5, 5}}};
  auto out = r.OnAckReceived(Space::kApplication, ack, 0, 100 * kMs);
  ASSERT_EQ(out.acked.size(), 1u);
  ASSERT_EQ(out.lost.size(), 3u);
  EXPECT_EQ(out.lost[0].pn, 0u);
  EXPECT_EQ(out.lost[2].pn, 2u);
  EXPECT_EQ(r.Rtt().LatestRTT(), 95 * kMs);
  EXPECT_EQ(r.BytesInFlight(), 2 * 1200);
  // The loss timer is armed for 3 and 4: 9/8 of the RTT after they left.
  const MonoTime t = r.NextTimeout(true, false, 100 * kMs);
  EXPECT_EQ(t, 3 * kMs + 95 * kMs * 9 / 8);
  auto timeout = r.OnTimeout(t, true, false, true);
  ASSERT_EQ(timeout.lost.size(), 1u);
  EXPECT_EQ(timeout.lost[0].pn, 3u);
  EXPECT_EQ(r.Stats().packets_lost, 4u);
}

// A packet the loss timer declares lost is reported with the space it was sent in, so its
// frames (a handshake's CRYPTO data, a path probe) go again there and not in another.
TEST(LossRecovery, TheLossTimerNamesTheSpaceOfWhatItDeclaredLost) {
  for (const Space space : {Space::kInitial, Space::kHandshake, Space::kApplication}) {
    SCOPED_TRACE(static_cast<int>(space));
    auto r = NewRecovery();
    r.OnPacketSent(space, Packet(0, 0));
    r.OnPacketSent(space, Packet(1, 1 * kMs));
    // Packet 1 acknowledged: 0 is too few packets behind, and waits for the time threshold.
    auto out = r.OnAckReceived(space, wire::AckFrame{0, {{1, 1}}}, 0, 100 * kMs);
    EXPECT_TRUE(out.lost.empty());
    const MonoTime t = r.NextTimeout(true, false, 100 * kMs);
    ASSERT_NE(t, 0);
    auto timeout = r.OnTimeout(t, true, false, true);
    ASSERT_EQ(timeout.lost.size(), 1u);
    EXPECT_EQ(timeout.lost[0].pn, 0u);
    EXPECT_EQ(timeout.lost_space, space);
  }
}

// A PING padded to the size probed: no frames to send again.
SentPacket MtuProbe(uint64_t pn, MonoTime t) {
  SentPacket p = Packet(pn, t);
  p.bytes = 1452;
  p.mtu_probe = true;
  p.items.clear();
  return p;
}

// A path MTU probe lost, by either threshold, says the path may not carry its size; the
// window stays as it was. The same loss of an ordinary packet cuts it, which shows the
// window is watched where a cut would show.
TEST(LossRecovery, ALostPathMtuProbeLeavesTheWindowAsItWas) {
  struct Case {
    const char* name;
    bool probe;
    bool by_timer;  // lost by the time threshold rather than by three later packets acknowledged
  };
  for (const Case c :
       {Case{"probe, packet threshold", true, false}, Case{"probe, time threshold", true, true},
        Case{"ordinary, packet threshold", false, false}, Case{"ordinary, time threshold", false, true}}) {
    SCOPED_TRACE(c.name);
    auto r = NewRecovery();
    r.OnPacketSent(Space::kApplication, c.probe ? MtuProbe(0, 0) : Packet(0, 0));
    const uint64_t later = c.by_timer ? 1 : 3;
    for (uint64_t pn = 1; pn <= later; ++pn) r.OnPacketSent(Space::kApplication, Packet(pn, pn * kMs));
    const auto before = r.Controller().GetCongestionWindow();
    auto out = r.OnAckReceived(Space::kApplication, wire::AckFrame{0, {{1, later}}}, 0, 100 * kMs);
    std::vector<SentPacket> lost = std::move(out.lost);
    auto window = before;
    if (c.by_timer) {
      ASSERT_TRUE(lost.empty());
      window = r.Controller().GetCongestionWindow();  // grown by the acknowledgement
      const MonoTime t = r.NextTimeout(true, false, 100 * kMs);
      ASSERT_NE(t, 0);
      lost = r.OnTimeout(t, true, false, true).lost;
    }
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].pn, 0u);
    EXPECT_EQ(r.Stats().packets_lost, 1u);  // counted as lost all the same
    EXPECT_EQ(r.BytesInFlight(), 0);
    if (c.probe) {
      EXPECT_GE(r.Controller().GetCongestionWindow(), window);
      EXPECT_FALSE(r.Controller().InRecovery());
    } else {
      EXPECT_LT(r.Controller().GetCongestionWindow(), window);
    }
  }
}

// A probe timeout over data sends that data again and collapses the window to two datagrams;
// one with nothing but a path MTU probe in flight repeats no data and sends PINGs, and a lost
// probe is no sign of congestion, so the window stays.
TEST(LossRecovery, AProbeTimeoutOverAPathMtuProbeAloneLeavesTheWindow) {
  for (const bool probe : {true, false}) {
    SCOPED_TRACE(probe ? "path MTU probe" : "data");
    auto r = NewRecovery();
    r.OnPacketSent(Space::kApplication, probe ? MtuProbe(0, 0) : Packet(0, 0));
    const auto before = r.Controller().GetCongestionWindow();
    const MonoTime t = r.NextTimeout(true, false, 0);
    ASSERT_NE(t, 0);
    auto out = r.OnTimeout(t, true, false, true);
    EXPECT_EQ(out.probes, 2);
    EXPECT_EQ(out.probe_items.empty(), probe);
    EXPECT_EQ(r.Controller().GetCongestionWindow(), probe ? before : 2 * 1200);
  }
}

// The first-generation BBR sender keeps a record per packet in flight until it hears of the
// packet's acknowledgement or loss; a lost path MTU probe, which is not a loss to it, must still
// take its record away, or every lost probe stays for the connection's life.
TEST(LossRecovery, ALostPathMtuProbeLeavesNoRecordInTheBbrV1Sender) {
  for (const bool by_timer : {false, true}) {
    SCOPED_TRACE(by_timer ? "time threshold" : "packet threshold");
    auto sender = congestion::NewBbrV1Sender(1200, 32 * 1200, 10000 * 1200);
    const congestion::BbrV1Sender& bbr = *sender;
    LossRecovery r(std::move(sender), 1200);
    r.OnPacketSent(Space::kApplication, MtuProbe(0, 0));
    const uint64_t later = by_timer ? 1 : 3;
    for (uint64_t pn = 1; pn <= later; ++pn) r.OnPacketSent(Space::kApplication, Packet(pn, pn * kMs));
    EXPECT_EQ(bbr.Sampler().States().Size(), later + 1);
    auto lost = r.OnAckReceived(Space::kApplication, wire::AckFrame{0, {{1, later}}}, 0, 100 * kMs).lost;
    if (by_timer) {
      ASSERT_TRUE(lost.empty());
      lost = r.OnTimeout(r.NextTimeout(true, false, 100 * kMs), true, false, true).lost;
    }
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_TRUE(lost[0].mtu_probe);
    EXPECT_EQ(bbr.Sampler().States().Size(), 0u);
    EXPECT_EQ(bbr.Sampler().TotalBytesLost(), 0);  // and it is not counted as lost
  }
}

TEST(LossRecovery, ProbeTimeoutBacksOffAndCarriesTheOldestData) {
  auto r = NewRecovery();
  r.OnPacketSent(Space::kHandshake, Packet(0, 0));
  r.OnPacketSent(Space::kHandshake, Packet(1, 1 * kMs));
  const MonoTime first = r.NextTimeout(false, false, 0);
  EXPECT_EQ(first, 1 * kMs + r.Rtt().PTO(false));
  auto out = r.OnTimeout(first, false, false, true);
  EXPECT_EQ(out.probes, 2);
  EXPECT_EQ(out.probe_space, Space::kHandshake);
  ASSERT_EQ(out.probe_items.size(), 2u);
  EXPECT_EQ(std::get<CryptoRange>(out.probe_items[0]).offset, 0u);
  EXPECT_EQ(r.PtoCount(), 1);
  EXPECT_EQ(r.NextTimeout(false, false, first), 1 * kMs + 2 * r.Rtt().PTO(false));
  // Discarding the keys takes the packets out of flight without declaring them lost.
  r.DiscardSpace(Space::kHandshake);
  EXPECT_EQ(r.BytesInFlight(), 0);
  EXPECT_EQ(r.NextTimeout(false, false, first), 0);
  EXPECT_NE(r.NextTimeout(false, true, first), 0);  // a client's anti-deadlock timer stays
}

// A client whose Initial was acknowledged has nothing in flight, yet the server may still wait
// for it (its flight lost, and no more allowed it than three times what it received): the
// client's probe timer runs from when it was set, fires once the timeout passed, and backs off,
// however often it is looked at on the way. It probes at the highest level it has keys for.
TEST(LossRecovery, AClientsProbeTimerWithNothingInFlightFiresAndBacksOff) {
  for (const bool handshake_keys : {false, true}) {
    SCOPED_TRACE(handshake_keys ? "with handshake keys" : "with initial keys only");
    auto r = NewRecovery();
    r.OnPacketSent(Space::kInitial, Packet(0, 10 * kMs));
    r.OnAckReceived(Space::kInitial, wire::AckFrame{0, {{0, 0}}}, 0, 20 * kMs);
    ASSERT_EQ(r.BytesInFlight(), 0);
    const MonoTime pto = r.Rtt().PTO(false);
    const MonoTime due = 20 * kMs + pto;
    for (const MonoTime look : {20 * kMs, 21 * kMs, due - 1, due}) EXPECT_EQ(r.NextTimeout(false, true, look), due);
    EXPECT_EQ(r.OnTimeout(due - 1, false, true, handshake_keys).probes, 0);  // not yet
    auto out = r.OnTimeout(due, false, true, handshake_keys);
    EXPECT_EQ(out.probes, 2);
    EXPECT_EQ(out.probe_space, handshake_keys ? Space::kHandshake : Space::kInitial);
    EXPECT_TRUE(out.probe_items.empty());  // PINGs
    EXPECT_EQ(r.NextTimeout(false, true, due + 1), due + 2 * pto);
    EXPECT_EQ(r.NextTimeout(false, false, due + 1), 0);  // a server keeps no such timer
  }
}

}  // namespace
}  // namespace zelk::quic::recovery
