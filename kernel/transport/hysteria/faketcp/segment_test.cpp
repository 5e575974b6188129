// The segment codec against checksums computed once by an independent implementation (a short
// Python script over the pseudo-headers of RFC 9293 and RFC 8200), captured IPv4 packets
// with options, fragments and bad lengths, and the flow numbers of captured segments.
#include "kernel/transport/hysteria/faketcp/segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/transport/hysteria/faketcp/flow.h"

namespace zelk::hysteria::faketcp {
namespace {

std::span<const uint8_t> Bytes(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }

TEST(FakeTcpSegment, HeaderChecksumsMatchTheIndependentVectors) {
  struct Case {
    const char *src, *dst, *payload;
    Segment s;
    uint16_t checksum;
  } cases[] = {
      {"10.238.0.1", "10.238.0.2", "quic", {40000, 443, 0x01020304, 0xA0B0C0D0, kPsh | kAck, 0x9000, {}}, 0x2b8e},
      {"fd00::1", "fd00::2", "odd", {1, 2, 3, 4, kAck, 0x8000, {}}, 0x625e},
      // IPv4-mapped addresses count as IPv4.
      {"::ffff:10.238.0.1",
       "10.238.0.2",
       "quic",
       {40000, 443, 0x01020304, 0xA0B0C0D0, kPsh | kAck, 0x9000, {}},
       0x2b8e},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    const auto src = boost::asio::ip::make_address(c.src), dst = boost::asio::ip::make_address(c.dst);
    const auto h = EncodeHeader(c.s, src, dst, Bytes(c.payload));
    EXPECT_EQ(h[16] << 8 | h[17], c.checksum);
    EXPECT_EQ(h[12], 0x50);  // five words, no options
    std::vector<uint8_t> seg(h.begin(), h.end());
    seg.insert(seg.end(), Bytes(c.payload).begin(), Bytes(c.payload).end());
    EXPECT_TRUE(ChecksumValid(seg, src, dst));
    seg.back() ^= 1;
    EXPECT_FALSE(ChecksumValid(seg, src, dst));
    auto back = DecodeCaptured(std::span<const uint8_t>(seg).first(seg.size()), false);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->src_port, c.s.src_port);
    EXPECT_EQ(back->dst_port, c.s.dst_port);
    EXPECT_EQ(back->seq, c.s.seq);
    EXPECT_EQ(back->ack, c.s.ack);
    EXPECT_EQ(back->flags, c.s.flags);
    EXPECT_EQ(back->window, c.s.window);
    EXPECT_EQ(back->payload.size(), std::strlen(c.payload));
  }
}

// An IPv4 packet as a raw socket delivers it: header (with `options` words), a segment of
// `bytes` bytes whose header says it is `tcp_offset_words` long.
std::vector<uint8_t> V4Packet(size_t option_words, uint16_t frag, size_t tcp_offset_words, size_t bytes,
                              uint8_t protocol = kProtocolTCP) {
  const size_t ihl = 20 + option_words * 4;
  std::vector<uint8_t> p(ihl + bytes, 0xAB);
  const size_t total = p.size();
  p[0] = uint8_t(0x40 | (ihl / 4));
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[6] = uint8_t(frag >> 8);
  p[7] = uint8_t(frag);
  p[9] = protocol;
  p[ihl + 12] = uint8_t(tcp_offset_words << 4);
  p[ihl + 13] = kPsh | kAck;
  return p;
}

std::vector<uint8_t> WithoutIPHeader(std::vector<uint8_t> p) { return {p.begin() + 20, p.end()}; }

TEST(FakeTcpSegment, CapturedPacketsAreWholeSegmentsOrNothing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool v4;
    std::optional<size_t> payload;
  } cases[] = {
      {"plain", V4Packet(0, 0, 5, 30), true, 10},
      {"IP options and TCP options", V4Packet(2, 0x4000, 8, 39), true, 7},  // DF set
      {"no payload", V4Packet(0, 0, 5, 20), true, 0},
      {"first fragment", V4Packet(0, 0x2000, 5, 30), true, std::nullopt},
      {"later fragment", V4Packet(0, 0x0010, 5, 30), true, std::nullopt},
      {"UDP", V4Packet(0, 0, 5, 30, 17), true, std::nullopt},
      {"data offset beyond the segment", V4Packet(0, 0, 15, 40), true, std::nullopt},
      {"data offset below five words", V4Packet(0, 0, 4, 30), true, std::nullopt},
      {"IPv6 raw: no IP header", WithoutIPHeader(V4Packet(0, 0, 5, 23)), false, 3},
      {"short", std::vector<uint8_t>(19, 0x45), true, std::nullopt},
      {"short segment", std::vector<uint8_t>(19, 0x50), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = DecodeCaptured(c.packet, c.v4);
    ASSERT_EQ(s.has_value(), c.payload.has_value());
    if (s) EXPECT_EQ(s->payload.size(), *c.payload);
  }
  // A total length shorter than what was captured bounds the segment (trailing bytes are not
  // payload); a longer one is a truncated packet.
  auto p = V4Packet(0, 0, 5, 30);
  p.resize(p.size() + 6, 0);
  ASSERT_TRUE(DecodeCaptured(p, true));
  EXPECT_EQ(DecodeCaptured(p, true)->payload.size(), 10u);
  p = V4Packet(0, 0, 5, 30);
  p.pop_back();
  EXPECT_FALSE(DecodeCaptured(p, true));
}

TEST(FakeTcpFlow, NumbersFollowThePeersSegments) {
  const uint8_t data[100] = {};
  auto seg = [&](uint8_t flags, uint32_t seq, uint32_t ack, size_t n) {
    Segment s;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    s.payload = std::span(data, n);
    return s;
  };
  FlowNumbers f;
  // The handshake's SYN-ACK: our first segment carries its acknowledgment, and acknowledges its SYN.
  EXPECT_FALSE(Track(f, seg(kSyn | kAck, 1000, 5001, 0)));
  EXPECT_EQ(f.seq, 5001u);
  EXPECT_EQ(f.ack, 1001u);
  // An in-order push moves the acknowledgment.
  EXPECT_TRUE(Track(f, seg(kPsh | kAck, 1001, 5001, 100)));
  EXPECT_EQ(f.ack, 1101u);
  // One out of order is handed on all the same, and leaves the acknowledgment alone.
  EXPECT_TRUE(Track(f, seg(kPsh | kAck, 3000, 5001, 50)));
  EXPECT_EQ(f.ack, 1101u);
  // A lower acknowledgment sets our sequence number back.
  f.seq = 9000;
  EXPECT_FALSE(Track(f, seg(kAck, 1101, 6000, 0)));
  EXPECT_EQ(f.seq, 6000u);
  // Wrapping around 2^32.
  f.ack = 0xFFFFFFF0;
  EXPECT_TRUE(Track(f, seg(kPsh, 0xFFFFFFF0, 0, 32)));
  EXPECT_EQ(f.ack, 16u);
  EXPECT_EQ(f.seq, 6000u);  // no ACK flag: unchanged
}

}  // namespace
}  // namespace zelk::hysteria::faketcp
