/*
 * Feeds server texts to parseNameServer and checks each field of the resulting records, the exact
 * refusal messages, the removal of duplicates and the choice of proxy. Two further tests cover
 * hostWithDefaultPort and isPureIPServer on their own, the latter with records that
 * parseNameServer has built.
 */
#include <gtest/gtest.h>

#include "kernel/config/dns.h"

namespace zelk::config {
namespace {

// One text and the record expected from it; proxy and params stay empty in cases that leave them
// out.
struct ServerCase {
  std::string text;
  std::string net;
  std::string addr;
  std::string proxy;
  std::map<std::string, std::string> params;
};

TEST(NameServerTest, TextsBecomeTransportAndAddress) {
  // The cases cover each default port, 53, 853, 443 and 80, and explicit ports that must survive.
  // An https URL keeps its user part but loses its query, and http shares the https transport. In
  // the last case b replaces a as the proxy, while the ecs piece becomes a parameter.
  const ServerCase cases[] = {
      {"192.0.2.1", "", "192.0.2.1:53"},
      {"2001:db8::1", "", "[2001:db8::1]:53"},
      {"dns.example:5353", "", "dns.example:5353"},
      {"[2001:db8::2]:54", "", "[2001:db8::2]:54"},
      {"tcp://192.0.2.1", "tcp", "192.0.2.1:53"},
      {"tls://192.0.2.1", "tls", "192.0.2.1:853"},
      {"quic://192.0.2.1:8853", "quic", "192.0.2.1:8853"},
      {"https://192.0.2.1/dns-query#PROXY&h3=true",
       "https",
       "https://192.0.2.1:443/dns-query",
       "PROXY",
       {{"h3", "true"}}},
      {"https://u:p@dns.example/q?x=1", "https", "https://u:p@dns.example:443/q"},
      {"http://192.0.2.1/q", "https", "http://192.0.2.1:80/q"},
      {"dhcp://eth0", "dhcp", "eth0"},
      {"dhcp://system", "system", ""},
      {"system", "system", ""},
      {"rcode://refused", "rcode", "refused"},
      {"tailscale://ts-out", "tailscale", "ts-out"},
      {"udp://192.0.2.9#a&b&ecs=1.2.3.0/24", "", "192.0.2.9:53", "b", {{"ecs", "1.2.3.0/24"}}},
  };
  for (const auto& c : cases) {
    auto servers = parseNameServer({c.text}, false, true);
    ASSERT_TRUE(servers) << c.text << ": " << servers.error().Message();
    ASSERT_EQ(servers->size(), 1u) << c.text;
    const dns::NameServer& ns = servers->front();
    EXPECT_EQ(ns.Net, c.net) << c.text;
    EXPECT_EQ(ns.Addr, c.addr) << c.text;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.text;
    EXPECT_EQ(ns.Params, c.params) << c.text;
    // The preference is copied whatever the transport, plain UDP included.
    EXPECT_TRUE(ns.PreferH3) << c.text;
  }
}

TEST(NameServerTest, RefusedTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"rcode://nope", "DNS NameServer[1] format error: unsupported RCode type: nope"},
      {"ts://", "DNS NameServer[1] format error: missing Tailscale proxy name"},
      {"ftp://192.0.2.1", "DNS NameServer[1] unsupport scheme: ftp"},
      {"tls://a:b:c", "DNS NameServer[1] format error: invalid port \":c\" after host"},
  };
  for (const auto& [text, want] : cases) {
    // A valid server stands in front, so the messages must carry index 1.
    auto servers = parseNameServer({"192.0.2.1", text}, false, false);
    ASSERT_FALSE(servers) << text;
    EXPECT_EQ(servers.error().Message(), want);
  }
}

TEST(NameServerTest, RespectRulesAndDuplicates) {
  auto servers =
      parseNameServer({"192.0.2.1", "192.0.2.1:53", "tls://192.0.2.2#DIRECT", "tls://192.0.2.3#"}, true, false);
  ASSERT_TRUE(servers) << servers.error().Message();
  ASSERT_EQ(servers->size(), 3u);  // the same server twice is kept once
  EXPECT_EQ((*servers)[0].ProxyName, "RULES");
  EXPECT_EQ((*servers)[1].ProxyName, "DIRECT");
  EXPECT_EQ((*servers)[2].ProxyName, "");  // an empty fragment names the direct way
}

TEST(NameServerTest, HostWithDefaultPort) {
  EXPECT_EQ(*hostWithDefaultPort("a.example", "53"), "a.example:53");
  EXPECT_EQ(*hostWithDefaultPort("a.example:54", "53"), "a.example:54");
  EXPECT_EQ(*hostWithDefaultPort("[::1]", "53"), "[::1]:53");
  // An empty host is accepted and just gets the port.
  EXPECT_EQ(*hostWithDefaultPort("", "53"), ":53");
  // A missing bracket isn't cured by adding a port, so the first error is returned.
  auto bad = hostWithDefaultPort("[::1", "53");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "address [::1: missing ']' in address");
}

TEST(NameServerTest, PureIPDefaultServers) {
  auto servers = parseNameServer({"192.0.2.1", "tls://192.0.2.1", "https://192.0.2.1/dns-query", "dns.example",
                                  "tls://dns.example", "dhcp://eth0"},
                                 false, false);
  ASSERT_TRUE(servers) << servers.error().Message();
  std::vector<bool> pure;
  for (const auto& ns : *servers) pure.push_back(isPureIPServer(ns));
  // The first three hold a literal address, the third inside a URL; two domain names and an
  // interface name don't.
  EXPECT_EQ(pure, (std::vector<bool>{true, true, true, false, false, false}));
}

}  // namespace
}  // namespace zelk::config
