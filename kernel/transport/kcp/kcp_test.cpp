/*
 * Runs pairs of engines in memory and checks that bytes arrive complete and in order with packets
 * lost, that a full receive window stalls the sender until it is read, and that packets the engine
 * cannot accept are refused. Each engine's output function puts packets in the other's inbox, and
 * a step flushes both sides and then feeds what was collected. The loops sleep between steps
 * because retransmission and flush timing follow the real clock.
 */
#include "kernel/transport/kcp/kcp.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelk::kcp {
namespace {

// Two engines joined by a link that loses every `drop`-th packet in each direction; the
// clock is real, so the flush interval is short.
struct Link {
  explicit Link(int drop) : drop(drop) {}
  int drop;
  int count = 0;
  std::vector<buf::Buffer> to_a, to_b;
  Kcp a{7, [this](buf::Buffer p) { Pass(to_b, std::move(p)); }};
  Kcp b{7, [this](buf::Buffer p) { Pass(to_a, std::move(p)); }};
  void Pass(std::vector<buf::Buffer>& q, buf::Buffer p) {
    // One counter serves both directions: with drop 3, the third, sixth and ninth packets passed
    // are lost, whichever way they go. A drop of 0 loses nothing and also skips the modulo by
    // zero.
    if (drop > 0 && ++count % drop == 0) return;
    q.push_back(std::move(p));
  }
  void Step() {
    a.Flush(false);
    b.Flush(false);
    // The inboxes are emptied before any input, so a packet emitted while these are being fed
    // waits for the next step instead of growing a vector under iteration.
    auto qa = std::move(to_a);
    auto qb = std::move(to_b);
    to_a.clear();
    to_b.clear();
    for (auto& p : qa) a.Input(p.Bytes(), true, false);
    for (auto& p : qb) b.Input(p.Bytes(), true, false);
  }
};

class KcpTransfer : public ::testing::TestWithParam<int> {};

TEST_P(KcpTransfer, BytesArriveInOrderDespiteLoss) {
  Link link(GetParam());
  for (auto* k : {&link.a, &link.b}) {
    k->SetNoDelay(1, 10, 2, 1);
    k->SetWndSize(64, 64);
  }
  std::vector<std::byte> sent(300000);
  // 31 * i alone repeats every 256 bytes; the i / 977 term shifts the pattern, so a swapped or
  // repeated stretch of data is less likely to compare equal.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = std::byte(i * 31 + i / 977);
  size_t queued = 0;
  std::vector<std::byte> got;
  std::vector<std::byte> chunk(4096);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < until) {
    // New data is queued only while fewer segments wait than the send window of 64, which keeps
    // the backlog bounded over the 300000 bytes.
    while (queued < sent.size() && link.a.WaitSnd() < link.a.SndWnd()) {
      size_t n = std::min<size_t>(5000, sent.size() - queued);
      link.a.Send(std::span(sent).subspan(queued, n));
      queued += n;
    }
    link.Step();
    while (size_t n = link.b.Recv(chunk)) got.insert(got.end(), chunk.begin(), chunk.begin() + long(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_FALSE(link.a.Dead());
}

INSTANTIATE_TEST_SUITE_P(Loss, KcpTransfer, ::testing::Values(0, 3, 10));

// A closed receive window stops the sender; reading opens it again and the rest follows.
TEST(Kcp, ReceiveWindowHoldsBackTheSender) {
  Link link(0);
  link.a.SetNoDelay(1, 10, 2, 1);
  link.b.SetNoDelay(1, 10, 2, 1);
  link.b.SetWndSize(32, 128);  // 128 is the smallest receive window
  // 200 full segments against a window of 128 leave 72 that must wait for the reader.
  std::vector<std::byte> data(200 * link.a.Mss(), std::byte{9});
  link.a.Send(data);
  for (int i = 0; i < 30; ++i) {
    link.Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Stream mode fills segments to the MSS, so the full window is exactly 128 * MSS bytes.
  EXPECT_EQ(link.b.Readable(), 128 * link.a.Mss());
  EXPECT_EQ(link.a.RmtWnd(), 0u);
  std::vector<std::byte> out(data.size());
  size_t got = 0;
  for (int i = 0; i < 400 && got < data.size(); ++i) {
    got += link.b.Recv(std::span(out).subspan(got));
    link.Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(got, data.size());
}

TEST(Kcp, ForeignConversationAndGarbageAreRefused) {
  std::vector<buf::Buffer> out;
  Kcp other(8, [&](buf::Buffer p) { out.push_back(std::move(p)); });
  other.SetNoDelay(0, -1, -1, 1);  // no congestion window: the first flush sends
  other.Send(std::as_bytes(std::span("hello", 5)));
  other.Flush(false);
  ASSERT_EQ(out.size(), 1u);
  Kcp k(7, [](buf::Buffer) {});
  EXPECT_FALSE(k.Input(out[0].Bytes(), true, false));
  EXPECT_EQ(k.Readable(), 0u);
  // Long enough for a whole header, but it reads as conversation 0xffffffff with command 0xff,
  // neither of which the engine takes.
  std::vector<std::byte> junk(30, std::byte{0xff});
  EXPECT_FALSE(k.Input(junk, true, false));
}

}  // namespace
}  // namespace zelk::kcp
