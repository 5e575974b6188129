// The send side driven by a hand-made peer: what the stack sends while the peer's window is
// closed and it answers probes.
#include <vector>

#include <gtest/gtest.h>
#include <boost/endian/conversion.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/tun/netstack/stack_impl.h"
#include "kernel/tun/netstack/test_peer_segment.h"
#include "kernel/tun/packet.h"

namespace zelk::tun::netstack {
namespace send_side {

using boost::asio::ip::make_address;

using handmade::PeerSegment;
constexpr uint16_t kPort = handmade::kStackPort;

struct Sent {
  uint32_t seq = 0, ack = 0;
  size_t len = 0;
  uint8_t flags = 0;
  std::vector<std::byte> payload;
};

// The segments the stack sent, from their headers.
Sent Read(const buf::Buffer& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.Bytes().data());
  const size_t ihl = (p[0] & 0x0f) * 4;
  const size_t total = boost::endian::load_big_u16(p + 2);
  const unsigned char* t = p + ihl;
  const size_t header = (t[12] >> 4) * 4;
  const auto* payload = b.Bytes().data() + ihl + header;
  return {boost::endian::load_big_u32(t + 4), boost::endian::load_big_u32(t + 8), total - ihl - header, t[13],
          std::vector<std::byte>(payload, payload + (total - ihl - header))};
}

// A stack with one connection accepted from the peer, which offers `window`; every segment the
// stack sends lands in `sent`.
struct Accepted {
  std::shared_ptr<Stack> stack;
  std::shared_ptr<Listener> listener;
  netio::ConnPtr conn;
  uint32_t first = 0;  // the stack's first data byte
  static constexpr uint32_t kPeerNext = 1001;

  static Task<Result<Accepted>> Open(std::vector<Sent>& sent, uint16_t window) {
    Accepted a;
    Options o;
    o.local = {{make_address("10.7.0.2"), 32}};
    o.sink = [&sent](std::vector<OutPacket>& packets) {
      for (auto& p : packets) sent.push_back(Read(p.head));
    };
    a.stack = Stack::New(o);
    auto ls = a.stack->ListenTCP(kPort);
    if (!ls) co_return Fail(ls.error());
    a.listener = *ls;
    auto syn = PeerSegment(kPeerNext - 1, 0, kTCPSyn, window);
    a.stack->Write(syn);
    if (sent.size() != 1) co_return Fail(Error("no SYN-ACK"));
    a.first = sent[0].seq + 1;
    auto established = PeerSegment(kPeerNext, a.first, kTCPAck, window);
    a.stack->Write(established);
    auto c = co_await a.listener->Accept();
    if (!c) co_return Fail(c.error());
    a.conn = *c;
    sent.clear();
    co_return a;
  }
  void Close() {
    (void)conn->Close();
    listener->Close();
    stack->Close();
  }
};

// The furthest sequence number the segments reached past `from`, or `from`. The first sequence
// number is random and the space wraps, so ends compare by their distance from `from`.
uint32_t EndOf(const std::vector<Sent>& sent, uint32_t from) {
  uint32_t reach = 0;
  for (const auto& s : sent) {
    const uint32_t past = s.seq + static_cast<uint32_t>(s.len) - from;
    if (static_cast<int32_t>(past) > 0) reach = std::max(reach, past);
  }
  return from + reach;
}

// Three duplicate ACKs of a flight shorter than a segment (the window held it short): the
// retransmission carries that flight again, not the queued bytes behind it.
TEST(TcpSend, AFastRetransmitSendsAgainOnlyWhatWasSent) {
  testing::RunTask([&]() -> Task<void> {
    std::vector<Sent> sent;
    auto a = co_await Accepted::Open(sent, 100);
    CO_ASSERT_TRUE(a.has_value());
    const std::vector<std::byte> data(8000, std::byte{0x5a});
    CO_ASSERT_TRUE((co_await a->conn->Write(data)).has_value());
    const uint32_t end = EndOf(sent, a->first);
    CO_ASSERT_EQ(end - a->first, 100u);
    sent.clear();
    for (int i = 0; i < 3; ++i) {
      auto dup = PeerSegment(Accepted::kPeerNext, a->first, kTCPAck, 100);
      a->stack->Write(dup);
    }
    CO_ASSERT_EQ(sent.size(), 1u);  // the fast retransmission
    EXPECT_EQ(sent[0].seq, a->first);
    EXPECT_EQ(sent[0].len, 100u);
    a->Close();
  });
}

// The peer closes its window with data still queued. Its answers to the probes repeat one
// acknowledgement, which is no sign of loss: nothing beyond the probe's byte may go while the
// window is closed, and once it opens the rest arrives and is acknowledged as a whole.
TEST(TcpSend, AnswersToWindowProbesSendNothingPastWhatWasSent) {
  testing::RunTask([&]() -> Task<void> {
    std::vector<Sent> sent;
    auto a = co_await Accepted::Open(sent, 0xffff);
    CO_ASSERT_TRUE(a.has_value());
    const uint32_t peer = Accepted::kPeerNext;
    const std::vector<std::byte> data(8000, std::byte{0x5a});
    CO_ASSERT_TRUE((co_await a->conn->Write(data)).has_value());
    const uint32_t end = EndOf(sent, a->first);
    const uint32_t flight = end - a->first;
    CO_ASSERT_TRUE(flight > 0);
    CO_ASSERT_TRUE(flight < data.size());  // the first flight is what the congestion window takes

    // All of it acknowledged with the window closed: the stack probes with one byte. The
    // probe is refused; its answer and two more repeat the acknowledgement.
    sent.clear();
    for (int i = 0; i < 4; ++i) {
      auto closed = PeerSegment(peer, end, kTCPAck, 0);
      a->stack->Write(closed);
    }
    EXPECT_EQ(sent.size(), 1u) << "the repeated answers were taken for a loss";
    for (const auto& s : sent) {
      EXPECT_LE(s.len, 1u) << "sent " << s.len << " bytes at " << s.seq - a->first << " into a closed window";
      EXPECT_LE(s.seq + static_cast<uint32_t>(s.len) - a->first, flight + 1);
    }

    // The window opens: the rest goes, and its acknowledgement is taken.
    sent.clear();
    auto open = PeerSegment(peer, end, kTCPAck, 0xffff);
    a->stack->Write(open);
    const uint32_t last = EndOf(sent, end);
    EXPECT_EQ(last - a->first, data.size());
    auto all = PeerSegment(peer, last, kTCPAck, 0xffff);
    a->stack->Write(all);
    {
      auto& impl = static_cast<StackImpl&>(*a->stack);
      std::lock_guard l(impl.mu_);
      for (auto& [k, t] : impl.tcbs_) {
        EXPECT_EQ(t->sndUna, last);
        EXPECT_EQ(t->sndMax, last);
      }
    }
    a->Close();
  });
}

// Runs the retransmission timer of each of the stack's connections now, as its expiry would.
void FireTimers(Stack& s) {
  auto& impl = static_cast<StackImpl&>(s);
  SendingLock l(impl);
  std::vector<std::shared_ptr<Tcb>> tcbs;
  for (auto& [k, t] : impl.tcbs_) tcbs.push_back(t);
  for (auto& t : tcbs) impl.OnTimer(t);
}

size_t Connections(Stack& s) {
  auto& impl = static_cast<StackImpl&>(s);
  std::lock_guard l(impl.mu_);
  return impl.tcbs_.size();
}

// The peer's side of the stream: the bytes the stack's segments carried, each checked against
// what was written, and the in-order end it acknowledges.
struct Receiver {
  const std::vector<std::byte>& expected;
  uint32_t first;
  std::vector<bool> seen = std::vector<bool>(expected.size());
  size_t next = 0;  // bytes in order from the start
  bool mismatch = false;

  void Take(const std::vector<Sent>& sent) {
    for (const auto& s : sent) {
      const size_t at = s.seq - first;
      for (size_t i = 0; i < s.payload.size(); ++i) {
        if (at + i >= expected.size() || s.payload[i] != expected[at + i]) {
          mismatch = true;
          continue;
        }
        seen[at + i] = true;
      }
    }
    while (next < seen.size() && seen[next]) ++next;
  }
};

struct ProbeCase {
  const char* name;
  int answered;    // timeouts whose probe the peer answers with its window still closed
  int unanswered;  // timeouts after those that get no answer
  bool stays;      // whether the connection is still open after them
};

class ZeroWindow : public ::testing::TestWithParam<ProbeCase> {};

// A peer that reads nothing for a while (a paused download) keeps its window closed and answers
// every probe: the connection stays open far past the timeouts after which it would give up on
// a silent peer, and once the window opens every byte arrives. Probes that get no answer still
// end it, counted from the last answer.
TEST_P(ZeroWindow, AConnectionStaysWhileItsProbesAreAnswered) {
  const auto& tc = GetParam();
  testing::RunTask([&]() -> Task<void> {
    std::vector<Sent> sent;
    auto a = co_await Accepted::Open(sent, 0xffff);
    CO_ASSERT_TRUE(a.has_value());
    const uint32_t peer = Accepted::kPeerNext;
    std::vector<std::byte> data(8000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i * 7 + i / 251);
    CO_ASSERT_TRUE((co_await a->conn->Write(data)).has_value());
    Receiver r{data, a->first};
    r.Take(sent);
    CO_ASSERT_TRUE(r.next > 0 && r.next < data.size());
    const uint32_t end = a->first + static_cast<uint32_t>(r.next);
    sent.clear();
    auto closing = PeerSegment(peer, end, kTCPAck, 0);
    a->stack->Write(closing);

    for (int i = 0; i < tc.answered; ++i) {
      sent.clear();
      FireTimers(*a->stack);
      if (Connections(*a->stack) != 1 || sent.empty()) {
        ADD_FAILURE() << (Connections(*a->stack) != 1 ? "given up" : "no probe") << " at timeout " << i + 1
                      << ", all answered";
        a->Close();
        co_return;
      }
      for (const auto& s : sent) {
        EXPECT_EQ(s.seq, end);
        EXPECT_LE(s.len, 1u);
      }
      auto answer = PeerSegment(peer, end, kTCPAck, 0);
      a->stack->Write(answer);
    }
    for (int i = 0; i < tc.unanswered; ++i) FireTimers(*a->stack);

    if (!tc.stays) {
      EXPECT_EQ(Connections(*a->stack), 0u) << "a peer that stopped answering was kept";
      auto w = co_await a->conn->Write(data);
      CO_ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().Message(), "connection timed out");
      a->Close();
      co_return;
    }
    CO_ASSERT_EQ(Connections(*a->stack), 1u);
    // The window opens; the peer acknowledges what arrives in order until all of it has.
    sent.clear();
    auto open = PeerSegment(peer, end, kTCPAck, 0xffff);
    a->stack->Write(open);
    for (int round = 0; round < 100 && r.next < data.size(); ++round) {
      auto batch = std::move(sent);
      sent.clear();
      r.Take(batch);
      auto ack = PeerSegment(peer, a->first + static_cast<uint32_t>(r.next), kTCPAck, 0xffff);
      a->stack->Write(ack);
    }
    EXPECT_FALSE(r.mismatch) << "a segment carried bytes that were not written there";
    EXPECT_EQ(r.next, data.size());
    a->Close();
  });
}

// Once the core has closed the connection, nobody is waiting for the rest of its data: a peer
// that answers every probe with its window shut does not keep it past the retries.
TEST(ZeroWindowClosed, AClosedConnectionWhoseProbesAreAnsweredGoesAfterTheRetries) {
  testing::RunTask([&]() -> Task<void> {
    std::vector<Sent> sent;
    auto a = co_await Accepted::Open(sent, 0xffff);
    CO_ASSERT_TRUE(a.has_value());
    const uint32_t peer = Accepted::kPeerNext;
    std::vector<std::byte> data(8000, std::byte{0x5a});
    CO_ASSERT_TRUE((co_await a->conn->Write(data)).has_value());
    Receiver r{data, a->first};
    r.Take(sent);
    CO_ASSERT_TRUE(r.next > 0 && r.next < data.size());
    const uint32_t end = a->first + static_cast<uint32_t>(r.next);
    auto closing = PeerSegment(peer, end, kTCPAck, 0);
    a->stack->Write(closing);
    CO_ASSERT_TRUE(a->conn->Close().has_value());
    int timeouts = 0;
    while (Connections(*a->stack) == 1 && timeouts < 3 * kDataRetries) {
      FireTimers(*a->stack);
      ++timeouts;
      auto answer = PeerSegment(peer, end, kTCPAck, 0);
      a->stack->Write(answer);
    }
    EXPECT_EQ(Connections(*a->stack), 0u) << "a closed connection was kept by its answered probes";
    EXPECT_EQ(timeouts, kDataRetries + 1);
    a->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Probes, ZeroWindow,
    ::testing::Values(ProbeCase{"answered_thrice_the_retries", 3 * kDataRetries, 0, true},
                      ProbeCase{"then_silent_for_the_retries", 3 * kDataRetries, kDataRetries, true},
                      ProbeCase{"then_silent_past_the_retries", 3 * kDataRetries, kDataRetries + 1, false},
                      ProbeCase{"never_answered", 0, kDataRetries + 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace send_side
}  // namespace zelk::tun::netstack
