// The TUIC outbound in the real core: curl's request and a DNS question over SOCKS5 UDP cross
// the mixed port, the "tuic" entry (version 5 or 4, UDP relayed natively in QUIC datagrams or
// on QUIC streams) and our TUIC server, which runs on a thread of this test and reaches the local
// origin and dnsmasq for real; the pool keeps one client, or opens more once the streams of one
// reach its limit. Its failure rows are in the failure table, the lossy path in
// quic_lossy_path_test.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"
#include "tests/outbound/tuic_test_server.h"

namespace zelk::testing {
namespace {

using tuic_e2e::kPassword;
using tuic_e2e::kToken;
using tuic_e2e::kUuid;

bool PeersPresent() { return HaveCurl() && dns::testing::HaveDnsmasq(); }

TEST(TuicOutboundE2E, CarriesTcpAndUdpInBothRelayModes) {
  if (!PeersPresent()) GTEST_SKIP() << "curl or dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/tuic-e2e.test/10.9.8.7"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through tuic");
  const std::string v5 = std::string(", password: ") + kPassword, v4 = std::string(", token: ") + kToken;
  for (const std::string& keys : {v5 + ", udp-relay-mode: native", v5 + ", udp-relay-mode: quic",
                                  v4 + ", udp-relay-mode: native", v4 + ", udp-relay-mode: quic, fast-open: true"}) {
    SCOPED_TRACE(keys);
    TuicServer server;
    ASSERT_NE(server.port, 0);
    CoreSession s;
    const int mixed = FreeLoopbackPort();
    s.WriteConfig(OneProxyConfig(mixed, server.Entry(keys)));
    ASSERT_EQ(s.InitAndSetup(), "");
    ASSERT_EQ(s.Result("startListener"), true);
    for (int i = 0; i < 2; ++i) {
      CurlResult r = CurlThroughProxy(origin.URL(), mixed);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.body, "through tuic");
    }
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "tuic-e2e.test"), "10.9.8.7");
    EXPECT_EQ(server.relays.load(), 2);
    EXPECT_GE(server.packets.load(), 1);
  }
}

// An HTTP CONNECT tunnel through the mixed port, held open; -1 unless the proxy answered 200.
int HoldTunnel(int mixedPort, int targetPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(mixedPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string target = "127.0.0.1:" + std::to_string(targetPort);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (reply.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  if (reply.find(" 200") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Three relays held open at once: one client carries them all while its stream limit allows,
// and with a limit of two (a client keeps one below its limit) the pool opens a client, a QUIC
// connection, for each.
TEST(TuicOutboundE2E, ThePoolOpensClientsOnlyWhenOneIsFull) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  int heldPort = 0;
  const int held = ListenLoopback(&heldPort);  // never accepts: the server's relays stay open
  ASSERT_GE(held, 0);
  OriginServer origin("through the pool");
  for (const auto& [keys, clients] : {std::pair<std::string, size_t>{"", 1}, {", max-open-streams: 2", 3}}) {
    SCOPED_TRACE(keys);
    TuicServer server;
    ASSERT_NE(server.port, 0);
    CoreSession s;
    const int mixed = StartWithOneProxy(s, server.Entry(std::string(", password: ") + kPassword + keys));
    ASSERT_NE(mixed, 0);
    std::vector<int> tunnels;
    for (int i = 0; i < 3; ++i) tunnels.push_back(HoldTunnel(mixed, heldPort));
    for (int fd : tunnels) EXPECT_GE(fd, 0);
    // The proxy may answer before its dial is done: wait for the server to see the three.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         server.relays.load() < 3 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.relays.load(), 3);
    EXPECT_EQ(server.ClientsSeen(), clients);
    // The three still open, another request is carried.
    CurlResult r = CurlThroughProxy(origin.URL(), mixed);
    EXPECT_EQ(r.body, "through the pool");
    for (int fd : tunnels) {
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(held);
}

}  // namespace
}  // namespace zelk::testing
