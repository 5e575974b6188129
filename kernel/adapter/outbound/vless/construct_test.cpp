// Construction rules of the VLESS outbound: flows, UDP modes, encryption values, security
// modes and networks, each entry decoded by the option decoder as the proxy parser does.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/util.h"
#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/adapter/outbound/vless/vless.h"
#include "kernel/common/utils/text.h"

namespace zelk::outbound::vless {
namespace {

using testsupport::BuildVlessEntry;

TEST(VlessConstruct, FlowRules) {
  struct Case {
    std::string entry;
    std::string flow;   // expected add-on flow; empty: no add-ons
    std::string error;  // expected construction error
  } cases[] = {
      {"flow: xtls-rprx-vision", "xtls-rprx-vision", ""},
      {"flow: xtls-rprx-vision-udp443", "xtls-rprx-vision", ""},
      {"flow: none", "", ""},
      {"flow: xtls-rprx-direct", "", "unsupported xtls flow type: xtls-rprx-direct"},
      {"flow: xtls-rprx", "", ""},  // under 16 characters: no flow
      {"flow: xtls-rprx-splice-udp443", "", "unsupported xtls flow type: xtls-rprx-splice"},
      {"flow: xtls-rprx-visio", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto a = BuildVlessEntry(c.entry);
    if (!c.error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(std::string(zelk::vless::GetFlow((*a)->VlessClient().GetAddons())), c.flow);
    EXPECT_EQ((*a)->VlessClient().GetAddons() != nullptr, !c.flow.empty());
  }
}

TEST(VlessConstruct, UdpModes) {
  struct Case {
    std::string entry;
    UDPMode mode;
  } cases[] = {
      {"", UDPMode::kXUDP},
      {"packet-addr: true", UDPMode::kPacketAddr},
      {"packet-addr: true, xudp: true", UDPMode::kXUDP},
      {"packet-encoding: packetaddr, xudp: true", UDPMode::kPacketAddr},
      {"packet-encoding: packet", UDPMode::kPacketAddr},
      {"packet-encoding: xudp, packet-addr: true", UDPMode::kPacketAddr},
      {"packet-encoding: whatever", UDPMode::kXUDP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto a = BuildVlessEntry(c.entry);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->Mode(), c.mode);
    EXPECT_EQ((*a)->ProxyInfo().XUDP, c.mode == UDPMode::kXUDP);
  }
}

TEST(VlessConstruct, Errors) {
  struct Case {
    std::string entry;
    std::string error;  // a prefix of the message
  } cases[] = {
      {"encryption: mlkem768x25519plus.native", "invaild vless encryption value: "},
      {"encryption: something", "invaild vless encryption value: "},
      {"reality-opts: {public-key: Jz7bRH6fY8tXqfZ7J1o1mGv1Z6lYkUuWmY7qUuZQbXs}", "REALITY requires TLS"},
      {"tls: true, client-fingerprint: chrome, reality-opts: {public-key: Jz7bRH6fY8tXqfZ7J1o1mGv1Z6lYkUuWmY7qUuZQbXs},"
       " shadow-tls-opts: {password: x}",
       "security modes are mutually exclusive: ShadowTLS, REALITY"},
      {"jls-opts: {password: x}", "jls: username is required"},
      {"network: xhttp, xhttp-opts: {mode: stream-one, download-settings: {path: /d}}",
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
      {"network: xhttp, xhttp-opts: {mode: stream-all}", "xhttp mode stream-all is not implemented yet"},
      {"network: xhttp, xhttp-opts: {sc-min-posts-interval-ms: 9-1}",
       "invalid sc-min-posts-interval-ms: invalid range: 9-1"},
      {"network: xhttp, tls: true, xhttp-opts: {mode: packet-up, download-settings: {tls: false}},"
       " shadow-tls-opts: {password: x}",
       "xhttp download-settings: ShadowTLS requires TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto a = BuildVlessEntry(c.entry);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message().substr(0, c.error.size()), c.error) << a.error().Message();
  }
}

TEST(VlessConstruct, AcceptedShapes) {
  // ECH combines with REALITY; "none" is no encryption layer; ws-headers are taken and ignored.
  for (std::string entry : {"tls: true, client-fingerprint: chrome, reality-opts: {public-key: "
                            "Jz7bRH6fY8tXqfZ7J1o1mGv1Z6lYkUuWmY7qUuZQbXs}, ech-opts: {enable: true}",
                            "encryption: none", "ws-headers: {Host: a.test}", "network: quic"}) {
    SCOPED_TRACE(entry);
    auto a = BuildVlessEntry(entry);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_FALSE((*a)->HasEncryption());
  }
}

TEST(VlessConstruct, IdentityAndAddress) {
  auto a = BuildVlessEntry("server: \"2001:db8::1\", dialer-proxy: chain, udp: true");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*a)->Type(), api::AdapterType::Vless);
  EXPECT_TRUE((*a)->SupportUOT());
  EXPECT_TRUE((*a)->SupportUDP());
  EXPECT_EQ((*a)->ProxyInfo().DialerProxy, "chain");
  EXPECT_EQ((*a)->layers().Host(), "2001:db8::1");

  // A user id that is no UUID stands for its name-based UUID.
  auto named = BuildVlessEntry("uuid: my-user");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->VlessClient().ID(), utils::UUIDMap("my-user"));
  EXPECT_NE((*named)->VlessClient().ID(), utils::UUID());
  EXPECT_TRUE((*named)->Close());
}

// The XUDP session id: eight zero bytes without a usable source, else the process's hash of
// the source's "ip:port" (IPv6 in brackets), least significant byte first.
TEST(VlessConstruct, XUDPGlobalIDFollowsTheSource) {
  api::Metadata m;
  m.SrcIP = *netio::ParseIP("2001:db8::7");
  EXPECT_EQ(XUDPGlobalID(m), (std::array<std::byte, 8>{}));  // no source port
  m.SrcPort = 5353;
  const uint64_t h = utils::MapHash("[2001:db8::7]:5353");
  auto id = XUDPGlobalID(m);
  for (size_t i = 0; i < id.size(); ++i) EXPECT_EQ(uint8_t(id[i]), uint8_t(h >> (8 * i))) << i;
  m.SrcPort = 5354;
  EXPECT_NE(XUDPGlobalID(m), id);
}

}  // namespace
}  // namespace zelk::outbound::vless
