// The WireGuard entry's checks, decoded from configuration text as the parser does: local
// addresses, keys, reserved bytes, peers and their allowed IPs, AmneziaWG and the ip-stack
// record.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/wireguard/wireguard.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"

namespace zelk::outbound {
namespace {

// One well-formed key serves as private key, public key and peer key alike, so a case that is
// refused is refused for what its own text adds or leaves out.
constexpr const char* kWireGuardKey = "YEnUn1HJd0VEFYqRBeS7qSRjpuBM/zOl+1MPaSwgdlA=";

// The text in rest is spliced in just before the closing brace, so it must be empty or begin with
// a comma. A YAML failure becomes the fixed text "bad yaml", which makes a mistyped case show up
// as a message mismatch instead of passing as a refusal.
Result<std::shared_ptr<WireGuard>> BuildWg(std::string_view rest) {
  auto v = structure::ParseYaml(std::string("{name: w, server: 192.0.2.1, port: 51820, private-key: ") + kWireGuardKey +
                                ", public-key: " + kWireGuardKey + std::string(rest) + "}");
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  WireGuardOption option;
  if (auto r = structure::ProxyDecoder().Decode(*v, &option); !r) return Fail(r.error());
  return NewWireGuard(std::move(option));
}

TEST(WireGuardOutboundOption, RefusesWhatCannotWork) {
  // The brace stays open so that each use can append more peer fields before closing it.
  const std::string peer = std::string("{server: 192.0.2.2, port: 1, public-key: ") + kWireGuardKey;
  struct Case {
    std::string rest, error;
  } cases[] = {
      {"", "missing local address"},
      {", ip: 10.0.0.300", "ip address parse error: invalid prefix 10.0.0.300"},
      {", ip: 10.0.0.2, reserved: [1, 2]", "invalid reserved value, required 3 bytes, got 2"},
      {", ipv6: 'fd00::/200'", "ipv6 address parse error: invalid prefix fd00::/200"},
      {", ip: 10.0.0.2, peers: [" + peer + "}]", "missing allowed_ips for peer 0"},
      {", ip: 10.0.0.2, peers: [" + peer + ", allowed-ips: ['0.0.0.0/0']}, " + peer +
           ", allowed-ips: ['10.1.0.0/16'], reserved: [1, 2]}]",
       "invalid reserved value for peer 1, required 3 bytes, got 2"},
      {", ip: 10.0.0.2, ip-stack: {mode: system}", "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {", ip: 10.0.0.2, ip-stack: {mode: MIPS, congestion-controller: bbr2}",
       "invalid IP stack congestion controller \"bbr2\"; expected cubic, reno, bbr, or bbr3"},
      {", ip: 10.0.0.2, amnezia-wg-option: {version: 3, jc: 3, j1: '<r 10>'}",
       "amnezia-wg-option: only jc, jmin, jmax, s1 to s4, h1 to h4 and i1 to i5 are supported"},
      {", ip: 10.0.0.2, amnezia-wg-option: {h1: '100-200', h2: '150-300'}",
       "amnezia-wg-option: message types h1 and h2 overlap"},
      {", ip: 10.0.0.2, amnezia-wg-option: {h3: '9-7'}", "amnezia-wg-option: invalid message type 9-7"},
      {", ip: 10.0.0.2, amnezia-wg-option: {i2: '<b 0xabc>'}",
       "amnezia-wg-option: invalid special packet: <b> needs an even number of hexadecimal digits"},
      {", ip: 10.0.0.2, amnezia-wg-option: {s4: 2000}", "amnezia-wg-option: invalid junk or padding sizes"},
      {", ip: 10.0.0.2, mtu: 40", "MTU 40 is below 576, the smallest the IP stack takes"},
      {", ip: 10.0.0.2, mtu: 575", "MTU 575 is below 576, the smallest the IP stack takes"},
  };
  // ASSERT_FALSE comes first because error() may be read only on a failed result. It also leaves
  // the whole test at the first case that builds, while a wrong message is reported and the loop
  // goes on.
  for (const auto& c : cases) {
    auto w = BuildWg(c.rest);
    ASSERT_FALSE(w.has_value()) << c.rest;
    EXPECT_EQ(w.error().Message(), c.error) << c.rest;
  }
  // Only the start of the message is compared; what follows it is the base64 decoder's own
  // wording.
  auto badKey = BuildWg(", ip: 10.0.0.2, pre-shared-key: 'not base64!'");
  ASSERT_FALSE(badKey);
  EXPECT_TRUE(badKey.error().Message().starts_with("decode pre shared key: ")) << badKey.error().Message();
}

TEST(WireGuardOutboundOption, SettlesAddressesPeersAndAmnezia) {
  // AUTO and BBR in capitals check that both names are matched without regard to case.
  auto one = BuildWg(
      ", ip: 10.0.0.2, ipv6: 'fd00::2', reserved: [1, 2, 3], ip-stack: {mode: AUTO, congestion-controller: BBR}");
  ASSERT_TRUE(one) << one.error().Message();
  const auto& w = **one;
  ASSERT_EQ(w.LocalPrefixes().size(), 2u);
  EXPECT_EQ(w.LocalPrefixes()[0].bits, 32);
  EXPECT_EQ(w.LocalPrefixes()[1].bits, 128);
  const auto& dc = w.DeviceSettings();
  ASSERT_EQ(dc.peers.size(), 1u);
  // The top-level peer takes every destination of both families.
  ASSERT_EQ(dc.peers[0].allowedIPs.size(), 2u);
  EXPECT_EQ(dc.peers[0].allowedIPs[0].bits, 0);
  EXPECT_TRUE(dc.peers[0].allowedIPs[1].addr.is_v6());
  // Reserved bytes given at the top level are found on the device settings, while those of a
  // listed peer are found on that peer, as the second half checks.
  EXPECT_EQ(dc.reserved, (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(w.Type(), api::AdapterType::WireGuard);
  EXPECT_EQ(w.Addr(), "192.0.2.1:51820");
  // The text above has no udp field, and without one UDP is off.
  EXPECT_FALSE(w.SupportUDP());

  const std::string peer = std::string("{server: 192.0.2.2, port: 1, public-key: ") + kWireGuardKey;
  // The second peer gives its reserved bytes as a string instead of a list; AQID must yield the
  // same 1, 2, 3.
  auto two =
      BuildWg(", ip: 10.0.0.2/24, udp: true, peers: [" + peer + ", allowed-ips: ['0.0.0.0/0']}, " + peer +
              ", allowed-ips: ['10.1.0.0/16', '10.2.0.0/16'], reserved: AQID}]" +
              ", amnezia-wg-option: {version: 3, jc: 4, jmin: 40, jmax: 70, s1: 15, s2: 20, s3: 7, s4: 9, h1: '1234',"
              " h2: '5678-6000', h3: '91011', h4: '121314-121400', i1: '<b 0xc0ffee><c><t><r 8>', i3: '<rd 4>'}");
  ASSERT_TRUE(two) << two.error().Message();
  const auto& dc2 = (*two)->DeviceSettings();
  // A length that is written out is kept: /24 stays 24 and is not turned into a host prefix.
  EXPECT_EQ((*two)->LocalPrefixes()[0].bits, 24);
  ASSERT_EQ(dc2.peers.size(), 2u);
  EXPECT_EQ(dc2.peers[1].allowedIPs.size(), 2u);
  EXPECT_EQ(dc2.peers[1].reserved, (std::array<uint8_t, 3>{1, 2, 3}));
  ASSERT_TRUE(dc2.amnezia);
  EXPECT_EQ(dc2.amnezia->h4.lo, 121314u);
  EXPECT_EQ(dc2.amnezia->h4.hi, 121400u);
  // A single number is a range of one value, so '1234' has 1234 as its upper end too.
  EXPECT_EQ(dc2.amnezia->h1.hi, 1234u);
  EXPECT_EQ(dc2.amnezia->s2, 20u);
  EXPECT_EQ(dc2.amnezia->s4, 9u);
  ASSERT_EQ(dc2.amnezia->special.size(), 2u);  // i1 and i3, in order
  // The tags add up in the order written: 3 bytes for the hexadecimal c0ffee, 4 for <c>, 4 for <t>
  // and 8 for <r 8>, 19 in all.
  EXPECT_EQ(dc2.amnezia->special[0].Size(), 3u + 4 + 4 + 8);
  EXPECT_EQ(dc2.amnezia->special[1].Size(), 4u);
  EXPECT_TRUE((*two)->SupportUDP());
}

TEST(WireGuardOutboundOption, PrefixesMatchTheirAddresses) {
  wireguard::Prefix p{boost::asio::ip::make_address("10.1.0.0"), 16};
  EXPECT_TRUE(p.Contains(boost::asio::ip::make_address("10.1.255.3")));
  EXPECT_FALSE(p.Contains(boost::asio::ip::make_address("10.2.0.1")));
  // An IPv4-mapped address is an IPv6 address, so it does not match the IPv4 prefix although its
  // last four bytes are 10.1.0.1.
  EXPECT_FALSE(p.Contains(boost::asio::ip::make_address("::ffff:10.1.0.1")));
  // Nine bits end inside the second byte: fd must match whole, then only the top bit of the next
  // byte. That bit is 0 in 7f, which matches, and 1 in 80, which does not.
  wireguard::Prefix odd{boost::asio::ip::make_address("fd00::"), 9};
  EXPECT_TRUE(odd.Contains(boost::asio::ip::make_address("fd7f::1")));
  EXPECT_FALSE(odd.Contains(boost::asio::ip::make_address("fd80::1")));
}

}  // namespace
}  // namespace zelk::outbound
