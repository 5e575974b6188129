/*
 * Checks the packet code mostly by round trip: a helper builds a packet, Parse must accept it,
 * Rewrite or EchoReply changes it in place, and a second Parse of the same bytes recomputes the
 * checksums in full. TcpSyn and the echo test start from a UDP packet and turn it into another
 * protocol, repairing the checksums by hand. Refusals are covered by a table of spoiled packets
 * and by reply sources that do not suit the client.
 */
#include "kernel/tun/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace zelk::tun {
namespace {

IP V4(const char* s) { return IP::From(*netio::ParseIP(s)); }

std::vector<std::byte> UDP(const IP& src, uint16_t sp, const IP& dst, uint16_t dp, std::string_view payload) {
  std::vector<std::byte> b(UDPHeadroom(src.v6) + payload.size());
  // The payload goes in first because BuildUDP expects it behind the headers and includes it in
  // the checksum.
  std::memcpy(b.data() + UDPHeadroom(src.v6), payload.data(), payload.size());
  auto pkt = BuildUDP(b, payload.size(), src, sp, dst, dp);
  b.resize(pkt.size());
  return b;
}

// A TCP SYN with a correct checksum, built by hand.
std::vector<std::byte> TcpSyn(const IP& src, uint16_t sp, const IP& dst, uint16_t dp) {
  // Start from a UDP packet for the IP header, then turn it into TCP.
  auto b = UDP(src, sp, dst, dp, std::string(12, '\0'));
  // The 12 payload bytes and the 8-byte UDP header together make room for a 20-byte TCP header.
  const size_t ihl = src.v6 ? 40 : 20;
  // The IPv4 header checksum covers the protocol byte, so changing that byte calls for a new sum;
  // IPv6 has no header checksum.
  if (!src.v6) {
    b[9] = std::byte{kProtoTCP};
    b[10] = b[11] = std::byte{0};
    uint16_t ck = static_cast<uint16_t>(~Fold(Sum(std::span(b).first(20))));
    b[10] = std::byte(ck >> 8);
    b[11] = std::byte(ck & 0xff);
  } else {
    b[6] = std::byte{kProtoTCP};
  }
  auto seg = std::span(b).subspan(ihl);
  // The first four bytes stay, since UDP and TCP both begin with the source and destination ports.
  // The next four still hold the UDP length and checksum.
  for (size_t i = 4; i < seg.size(); ++i) seg[i] = std::byte{0};
  seg[12] = std::byte{5 << 4};
  seg[13] = std::byte{kTCPSyn};
  seg[14] = std::byte{0xff};
  // Checksum over the pseudo-header.
  uint32_t s = 0;
  for (auto* ip : {&src, &dst}) {
    auto bb = ip->Bytes();
    for (size_t i = 0; i < bb.size(); i += 2) s += static_cast<uint32_t>(bb[i] << 8 | bb[i + 1]);
  }
  s += kProtoTCP + static_cast<uint32_t>(seg.size());
  uint16_t ck = static_cast<uint16_t>(~Fold(Sum(seg, s)));
  seg[16] = std::byte(ck >> 8);
  seg[17] = std::byte(ck & 0xff);
  return b;
}

TEST(TunPacket, UdpBuildsParsesAndRewritesWithValidChecksums) {
  for (const char* pair : {"v4", "v6"}) {
    const bool v6 = std::string_view(pair) == "v6";
    IP a = v6 ? IP::From(*netio::ParseIP("fd00::1")) : V4("198.18.0.1");
    IP b = v6 ? IP::From(*netio::ParseIP("2001:db8::9")) : V4("10.9.0.1");
    auto bytes = UDP(a, 40000, b, 53, "hello");
    Packet p;
    ASSERT_EQ(Parse(bytes, p), Drop::None) << pair;
    EXPECT_EQ(p.proto, kProtoUDP);
    EXPECT_EQ(p.src, a);
    EXPECT_EQ(p.dstPort, 53);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.Payload().data()), p.Payload().size()), "hello");
    // Swapping the two addresses leaves their sum unchanged, so the UDP checksum moves only with
    // the ports, from 40000 + 53 to 1234 + 5678.
    Rewrite(p, b, 1234, a, 5678);
    Packet q;
    ASSERT_EQ(Parse(bytes, q), Drop::None) << pair;
    EXPECT_EQ(q.src, b);
    EXPECT_EQ(q.srcPort, 1234);
    EXPECT_EQ(q.dstPort, 5678);
  }
}

TEST(TunPacket, TcpRewriteKeepsTheChecksumValid) {
  auto bytes = TcpSyn(V4("198.18.0.1"), 50000, V4("10.9.0.1"), 80);
  Packet p;
  ASSERT_EQ(Parse(bytes, p), Drop::None);
  EXPECT_EQ(p.tcpFlags, kTCPSyn);
  // Addresses and ports both change the sums here, so the second Parse tests the adjustment of the
  // IP header checksum and of the TCP one.
  Rewrite(p, V4("198.18.0.2"), 10001, V4("198.18.0.1"), 7777);
  Packet q;
  ASSERT_EQ(Parse(bytes, q), Drop::None);
  EXPECT_EQ(q.dst, V4("198.18.0.1"));
  EXPECT_EQ(q.dstPort, 7777);
}

// A GSO device's packet: the TCP checksum field holds only the pseudo-header sum. Rewriting
// it keeps that sum right for the new addresses, and completing it gives a valid packet.
TEST(TunPacket, PartialChecksumFollowsTheRewriteAndCompletes) {
  for (bool v6 : {false, true}) {
    IP a = v6 ? IP::From(*netio::ParseIP("fd00::1")) : V4("198.18.0.1");
    IP b = v6 ? IP::From(*netio::ParseIP("2001:db8::9")) : V4("10.9.0.1");
    auto bytes = TcpSyn(a, 50000, b, 80);
    const size_t l4 = v6 ? 40 : 20;
    // The pseudo-header sum, not inverted, as the kernel leaves it.
    uint32_t s = 0;
    for (auto* ip : {&a, &b}) {
      auto bb = ip->Bytes();
      for (size_t i = 0; i < bb.size(); i += 2) s += static_cast<uint32_t>(bb[i] << 8 | bb[i + 1]);
    }
    s += kProtoTCP + static_cast<uint32_t>(bytes.size() - l4);
    const uint16_t partial = Fold(s);
    bytes[l4 + 16] = std::byte(partial >> 8);
    bytes[l4 + 17] = std::byte(partial & 0xff);
    Packet p;
    // The field is not inverted and leaves out the segment's own bytes, so Parse refuses it as a
    // full checksum; the flag in the next call skips that test.
    ASSERT_EQ(Parse(bytes, p), Drop::Checksum) << "a partial checksum is no valid one";
    ASSERT_EQ(Parse(bytes, p, true), Drop::None);
    const IP nat = v6 ? IP::From(*netio::ParseIP("fd00::2")) : V4("198.18.0.2");
    Rewrite(p, nat, 10001, a, 7777, true);
    // 16 is the checksum's offset within the TCP header. The Parse that follows runs without the
    // flag, so it accepts only a completed checksum.
    ASSERT_TRUE(CompleteChecksum(bytes, l4, 16));
    Packet q;
    ASSERT_EQ(Parse(bytes, q), Drop::None) << (v6 ? "v6" : "v4");
    EXPECT_EQ(q.src, nat);
    EXPECT_EQ(q.dstPort, 7777);
    EXPECT_FALSE(CompleteChecksum(bytes, bytes.size(), 0)) << "offsets beyond the packet";
  }
}

// The four cases are a matching family, a mapped address unwrapped to plain IPv4, an IPv4 source
// for an IPv6 client, and a host name with no IP; the last two fail.
TEST(TunPacket, ReplySourceKeepsTheClientsFamily) {
  const IP v4 = V4("198.18.0.1"), v6 = IP::From(*netio::ParseIP("fd00::1"));
  auto from = [](const char* ip) { return netio::Addr::FromIP("udp", *netio::ParseIP(ip), 53); };
  EXPECT_EQ(*ReplySource(from("10.9.0.1"), v4), V4("10.9.0.1"));
  EXPECT_EQ(*ReplySource(from("::ffff:10.9.0.1"), v4), V4("10.9.0.1"));
  EXPECT_FALSE(ReplySource(from("10.9.0.1"), v6));
  EXPECT_FALSE(ReplySource(netio::Addr::FromFqdn("udp", "dns.example", 53), v4));
}

TEST(TunPacket, EchoRequestBecomesAValidReply) {
  // An ICMP echo request: type 8, id 0x1234, seq 1, payload "ping".
  auto bytes = UDP(V4("198.18.0.1"), 0, V4("198.18.0.2"), 0, "ping");
  // The 8-byte UDP header becomes the ICMP header, and the four payload bytes stay behind it.
  bytes[9] = std::byte{kProtoICMP};
  bytes[10] = bytes[11] = std::byte{0};
  uint16_t ck = static_cast<uint16_t>(~Fold(Sum(std::span(bytes).first(20))));
  bytes[10] = std::byte(ck >> 8);
  bytes[11] = std::byte(ck & 0xff);
  auto seg = std::span(bytes).subspan(20);
  seg[0] = std::byte{8};
  seg[1] = std::byte{0};
  seg[2] = seg[3] = std::byte{0};
  seg[4] = std::byte{0x12};
  seg[5] = std::byte{0x34};
  seg[6] = std::byte{0};
  seg[7] = std::byte{1};
  ck = static_cast<uint16_t>(~Fold(Sum(seg)));
  seg[2] = std::byte(ck >> 8);
  seg[3] = std::byte(ck & 0xff);
  Packet p;
  ASSERT_EQ(Parse(bytes, p), Drop::None);
  EXPECT_EQ(p.icmpType, 8);
  EXPECT_EQ(p.srcPort, 0x1234);
  EchoReply(p);
  Packet q;
  ASSERT_EQ(Parse(bytes, q), Drop::None);
  EXPECT_EQ(q.icmpType, 0);
  EXPECT_EQ(q.src, V4("198.18.0.2"));
}

// Each case spoils a fresh copy and names the first test in Parse that it trips. The good packet
// is 35 bytes long with a UDP length of 15; the xor with 4 makes that 11, still at least 8 but no
// longer the segment's size.
TEST(TunPacket, BadPacketsAreRefused) {
  const auto good = UDP(V4("198.18.0.1"), 40000, V4("10.9.0.1"), 53, "payload");
  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> spoil;
    Drop want;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }, Drop::Short},
      {"truncated ip header", [](auto& b) { b.resize(12); }, Drop::Short},
      {"truncated datagram", [](auto& b) { b.resize(b.size() - 3); }, Drop::Length},
      {"version 5", [](auto& b) { b[0] = std::byte{0x55}; }, Drop::Version},
      {"ihl too small", [](auto& b) { b[0] = std::byte{0x44}; }, Drop::Length},
      {"header checksum", [](auto& b) { b[8] = std::byte{1}; }, Drop::Checksum},
      {"payload checksum", [](auto& b) { b.back() ^= std::byte{1}; }, Drop::Checksum},
      {"more fragments",
       [](auto& b) {
         // Parse tests the header checksum before the fragment bits, so without a new sum this
         // case would end as Drop::Checksum.
         b[6] = std::byte{0x20};
         b[10] = b[11] = std::byte{0};
         uint16_t ck = static_cast<uint16_t>(~Fold(Sum(std::span(b).first(20))));
         b[10] = std::byte(ck >> 8);
         b[11] = std::byte(ck & 0xff);
       },
       Drop::Fragment},
      {"total length beyond bytes", [](auto& b) { b[2] = std::byte{0xff}; }, Drop::Length},
      {"udp length", [](auto& b) { b[25] = std::byte{b[25] ^ std::byte{4}}; }, Drop::Length},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.spoil(b);
    Packet p;
    EXPECT_EQ(Parse(b, p), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zelk::tun
