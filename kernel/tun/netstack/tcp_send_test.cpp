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
};

// The segments the stack sent, from their headers.
Sent Read(const buf::Buffer& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.Bytes().data());
  const size_t ihl = (p[0] & 0x0f) * 4;
  const size_t total = boost::endian::load_big_u16(p + 2);
  const unsigned char* t = p + ihl;
  return {boost::endian::load_big_u32(t + 4), boost::endian::load_big_u32(t + 8), total - ihl - (t[12] >> 4) * 4,
          t[13]};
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

}  // namespace send_side
}  // namespace zelk::tun::netstack
