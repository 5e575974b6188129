// The receive side driven by hand-made segments from a peer that does not play fair.
#include <vector>

#include <gtest/gtest.h>
#include <boost/endian/conversion.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/tun/netstack/stack_impl.h"
#include "kernel/tun/netstack/test_peer_segment.h"
#include "kernel/tun/packet.h"

namespace zelk::tun::netstack {
namespace {

using boost::asio::ip::make_address;

constexpr uint16_t kPort = handmade::kStackPort;

// A segment from the peer that offers the largest window without scaling.
std::vector<std::byte> Segment(uint32_t seq, uint32_t ack, uint8_t flags, std::span<const std::byte> payload) {
  return handmade::PeerSegment(seq, ack, flags, 0xffff, payload);
}

// Held bytes of every connection's out-of-order store, counted from what it holds.
size_t OutOfOrderHeld(StackImpl& s) {
  std::lock_guard l(s.mu_);
  size_t n = 0;
  for (auto& [k, t] : s.tcbs_)
    for (auto& [seq, bytes] : t->outOfOrder) n += bytes.size();
  return n;
}

// Segments one byte apart behind a one-byte hole each fit the window on their own; together
// they are held to it, and once the hole is filled the stream reads back intact.
TEST(TcpReceive, OverlappingSegmentsAheadOfAHoleStayWithinTheWindow) {
  constexpr size_t kWindow = 64 << 10, kSegment = 1400, kSegments = 400;
  testing::RunTask([&]() -> Task<void> {
    std::vector<buf::Buffer> sent;
    Options o;
    o.local = {{make_address("10.7.0.2"), 32}};
    o.receiveBuffer = kWindow;
    o.sink = [&sent](std::vector<OutPacket>& packets) {
      for (auto& p : packets) sent.push_back(std::move(p.head));
    };
    auto stack = Stack::New(o);
    auto& impl = static_cast<StackImpl&>(*stack);
    auto ls = stack->ListenTCP(kPort);
    CO_ASSERT_TRUE(ls.has_value());

    constexpr uint32_t kIss = 1000;
    auto syn = Segment(kIss, 0, kTCPSyn, {});
    stack->Write(syn);
    CO_ASSERT_EQ(sent.size(), 1u);
    Packet synAck;
    CO_ASSERT_EQ(Parse(sent[0].Bytes(), synAck), Drop::None);
    CO_ASSERT_EQ(synAck.tcpFlags, kTCPSyn | kTCPAck);
    const uint32_t ours =
        boost::endian::load_big_u32(reinterpret_cast<const unsigned char*>(synAck.bytes.data() + synAck.l4 + 4)) + 1;
    auto ack = Segment(kIss + 1, ours, kTCPAck, {});
    stack->Write(ack);

    std::vector<std::byte> stream(kSegments + kSegment);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = std::byte(i * 7 + i / 251);
    // Byte 0 of the stream is the hole.
    for (size_t i = 1; i <= kSegments; ++i) {
      auto seg = Segment(kIss + 1 + static_cast<uint32_t>(i), ours, kTCPAck, std::span(stream).subspan(i, kSegment));
      stack->Write(seg);
    }
    const size_t held = OutOfOrderHeld(impl);
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, kWindow);
    {
      std::lock_guard l(impl.mu_);
      for (auto& [k, t] : impl.tcbs_) EXPECT_EQ(t->outOfOrderBytes, held);
    }

    auto hole = Segment(kIss + 1, ours, kTCPAck, std::span(stream).first(1));
    stack->Write(hole);
    EXPECT_EQ(OutOfOrderHeld(impl), 0u);
    auto c = co_await (*ls)->Accept();
    CO_ASSERT_TRUE(c.has_value());
    std::vector<std::byte> got(64);
    size_t n = 0;
    while (n < got.size()) {
      auto r = co_await (*c)->Read(std::span(got).subspan(n));
      CO_ASSERT_TRUE(r.has_value());
      n += *r;
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
    (void)(*c)->Close();
    (*ls)->Close();
    stack->Close();
  });
}

}  // namespace
}  // namespace zelk::tun::netstack
