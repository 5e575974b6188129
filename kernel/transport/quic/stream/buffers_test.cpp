#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

#include "kernel/transport/quic/stream/recv_buffer.h"
#include "kernel/transport/quic/stream/send_buffer.h"

namespace zelk::quic::stream {
namespace {

using wire::TransportErrorCode;

Bytes Seq(size_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

TEST(RecvBuffer, ReassemblesOutOfOrderOverlappingAndDuplicateData) {
  RecvBuffer r;
  const Bytes all = Seq(0, 100);
  struct Piece {
    size_t offset, length;
    bool fin;
  } pieces[] = {{50, 30, false}, {10, 20, false}, {10, 20, false}, {0, 15, false},
                {25, 40, false}, {80, 20, true},  {60, 40, true}};
  for (const auto& p : pieces) {
    auto ok = r.Push(p.offset, wire::ByteView(all).subspan(p.offset, p.length), p.fin, 1000,
                     TransportErrorCode::kFlowControlError);
    ASSERT_TRUE(ok) << p.offset;
  }
  EXPECT_EQ(r.Readable(), 100u);
  Bytes out(7);
  Bytes got;
  while (size_t n = r.Read(out)) got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
  EXPECT_EQ(got, all);
  EXPECT_TRUE(r.Finished());
}

// A peer may send a window's worth one byte at a time: in order, the bytes join a few
// pieces; scattered with gaps, the buffer refuses them before it holds a node per byte.
TEST(RecvBuffer, TinyFragmentsJoinInOrderAndAreRefusedWhenScattered) {
  constexpr uint64_t kWindow = 1 << 20;
  const Bytes one = {0x5a};
  RecvBuffer in_order;
  for (uint64_t off = 0; off < kWindow; ++off) {
    ASSERT_TRUE(in_order.Push(off, one, false, kWindow, TransportErrorCode::kFlowControlError)) << off;
  }
  EXPECT_EQ(in_order.Readable(), kWindow);
  EXPECT_LE(in_order.Pieces(), kWindow / (16 * 1024) + 1);

  RecvBuffer scattered;
  uint64_t off = 0;
  wire::WireResult<> r;
  for (; off < kWindow; off += 2) {
    r = scattered.Push(off + 1, one, false, kWindow, TransportErrorCode::kFlowControlError);
    if (!r) break;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, static_cast<uint64_t>(TransportErrorCode::kProtocolViolation));
  EXPECT_EQ(scattered.Pieces(), scattered.MaxPieces(kWindow));
  EXPECT_LT(scattered.Pieces(), 4096u);
}

// Reads that take part of a piece continue where they stopped, while new data joins it.
TEST(RecvBuffer, PartialReadsOfAGrowingPiece) {
  const Bytes all = Seq(0, 250);
  RecvBuffer r;
  Bytes got, out(7);
  for (size_t off = 0; off < all.size(); off += 10) {
    ASSERT_TRUE(r.Push(off, wire::ByteView(all).subspan(off, 10), off + 10 == all.size(), 1000,
                       TransportErrorCode::kFlowControlError));
    ASSERT_TRUE(
        r.Push(off / 2, wire::ByteView(all).subspan(off / 2, 3), false, 1000, TransportErrorCode::kFlowControlError));
    const size_t n = r.Read(out);
    got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(r.Readable(), off + 10 - got.size());
  }
  while (size_t n = r.Read(out)) got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
  EXPECT_EQ(got, all);
  EXPECT_TRUE(r.Finished());
  EXPECT_EQ(r.Pieces(), 0u);
}

TEST(RecvBuffer, FinalSizeAndLimitViolations) {
  struct Case {
    const char* why;
    std::vector<std::tuple<uint64_t, size_t, bool>> pushes;  // offset, length, fin; the last one fails
    TransportErrorCode code;
  } cases[] = {
      {"beyond the limit", {{90, 20, false}}, TransportErrorCode::kFlowControlError},
      {"data beyond the final size", {{0, 10, true}, {10, 1, false}}, TransportErrorCode::kFinalSizeError},
      {"final size moved", {{0, 10, true}, {0, 12, true}}, TransportErrorCode::kFinalSizeError},
      {"final size below received data", {{0, 20, false}, {0, 10, true}}, TransportErrorCode::kFinalSizeError},
  };
  const Bytes data = Seq(0, 64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RecvBuffer r;
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      auto [off, len, fin] = c.pushes[i];
      auto res = r.Push(off, wire::ByteView(data).first(len), fin, 100, TransportErrorCode::kFlowControlError);
      if (i + 1 < c.pushes.size()) {
        ASSERT_TRUE(res);
      } else {
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().code, static_cast<uint64_t>(c.code));
      }
    }
  }
}

TEST(SendBuffer, LostRangesGoFirstAndOnlyUnackedBytesAgain) {
  SendBuffer s;
  s.Append(Seq(0, 100));
  s.Finish();
  auto a = s.Next(40, 1000);
  auto b = s.Next(40, 1000);
  auto c = s.Next(40, 1000);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->offset, 0u);
  EXPECT_EQ(b->offset, 40u);
  EXPECT_EQ(c->offset, 80u);
  EXPECT_EQ(c->data.size(), 20u);
  EXPECT_TRUE(c->fin);
  EXPECT_FALSE(s.Next(40, 1000));
  // Bytes 40-79 are lost, but 50-59 were acknowledged by a retransmission meanwhile.
  s.OnAcked(50, 10, false);
  s.OnLost(40, 40, false);
  auto r1 = s.Next(100, 1000);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->offset, 40u);
  EXPECT_EQ(Bytes(r1->data.begin(), r1->data.end()), Seq(40, 10));
  auto r2 = s.Next(100, 1000);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->offset, 60u);
  EXPECT_EQ(Bytes(r2->data.begin(), r2->data.end()), Seq(60, 20));
  EXPECT_FALSE(s.AllAcked());
  s.OnAcked(0, 50, false);
  s.OnAcked(60, 40, true);
  EXPECT_TRUE(s.AllAcked());
  EXPECT_EQ(s.Held(), 0u);
}

TEST(SendBuffer, FlowControlLimitsNewDataNotTheFin) {
  SendBuffer s;
  s.Append(Seq(0, 10));
  auto a = s.Next(100, 4);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data.size(), 4u);
  EXPECT_FALSE(s.HasPending(4));
  EXPECT_TRUE(s.HasPending(10));
  auto b = s.Next(100, 10);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->fin);
  s.Finish();
  auto fin = s.Next(100, 10);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->fin);
  EXPECT_TRUE(fin->data.empty());
  EXPECT_EQ(fin->offset, 10u);
  s.OnLost(10, 0, true);  // the FIN alone was lost: it goes again at the final size
  auto again = s.Next(100, 10);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->fin);
  EXPECT_EQ(again->offset, 10u);
}

// A probe timeout sends the oldest data in flight again while its packet stays in flight
// (RFC 9002 section 6.2.4), and lost ranges merge: a chunk sent again may begin in bytes that
// another copy then gets acknowledged. When that chunk is lost, what lies past the
// acknowledged bytes must go again.
TEST(SendBuffer, ALostChunkThatBeginsInAcknowledgedBytesSendsTheRestAgain) {
  SendBuffer s;
  s.Append(Seq(0, 300));
  auto first = s.Next(100, 300);   // [0, 100), stays in flight
  auto second = s.Next(100, 300);  // [100, 200), lost on the path
  ASSERT_TRUE(first && second);
  s.OnLost(100, 100, false);  // the second declared lost
  s.OnLost(0, 100, false);    // a probe takes the first's data again
  auto probe = s.Next(150, 300);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->offset, 0u);
  EXPECT_EQ(probe->data.size(), 150u);
  s.OnAcked(0, 100, false);  // the first arrived after all
  s.OnLost(0, 150, false);   // the probe's packet did not
  EXPECT_TRUE(s.HasPending(200));
  auto again = s.Next(300, 200);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, 100u);
  EXPECT_EQ(Bytes(again->data.begin(), again->data.end()), Seq(100, 100));
}

// A sender over a path that loses, reorders and probes, as loss recovery drives the buffer:
// chunks of varying size go out, packets in flight are acknowledged or lost in any order, and
// a probe sends a packet's data again while that packet stays in flight. However the events
// fall, the stream ends with every byte and its FIN acknowledged.
TEST(SendBuffer, EveryByteIsAcknowledgedWhateverThePathDoes) {
  constexpr uint64_t kSize = 5000;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    SendBuffer s;
    s.Append(Seq(0, kSize));
    s.Finish();
    struct InFlight {
      uint64_t offset, length;
      bool fin;
    };
    std::vector<InFlight> flight;
    auto pick = [&] { return std::uniform_int_distribution<size_t>(0, flight.size() - 1)(rng); };
    for (int step = 0; step < 200000 && !s.AllAcked(); ++step) {
      const int what = std::uniform_int_distribution<int>(0, 9)(rng);
      if (what < 4 && s.HasPending(kSize)) {
        if (auto c = s.Next(std::uniform_int_distribution<size_t>(1, 700)(rng), kSize))
          flight.push_back({c->offset, c->data.size(), c->fin});
      } else if (flight.empty()) {
        if (!s.HasPending(kSize)) break;  // nothing in flight and nothing to send: stuck
      } else if (what < 7) {
        const size_t i = pick();
        s.OnAcked(flight[i].offset, flight[i].length, flight[i].fin);
        flight.erase(flight.begin() + static_cast<ptrdiff_t>(i));
      } else if (what < 9) {
        const size_t i = pick();
        s.OnLost(flight[i].offset, flight[i].length, flight[i].fin);
        flight.erase(flight.begin() + static_cast<ptrdiff_t>(i));
      } else {
        const auto& p = flight.front();  // a probe: the oldest packet's data again
        s.OnLost(p.offset, p.length, p.fin);
      }
    }
    ASSERT_TRUE(s.AllAcked()) << "held " << s.Held() << ", pending " << s.HasPending(kSize);
  }
}

}  // namespace
}  // namespace zelk::quic::stream
