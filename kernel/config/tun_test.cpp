/*
 * Checks the address derived for the TUN device and the copying of both sections, starting from
 * document texts so that the raw defaults take part too.
 */
#include "kernel/config/tun.h"

#include <gtest/gtest.h>

#include "kernel/config/dns.h"

namespace zelk::config {
namespace {

TEST(TunSectionTest, DeviceAddressComesFromTheFakeIPRange) {
  auto raw = UnmarshalRawConfig("tun: {enable: true, device: utun9, mtu: 1400}");
  ASSERT_TRUE(raw) << raw.error().Message();
  // A fresh DNS has no fake-IP range, so parseTun falls back to its built-in one.
  DNS dns;
  Tun tun = parseTun(raw->Tun, dns);
  EXPECT_EQ(tun.Inet4Address, std::vector{*IPPrefix::Parse("198.18.0.1/30")});
  EXPECT_TRUE(tun.Enable);
  EXPECT_EQ(tun.Device, "utun9");
  EXPECT_EQ(tun.MTU, 1400u);
  // The document does not mention these keys; their values come from the raw section's defaults.
  EXPECT_TRUE(tun.AutoRoute);
  EXPECT_TRUE(tun.AutoDetectInterface);
  EXPECT_EQ(tun.Inet6Address, std::vector{*IPPrefix::Parse("fdfe:dcba:9876::1/126")});

  dns.FakeIPRange = *IPPrefix::Parse("10.0.0.1/8");
  EXPECT_EQ(parseTun(raw->Tun, dns).Inet4Address, std::vector{*IPPrefix::Parse("10.0.0.1/30")});
}

TEST(TunSectionTest, TuicServerCopiesTheDocumentsKeysOnly) {
  auto raw = UnmarshalRawConfig(R"(
tuic-server: {enable: true, listen: "127.0.0.1:10443", token: [t1], users: {u: p},
              certificate: c.pem, private-key: k.pem, congestion-controller: bbr,
              max-idle-time: 20000, authentication-timeout: 2000, alpn: [h3, h2],
              max-udp-relay-packet-size: 1400, cwnd: 32}
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  TuicServer tuic = parseTuicServer(raw->TuicServer);
  EXPECT_TRUE(tuic.Enable);
  EXPECT_EQ(tuic.Listen, "127.0.0.1:10443");
  EXPECT_EQ(tuic.Token, std::vector<std::string>{"t1"});
  EXPECT_EQ(tuic.Users, (std::map<std::string, std::string>{{"u", "p"}}));
  EXPECT_EQ(tuic.Certificate, "c.pem");
  EXPECT_EQ(tuic.PrivateKey, "k.pem");
  EXPECT_EQ(tuic.CongestionController, "bbr");
  EXPECT_EQ(tuic.MaxIdleTime, 20000);
  EXPECT_EQ(tuic.AuthenticationTimeout, 2000);
  EXPECT_EQ(tuic.ALPN, (std::vector<std::string>{"h3", "h2"}));
  EXPECT_EQ(tuic.MaxUdpRelayPacketSize, 1400);
  EXPECT_EQ(tuic.CWND, 32);
  // The document sets neither this key nor the client authentication type, so both must keep their
  // empty values.
  EXPECT_EQ(tuic.MaxDatagramFrameSize, 0);
  EXPECT_TRUE(tuic.ClientAuthType.empty());
}

}  // namespace
}  // namespace zelk::config
