// The core's sudoku inbound serving the sudoku outbound of a second core: curl's requests and a
// DNS question over SOCKS5 UDP enter the client core's mixed port, cross the Sudoku protocol
// between the two processes and leave the server core DIRECT to the local origin and dnsmasq.
// Probers without the key see the fallback's answer, or nothing.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

constexpr const char* kKey = "two cores";

// A core whose only proxying is its sudoku inbound on `port`, going DIRECT.
std::string ServerCore(int port, const std::string& options) {
  return MixedPortConfig(FreeLoopbackPort(),
                         "listeners:\n  - {name: sin, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(port) +
                             ", key: '" + kKey + "'" + options + "}\nrules:\n  - MATCH,DIRECT\n");
}

std::string ClientEntry(int port, const std::string& options, const std::string& key = kKey) {
  return "{name: sd, type: sudoku, server: 127.0.0.1, port: " + std::to_string(port) + ", key: '" + key + "'" +
         options + "}";
}

struct Case {
  const char* name;
  std::string shared;  // options both sides take alike
  std::string client;  // the outbound's own
};

TEST(SudokuInboundE2E, ServesTheOutboundOfAnotherCore) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/two-cores.test/10.9.9.9"});
  ASSERT_TRUE(dnsmasq.Running());
  const Case cases[] = {
      {"defaults", "", ""},
      {"multiplexed", "", ", multiplex: 'on'"},
      {"ascii packed aes, two custom tables",
       ", table-type: prefer_ascii, enable-pure-downlink: false, aead-method: aes-128-gcm, "
       "custom-tables: [xxppvvvv, vpxvvxpv], padding-min: 50, padding-max: 90",
       ""},
      {"ws tunnel", ", http-mask-mode: ws, path-root: edge", ""},
      {"stream tunnel multiplexed", ", httpmask: {mode: stream, path-root: edge}",
       ", httpmask: {mode: stream, path-root: edge, multiplex: 'on'}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OriginServer origin(std::string("across two cores: ") + c.name);
    const int inbound = FreeLoopbackPort();
    CoreSession server;
    ASSERT_TRUE(StartedWithConfig(server, ServerCore(inbound, c.shared)));
    ASSERT_TRUE(WaitTcpListening(inbound));
    CoreSession client;
    const int mixed = FreeLoopbackPort();
    // The httpmask map stands for the client's tunnel options in full.
    const std::string clientOptions = c.client.find("httpmask") != std::string::npos ? c.client : c.shared + c.client;
    ASSERT_TRUE(StartedWithConfig(client, OneProxyConfig(mixed, ClientEntry(inbound, clientOptions))));
    for (int i = 0; i < 2; ++i) {
      CurlResult r = CurlThroughProxy(origin.URL(), mixed);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.body, std::string("across two cores: ") + c.name);
    }
    EXPECT_EQ(origin.Requests(), 2);
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "two-cores.test"), "10.9.9.9");
  }
}

TEST(SudokuInboundE2E, ProbersSeeTheFallbackOrNothing) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  OriginServer decoy("an ordinary web site");
  OriginServer origin("behind the inbound");
  const int withFallback = FreeLoopbackPort(), without = FreeLoopbackPort();
  CoreSession server;
  const std::string listeners =
      "listeners:\n  - {name: fb, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(withFallback) + ", key: '" +
      kKey + "', handshake-timeout: 2, fallback: ' 127.0.0.1:" + std::to_string(decoy.port()) +
      " '}\n  - {name: plain, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(without) + ", key: '" + kKey +
      "', handshake-timeout: 2}\nrules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(StartedWithConfig(server, MixedPortConfig(FreeLoopbackPort(), listeners)));
  ASSERT_TRUE(WaitTcpListening(withFallback));
  ASSERT_TRUE(WaitTcpListening(without));

  // Plain HTTP at the port: the fallback answers, with the prober's request as it sent it.
  CurlResult r = CurlThroughProxy("http://127.0.0.1:" + std::to_string(withFallback) + "/", 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "an ordinary web site");
  EXPECT_EQ(decoy.Requests(), 1);
  // Without a fallback the connection closes with no byte sent back (curl: empty reply).
  r = CurlThroughProxy("http://127.0.0.1:" + std::to_string(without) + "/", 0);
  EXPECT_EQ(r.status, 52) << r.body;
  EXPECT_EQ(r.body, "");

  // A sudoku client with another key reaches the fallback, never the origin; the right key does.
  for (const auto& [key, reaches] : {std::pair<std::string, bool>{"another key", false}, {kKey, true}}) {
    CoreSession client;
    const int mixed = FreeLoopbackPort();
    ASSERT_TRUE(StartedWithConfig(client, OneProxyConfig(mixed, ClientEntry(withFallback, "", key))));
    r = CurlThroughProxy(origin.URL(), mixed);
    if (reaches) {
      EXPECT_EQ(r.body, "behind the inbound");
    } else {
      EXPECT_NE(r.body, "behind the inbound");
    }
  }
  EXPECT_EQ(origin.Requests(), 1);
}

}  // namespace
}  // namespace zelk::testing
