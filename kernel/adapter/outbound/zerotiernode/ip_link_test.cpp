// The IP link against frames as a virtual switch delivers them: next hops found by ARP and
// neighbour discovery with the packets held meanwhile, answers for the link's own addresses,
// the multicast-membership messages it consumes, and the destinations it refuses.
#include "kernel/adapter/outbound/zerotiernode/ip_link.h"

#include <gtest/gtest.h>

namespace zelk::outbound::zerotier {
namespace {

using boost::asio::ip::make_address;
using Bytes = std::vector<std::byte>;

constexpr uint64_t kNet = 0x8056c2e21c000001;
// The first octet 02 has the group bit clear, so LearnLocked accepts this MAC as a neighbour.
constexpr MAC kPeerMAC = 0x02aabbccddeeULL;

struct Sent {
  MAC src, dst;
  uint16_t type;
  Bytes payload;
};

// Stands in for the node and copies each frame in sending order, so tests can index sent by
// position. Sending succeeds every time, and the network ID is ignored.
class Recorder final : public FrameSender {
 public:
  NodeAddress Address() const override { return 0x1122334455; }
  Result<void> SendFrame(uint64_t, MAC src, MAC dst, uint16_t type, std::span<const std::byte> p) override {
    sent.push_back({src, dst, type, Bytes(p.begin(), p.end())});
    return {};
  }
  std::vector<Sent> sent;
};

NetworkConfig Config() {
  NetworkConfig c;
  c.networkID = kNet;
  c.mtu = 2800;
  c.addresses = {{make_address("10.147.17.2"), 24}, {make_address("fd00:1::2"), 64}};
  c.routes = {{{make_address("10.147.17.0"), 24}, std::nullopt, 0, 0},
              {{make_address("fd00:1::"), 64}, std::nullopt, 0, 0},
              {{make_address("10.200.0.0"), 16}, make_address("10.147.17.1"), 0, 0}};
  return c;
}

void Put(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(std::byte(x));
}
void PutAddr(Bytes& b, const char* ip) {
  auto a = make_address(ip);
  if (a.is_v4()) {
    for (auto x : a.to_v4().to_bytes()) b.push_back(std::byte(x));
  } else {
    for (auto x : a.to_v6().to_bytes()) b.push_back(std::byte(x));
  }
}

// 0x45 is version 4 with a 20-byte header, and the default 28 bytes leave 8 for a UDP header. The
// header checksum stays zero. A size below 20 would cut off the addresses.
Bytes IPv4(const char* src, const char* dst, int proto = 17, size_t size = 28) {
  Bytes b;
  Put(b, {0x45, 0, int(size >> 8), int(size & 0xff), 0, 0, 0, 0, 64, proto, 0, 0});
  PutAddr(b, src);
  PutAddr(b, dst);
  b.resize(size);
  return b;
}

// The payload length comes from the body. Pass 0 as next when the body starts with a hop-by-hop
// header.
Bytes IPv6(const char* src, const char* dst, int next, Bytes body) {
  Bytes b;
  Put(b, {0x60, 0, 0, 0, int(body.size() >> 8), int(body.size() & 0xff), next, 255});
  PutAddr(b, src);
  PutAddr(b, dst);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Builds the expected bytes separately from ARPMessage, so a layout mistake there shows up as a
// mismatch.
Bytes ARP(int op, MAC sha, const char* spa, MAC tha, const char* tpa) {
  Bytes b;
  Put(b, {0, 1, 8, 0, 6, 4, 0, op});
  for (int i = 5; i >= 0; --i) b.push_back(std::byte(sha >> (8 * i)));
  PutAddr(b, spa);
  for (int i = 5; i >= 0; --i) b.push_back(std::byte(tha >> (8 * i)));
  PutAddr(b, tpa);
  return b;
}

// The field after the source MAC is left 0, since HandleFrame decides by network, EtherType,
// source and payload.
Frame FrameOf(uint16_t type, const Bytes& payload, MAC src = kPeerMAC, uint64_t net = kNet) {
  return Frame{net, src, 0, type, buf::Buffer::Copy(payload)};
}

// The one's-complement sum over the pseudo header and the message comes out as all ones.
bool ICMPv6ChecksumHolds(const Bytes& packet) {
  uint32_t sum = 0;
  auto add16 = [&](size_t at, const Bytes& b) { sum += (uint32_t(b[at]) << 8) | uint32_t(b[at + 1]); };
  // Bytes 8 to 39 are the two addresses, which open the pseudo header.
  for (size_t i = 8; i < 40; i += 2) add16(i, packet);
  const size_t len = packet.size() - 40;
  // Adds the length and next header 58 of the pseudo header as plain numbers. Their zero halves
  // would not change the sum.
  sum += uint32_t(len) + 58;
  for (size_t i = 40; i + 1 < packet.size(); i += 2) add16(i, packet);
  if (len % 2) sum += uint32_t(packet.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The stored checksum is the complement of the rest, so adding it in gives 0xffff.
  return sum == 0xffff;
}

TEST(ZeroTierIPLink, AsksByARPHoldsThePacketAndSendsItOnceAnswered) {
  auto rec = std::make_shared<Recorder>();
  // Uses the default clock, so the packets below have to be written within one second for the
  // single question to hold.
  IPLink link(kNet, rec);
  ASSERT_TRUE(link.Apply(Config()));
  ASSERT_TRUE(link.WritePacket(IPv4("10.147.17.2", "10.147.17.1")));
  ASSERT_EQ(rec->sent.size(), 1u);
  EXPECT_EQ(rec->sent[0].dst, 0xffffffffffffULL);
  EXPECT_EQ(rec->sent[0].type, 0x0806);
  EXPECT_EQ(rec->sent[0].payload, ARP(1, link.OwnMAC(), "10.147.17.2", 0, "10.147.17.1"));
  // A second packet to the same hop waits without asking again.
  ASSERT_TRUE(link.WritePacket(IPv4("10.147.17.2", "10.147.17.1", 6)));
  EXPECT_EQ(rec->sent.size(), 1u);
  auto r = link.HandleFrame(FrameOf(0x0806, ARP(2, kPeerMAC, "10.147.17.1", link.OwnMAC(), "10.147.17.2")));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // One question plus the two held packets. The reply itself produces no frame.
  ASSERT_EQ(rec->sent.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(rec->sent[i].dst, kPeerMAC);
    EXPECT_EQ(rec->sent[i].type, 0x0800);
    EXPECT_EQ(rec->sent[i].src, link.OwnMAC());
  }
  // Known now: straight out. A routed destination goes to its via address's MAC.
  ASSERT_TRUE(link.WritePacket(IPv4("10.147.17.2", "10.200.3.4")));
  ASSERT_EQ(rec->sent.size(), 4u);
  EXPECT_EQ(rec->sent[3].dst, kPeerMAC);
  EXPECT_EQ(link.Neighbours(), 1u);
}

TEST(ZeroTierIPLink, AnswersARPForItsOwnAddressesOnly) {
  auto rec = std::make_shared<Recorder>();
  IPLink link(kNet, rec);
  ASSERT_TRUE(link.Apply(Config()));
  ASSERT_TRUE(link.HandleFrame(FrameOf(0x0806, ARP(1, kPeerMAC, "10.147.17.1", 0, "10.147.17.9"))));
  EXPECT_TRUE(rec->sent.empty());
  ASSERT_TRUE(link.HandleFrame(FrameOf(0x0806, ARP(1, kPeerMAC, "10.147.17.1", 0, "10.147.17.2"))));
  ASSERT_EQ(rec->sent.size(), 1u);
  EXPECT_EQ(rec->sent[0].dst, kPeerMAC);
  EXPECT_EQ(rec->sent[0].payload, ARP(2, link.OwnMAC(), "10.147.17.2", kPeerMAC, "10.147.17.1"));
}

TEST(ZeroTierIPLink, FindsIPv6NeighboursAndAnswersSolicitations) {
  auto rec = std::make_shared<Recorder>();
  IPLink link(kNet, rec);
  ASSERT_TRUE(link.Apply(Config()));
  ASSERT_TRUE(link.WritePacket(IPv6("fd00:1::2", "fd00:1::1", 17, Bytes(8))));
  ASSERT_EQ(rec->sent.size(), 1u);
  EXPECT_EQ(rec->sent[0].dst, 0x3333ff000001ULL);  // solicited-node group of ::1
  // Refers into rec->sent, so it must not be used after the next frame is recorded, which may
  // reallocate the vector.
  const Bytes& ns = rec->sent[0].payload;
  // 40 bytes of IPv6 header and 32 of solicitation: 8 fixed, 16 of target and 8 of link-layer
  // option.
  ASSERT_GE(ns.size(), 72u);
  EXPECT_EQ(ns[40], std::byte(135));
  EXPECT_TRUE(ICMPv6ChecksumHolds(ns));
  // The peer's advertisement releases the held packet.
  Bytes na;
  Put(na, {136, 0, 0, 0, 0x60, 0, 0, 0});
  PutAddr(na, "fd00:1::1");
  // Option type 2, length 1 unit of 8 bytes, then the peer's MAC, which HandleICMPv6Locked takes
  // in preference to the Ethernet source.
  Put(na, {2, 1, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee});
  ASSERT_TRUE(link.HandleFrame(FrameOf(0x86dd, IPv6("fd00:1::1", "fd00:1::2", 58, na))));
  ASSERT_EQ(rec->sent.size(), 2u);
  EXPECT_EQ(rec->sent[1].dst, kPeerMAC);
  // A solicitation for our address gets an advertisement with our MAC and a valid checksum.
  Bytes sol;
  Put(sol, {135, 0, 0, 0, 0, 0, 0, 0});
  PutAddr(sol, "fd00:1::2");
  Put(sol, {1, 1, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee});
  // Sent to the solicited-node group of fd00:1::2, as a real neighbour would do.
  ASSERT_TRUE(link.HandleFrame(FrameOf(0x86dd, IPv6("fd00:1::1", "ff02::1:ff00:2", 58, sol))));
  // The peer is already known and has no held packets, so the advertisement is the only new frame.
  ASSERT_EQ(rec->sent.size(), 3u);
  EXPECT_EQ(rec->sent[2].dst, kPeerMAC);
  EXPECT_EQ(rec->sent[2].payload[40], std::byte(136));
  EXPECT_TRUE(ICMPv6ChecksumHolds(rec->sent[2].payload));
}

TEST(ZeroTierIPLink, GivesTheStackIPAndConsumesWhatTheSwitchHandles) {
  auto rec = std::make_shared<Recorder>();
  IPLink link(kNet, rec);
  ASSERT_TRUE(link.Apply(Config()));
  struct Case {
    const char* what;
    Frame frame;
    bool packet;  // the stack gets the payload
    bool error;
  };
  Bytes hopByHop;  // MLD behind a hop-by-hop header with a router alert
  // Next header 58 and length 0 make an 8-byte extension header with the router alert and padding.
  // The MLD report, type 131, therefore starts at offset 48 of the packet.
  Put(hopByHop, {58, 0, 5, 2, 0, 0, 1, 0, 131, 0, 0, 0, 0, 0, 0, 0});
  PutAddr(hopByHop, "ff02::1:ff00:2");
  Case cases[] = {
      {"UDP over IPv4", FrameOf(0x0800, IPv4("10.147.17.1", "10.147.17.2")), true, false},
      {"IGMP", FrameOf(0x0800, IPv4("10.147.17.1", "224.0.0.22", 2)), false, false},
      {"ICMPv6 echo",
       FrameOf(0x86dd, IPv6("fd00:1::1", "fd00:1::2", 58, Bytes{std::byte(128), {}, {}, {}, {}, {}, {}, {}})), true,
       false},
      {"MLD", FrameOf(0x86dd, IPv6("fe80::1", "ff02::16", 0, hopByHop)), false, false},
      {"router advertisement", FrameOf(0x86dd, IPv6("fe80::1", "ff02::1", 58, Bytes{std::byte(134), {}, {}, {}})),
       false, false},
      {"another network", FrameOf(0x0800, IPv4("10.147.17.1", "10.147.17.2"), kPeerMAC, kNet + 1), false, false},
      {"another EtherType", FrameOf(0x88cc, Bytes(40)), false, false},
      {"a short IPv4 frame", FrameOf(0x0800, Bytes(10)), false, true},
      {"an ARP frame of another kind", FrameOf(0x0806, Bytes(28)), false, true},
      {"a short IPv6 frame", FrameOf(0x86dd, Bytes{std::byte(0x60)}), false, true},
  };
  // The reference is not const because each frame is moved into the link.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = link.HandleFrame(std::move(c.frame));
    // Consumed and refused frames differ here: a consumed one succeeds with an empty optional, a
    // refused one is an error. The 28 zero bytes sent as ARP are long enough but fail on the
    // hardware type.
    ASSERT_EQ(!r, c.error);
    if (r) EXPECT_EQ(r->has_value(), c.packet);
  }
}

TEST(ZeroTierIPLink, RefusesDestinationsTheNetworkCannotCarry) {
  auto rec = std::make_shared<Recorder>();
  IPLink link(kNet, rec);
  // Asked before Apply, when there is nothing yet to judge a destination by.
  EXPECT_EQ(link.ValidateDestination(make_address("10.147.17.1")).error().Message(),
            "ZeroTier IP link has no network configuration");
  auto other = Config();
  other.networkID = kNet + 1;
  EXPECT_EQ(link.Apply(other).error().Message(),
            "ZeroTier network configuration is for 8056c2e21c000002, want 8056c2e21c000001");
  auto empty = Config();
  empty.addresses.clear();
  EXPECT_EQ(link.Apply(empty).error().Message(), "ZeroTier controller assigned no managed addresses");
  auto c = Config();
  c.addresses.pop_back();  // IPv4 only
  // Gives fd00:9::1 a route, so the check gets past the routes and fails on the missing IPv6
  // address instead.
  c.routes.push_back({{make_address("fd00:9::"), 64}, std::nullopt, 0, 0});
  // A limit of 0 forbids multicast altogether.
  c.multicastLimit = 0;
  c.broadcast = false;
  ASSERT_TRUE(link.Apply(c));
  struct Case {
    const char* ip;
    std::string error;  // empty: carried
  } cases[] = {
      {"10.147.17.1", ""},
      {"::ffff:10.147.17.1", ""},
      {"10.200.9.9", ""},
      {"0.0.0.0", "invalid ZeroTier destination 0.0.0.0"},
      {"192.168.1.1", "destination 192.168.1.1 is outside ZeroTier managed routes"},
      {"224.0.0.251", "ZeroTier network 8056c2e21c000001 does not allow multicast to 224.0.0.251"},
      {"10.147.17.255", "ZeroTier network 8056c2e21c000001 does not allow broadcast to 10.147.17.255"},
      {"fd00:9::1", "ZeroTier network has no managed IPv6 address for fd00:9::1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ip);
    auto r = link.ValidateDestination(make_address(k.ip));
    if (k.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), k.error);
    }
  }
  // Larger than the network's MTU, or not an IP packet.
  EXPECT_EQ(link.WritePacket(IPv4("10.147.17.2", "10.147.17.1", 17, 2801)).error().Message(),
            "IP packet of 2801 bytes exceeds the ZeroTier MTU 2800");
  // Thirty zero bytes fit the MTU and would hold an IPv4 header, but the version nibble is 0.
  EXPECT_EQ(link.WritePacket(Bytes(30)).error().Message(), "invalid IP packet");
  EXPECT_EQ(link.WritePacket(IPv4("10.147.17.2", "192.168.1.1")).error().Message(),
            "destination 192.168.1.1 is outside ZeroTier managed routes");
  // No refused packet reached the sender, and none of them started an ARP question either.
  EXPECT_TRUE(rec->sent.empty());
}

}  // namespace
}  // namespace zelk::outbound::zerotier
