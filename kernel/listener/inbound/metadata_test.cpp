/*
 * Checks the destination parsers with tables of inputs, then NewPacket with fake packets, and then
 * the rules by which additions change a metadata record. The helpers build raw SOCKS-form targets
 * byte by byte, so that malformed ones can be tried as well as those the socks5 functions produce.
 */
#include "kernel/listener/inbound/metadata.h"

#include <gtest/gtest.h>

#include "kernel/transport/socks5/addr.h"

namespace zelk::listener::inbound {
namespace {

using socks5::Addr;

Addr Bytes(std::initializer_list<int> v) {
  Addr a;
  for (int b : v) a.push_back(static_cast<std::byte>(b));
  return a;
}
// Builds type byte 3, one length byte, the host and a big-endian port. The length has a single
// byte, so a host may have at most 255 characters, the size that one case below uses.
Addr Domain(const std::string& host, uint16_t port) {
  Addr a{std::byte{3}, static_cast<std::byte>(host.size())};
  for (char c : host) a.push_back(static_cast<std::byte>(c));
  a.push_back(static_cast<std::byte>(port >> 8));
  a.push_back(static_cast<std::byte>(port & 0xff));
  return a;
}
std::string IPText(const api::IP& ip) { return ip ? ip->to_string() : "<none>"; }

// The cases cover trailing dots (all removed), letter case (kept), the longest domain, mapped IPv6
// (becomes IPv4) and plain IPv6. In the raw IPv4 case the port bytes 0x1f 0x90 mean 8080; type
// byte 2 is unknown, so its remaining bytes are ignored and the port is 0.
TEST(ParseSocksAddrTest, TargetsOfEachType) {
  struct Case {
    Addr in;
    std::string host, ip;
    uint16_t port;
  } cases[] = {
      {Domain("example.com.", 443), "example.com", "<none>", 443},
      {Domain("a..", 1), "a", "<none>", 1},
      {Domain("MiXed.Case", 80), "MiXed.Case", "<none>", 80},
      {Domain(std::string(255, 'x'), 8080), std::string(255, 'x'), "<none>", 8080},
      {*socks5::ParseAddr("[::ffff:192.0.2.1]:53"), "", "192.0.2.1", 53},
      {socks5::AddrFromStdAddrPort(*netio::ParseIP("::ffff:192.0.2.1"), 53), "", "192.0.2.1", 53},
      {socks5::AddrFromStdAddrPort(*netio::ParseIP("::1"), 9), "", "::1", 9},
      {Bytes({1, 10, 0, 0, 1, 0x1f, 0x90}), "", "10.0.0.1", 8080},
      {Bytes({2, 1, 2, 3, 4, 0, 80}), "", "<none>", 0},
  };
  for (const auto& c : cases) {
    auto m = parseSocksAddr(c.in);
    EXPECT_EQ(m->Host, c.host);
    EXPECT_EQ(IPText(m->DstIP), c.ip) << c.host;
    EXPECT_EQ(m->DstPort, c.port) << c.host;
  }
}

TEST(ParseHTTPAddrTest, Authorities) {
  struct Case {
    std::string in, host, ip;
    uint16_t port;
  } cases[] = {
      {"example.com", "example.com", "<none>", 80},
      {"[2001:db8::1]:443", "", "2001:db8::1", 443},
      {"[::1]", "", "::1", 80},
      {"example.com.:8443", "example.com", "<none>", 8443},
      {"10.1.1.1:", "", "10.1.1.1", 80},
  };
  for (const auto& c : cases) {
    auto m = parseHTTPAddr(c.in);
    EXPECT_EQ(m->Host, c.host) << c.in;
    EXPECT_EQ(IPText(m->DstIP), c.ip) << c.in;
    EXPECT_EQ(m->DstPort, c.port) << c.in;
  }
}

// Has no InAddr, so NewPacket's cast to UDPPacketInAddr fails and the inbound address stays unset.
class FakePacket : public api::UDPPacket {
 public:
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override {}
  netio::Addr LocalAddr() const override { return *netio::ParseAddrPort("udp", "10.0.0.9:5353"); }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte>, netio::Addr) override { co_return 0; }
};
// The same source address as FakePacket, but with an inbound address that NewPacket should pick
// up.
class FakeInPacket : public api::UDPPacketInAddr {
 public:
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override {}
  netio::Addr LocalAddr() const override { return *netio::ParseAddrPort("udp", "10.0.0.9:5353"); }
  netio::Addr InAddr() const override { return *netio::ParseAddrPort("udp", "127.0.0.1:7890"); }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte>, netio::Addr) override { co_return 0; }
};

TEST(NewPacketTest, RawAddressesAndArrival) {
  auto [p, m] = NewPacket(Domain("example.com", 53), std::make_shared<FakePacket>(), api::Type::Socks5, {});
  // A domain target has no IP to form a raw destination from.
  EXPECT_FALSE(m->RawDstAddr.has_value());
  EXPECT_EQ(m->RawSrcAddr->String(), "10.0.0.9:5353");
  EXPECT_EQ(m->NetWork, api::NetWork::UDP);
  EXPECT_EQ(IPText(m->SrcIP), "10.0.0.9");
  EXPECT_EQ(m->SrcPort, 5353);
  EXPECT_FALSE(m->InIP.has_value());

  // An IP target does give a raw destination, and the DSCP addition is applied on top of the
  // derived fields.
  auto [p2, m2] =
      NewPacket(*socks5::ParseAddr("1.2.3.4:53"), std::make_shared<FakeInPacket>(), api::Type::TProxy, {WithDSCP(46)});
  EXPECT_EQ(m2->RawDstAddr->String(), "1.2.3.4:53");
  EXPECT_EQ(IPText(m2->InIP), "127.0.0.1");
  EXPECT_EQ(m2->InPort, 7890);
  EXPECT_EQ(m2->DSCP, 46);
  EXPECT_EQ(m2->Type, api::Type::TProxy);
}

TEST(AdditionTest, OrderAndAddressRules) {
  api::Metadata m;
  // Additions run in list order, so the later name "b" replaces "a".
  ApplyAdditions(m, {WithInName("a"), WithInName("b"), WithSpecialProxy("P"), Placeholder});
  EXPECT_EQ(m.InName, "b");
  EXPECT_EQ(m.SpecialProxy, "P");
  // An empty name is a value like others: it overwrites "b" instead of being skipped.
  ApplyAdditions(m, {WithInName("")});
  EXPECT_EQ(m.InName, "");

  m.SrcIP = *netio::ParseIP("1.1.1.1");
  m.SrcPort = 1;
  // This address names a socket path and holds no IP, unlike the default Addr further down, which
  // counts as absent and clears the source.
  netio::Addr unix;
  unix.network = "unix";
  unix.fqdn = "/tmp/x.sock";
  ApplyAdditions(m, {WithSrcAddr(unix)});
  EXPECT_EQ(IPText(m.SrcIP), "1.1.1.1");  // unreadable: unchanged
  ApplyAdditions(m, {WithSrcAddr(netio::Addr{})});
  EXPECT_FALSE(m.SrcIP.has_value());  // absent: cleared
  EXPECT_EQ(m.SrcPort, 0);
  ApplyAdditions(m, {WithDstAddr(*netio::ParseAddrPort("tcp", "[2001:db8::2]:8443"))});
  EXPECT_EQ(IPText(m.DstIP), "2001:db8::2");
  EXPECT_EQ(m.DstPort, 8443);
}

}  // namespace
}  // namespace zelk::listener::inbound
