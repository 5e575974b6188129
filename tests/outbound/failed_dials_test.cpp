// Failing outbound connections leave nothing behind in the core: after five hundred CONNECTs that
// each fail (a dead server, a server that answers garbage, one that closes mid-handshake), the
// core's descriptors and tracked connections return to where they started, and a delay test of
// the broken proxy is recorded as failed. One row per outbound protocol, each against the broken
// server that drives the most of its handshake.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "tests/core/core_session.h"
#include "tests/outbound/failing_server.h"
#include "tests/outbound/hysteria2_peers.h"
#include "tests/outbound/socks_udp.h"
#include "tests/outbound/tuic_test_server.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// One HTTP CONNECT through the mixed port to the target; true when the tunnel failed within
// the time limit: a reply other than 200, or (the inbound answers 200 before it dials) the
// connection closed without any byte of the target.
bool ConnectRefused(int mixedPort, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(mixedPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[256];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Generous: the SSH outbound's dials wait for each other on its one client connection,
      // and on a loaded 2-core machine a CONNECT waits behind the other parallel ones' retried
      // TLS handshakes (ten attempts each). Only a tunnel left open stays past this.
      if (::poll(&p, 1, 60000) <= 0) break;  // still open: not refused
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        const size_t head = reply.find("\r\n\r\n");
        refused = reply.find(" 200") == std::string::npos || head + 4 == reply.size();
        break;
      }
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return refused;
}

// Runs `total` refused CONNECTs, `parallel` at a time; the number that were refused.
int RefuseMany(int mixedPort, const std::string& target, int total, int parallel) {
  std::atomic<int> next{0}, refused{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        if (ConnectRefused(mixedPort, target)) ++refused;
      }
    });
  }
  for (auto& t : workers) t.join();
  return refused.load();
}

// Waits until the core's descriptors fall back to at most `limit` (generously: the tunnel
// retries each failed dial for seconds, longer on a loaded machine); the last count seen.
int SettledDescriptors(int pid, int limit) {
  int n = OpenDescriptors(pid);
  for (auto until = std::chrono::steady_clock::now() + 15s; n > limit && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    n = OpenDescriptors(pid);
  }
  return n;
}

// The tunnel retries a failed dial for about three seconds, so the connections overlap: at most
// this many at once keeps both processes well inside their descriptor limits, and each CONNECT
// of a loaded machine inside its 60 s (500 at once left some CONNECTs of a full test run open).
constexpr int kParallel = 250;
// Two rounds of kParallel: each CONNECT is ten failed dials (the tunnel's retries), so a leak of
// one dial in a thousand still shows, and a pool or shared handshake that the first round left
// behind meets the second; a thousand cost the sanitized core twice the CPU for the same check.
constexpr int kRefused = 2 * kParallel;

struct BrokenProxy {
  const char* label;
  const char* reply;  // what the broken server answers; nullptr: no server at all (dead port)
  // The proxy entry for a server at 127.0.0.1:port.
  std::function<std::string(int port)> entry;
  // Instead of the broken server: a real server that refuses the entry (held while the case
  // runs; port 0 when it did not start).
  std::function<std::pair<std::shared_ptr<void>, int>()> refusing = nullptr;
};

class FailedDials : public ::testing::TestWithParam<BrokenProxy> {};

TEST_P(FailedDials, LeaveNoDescriptorsOrConnections) {
  const BrokenProxy& c = GetParam();
  std::unique_ptr<FailingServer> server;
  std::shared_ptr<void> refusing;
  int port = FreeLoopbackPort();  // nothing listens there: a dead server
  if (c.refusing) {
    std::tie(refusing, port) = c.refusing();
    if (!refusing) GTEST_SKIP() << "the refusing server's program is not installed";
    ASSERT_NE(port, 0) << "the refusing server did not start";
  } else if (c.reply != nullptr) {
    server = std::make_unique<FailingServer>(c.reply);
    port = server->port();
  }
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(mixed, c.entry(port)));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  const int pid = s.core().pid();

  // Warm up every I/O thread of the core (connections go round them, and the first ones on a
  // thread open lazily created sockets and timers), then count.
  const int warm = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(RefuseMany(mixed, "127.0.0.1:9", warm, std::min(warm, kParallel)), warm);
  const int before = SettledDescriptors(pid, 1 << 20);
  ASSERT_GT(before, 0);

  EXPECT_EQ(RefuseMany(mixed, "127.0.0.1:9", kRefused, kParallel), kRefused);
  EXPECT_LE(SettledDescriptors(pid, before), before) << "descriptors left open by failed dials";
  // A connection leaves the table as its relay ends, which may be a moment after its client saw
  // the refusal: the table must empty soon, not at once.
  auto conns = s.Result("getConnections");
  auto listed = [&] { return !(conns["connections"].is_null() || conns["connections"].empty()); };
  for (auto until = std::chrono::steady_clock::now() + 15s; listed() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    conns = s.Result("getConnections");
  }
  EXPECT_FALSE(listed()) << conns.dump();

  // A delay test of the broken proxy fails and is recorded in its history.
  auto delay =
      s.Result("asyncTestDelay", {{"proxy-name", "broken"}, {"test-url", "http://127.0.0.1:9/"}, {"timeout", 2000}});
  EXPECT_LE(delay["value"].get<int>(), 0) << delay.dump();
  auto history = s.Result("getProxies")["proxies"]["broken"]["history"];
  ASSERT_TRUE(history.is_array() && !history.empty()) << history.dump();
  EXPECT_EQ(history.back()["delay"], 0);
}

constexpr const char* kLeakGarbage = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

// The entry named "broken" for 127.0.0.1:port with the given further keys.
std::function<std::string(int)> BrokenEntry(std::string keys) {
  return [keys](int port) {
    return "{name: broken, server: 127.0.0.1, port: " + std::to_string(port) + ", " + keys + "}";
  };
}

const BrokenProxy kBrokenProxies[] = {
    {"DirectToDeadPort", nullptr, [](int) { return std::string("{name: broken, type: direct}"); }},
    {"ShadowsocksGarbage", kLeakGarbage, BrokenEntry("type: ss, cipher: aes-256-gcm, password: leak-pw")},
    {"ShadowsocksRClosesMidHandshake", "",
     BrokenEntry(
         "type: ssr, cipher: aes-256-cfb, password: leak-pw, obfs: tls1.2_ticket_auth, protocol: auth_aes128_sha1")},
    {"SnellReusingDeadServer", nullptr, BrokenEntry("type: snell, psk: leak-psk, version: 4, reuse: true")},
    {"VmessGarbage", kLeakGarbage, BrokenEntry("type: vmess, uuid: leak-user, alterId: 0, cipher: auto")},
    {"VlessTlsClosesMidHandshake", "", BrokenEntry("type: vless, uuid: leak-user, tls: true, skip-cert-verify: true")},
    {"TrojanGarbage", kLeakGarbage, BrokenEntry("type: trojan, password: leak-pw, sni: example.test")},
    {"Socks5Garbage", kLeakGarbage, BrokenEntry("type: socks5, username: u, password: leak-pw")},
    {"HttpClosesMidHandshake", "", BrokenEntry("type: http, username: u, password: leak-pw")},
    {"SshGarbage", kLeakGarbage, BrokenEntry("type: ssh, username: u, password: leak-pw")},
    // The session refuses its settings before it has taken over the socket.
    {"SshUnknownHostKeyAlgorithm", kLeakGarbage,
     BrokenEntry("type: ssh, username: u, password: leak-pw, host-key-algorithms: [no-such-algorithm]")},
    {"GostRelayMuxClosesMidHandshake", "", BrokenEntry("type: gost-relay, mux: true, username: u, password: leak-pw")},
    {"TuicDeadServer", nullptr,
     BrokenEntry("type: tuic, uuid: 5b2f0c1e-7a3d-4e8b-9c6f-1d2e3f4a5b6c, password: leak-pw, "
                 "skip-cert-verify: true")},
    // QUIC: nothing answers on the UDP port; dials waiting for the one handshake share its failure.
    {"Hysteria2SalamanderDeadServer", nullptr,
     BrokenEntry("type: hysteria2, password: leak-pw, obfs: salamander, obfs-password: o, handshake-timeout: 1")},
    // Real servers that turn the entry down: each connection is made, then refused.
    {"Hysteria2WrongPassword", nullptr, BrokenEntry("type: hysteria2, password: leak-pw, skip-cert-verify: true"),
     [] {
       auto server = std::make_shared<Hysteria2Peer>("the password");
       return std::pair<std::shared_ptr<void>, int>{server, server->Port()};
     }},
    {"Hysteria2PlainWebSite", nullptr, BrokenEntry("type: hysteria2, password: leak-pw, skip-cert-verify: true"),
     [] {
       if (!PlainHttp3Site::Installed()) return std::pair<std::shared_ptr<void>, int>{nullptr, 0};
       auto site = std::make_shared<PlainHttp3Site>();
       return std::pair<std::shared_ptr<void>, int>{site, site->Port()};
     }},
    {"TuicV4WrongToken", nullptr, BrokenEntry("type: tuic, token: leak-token, skip-cert-verify: true"),
     [] {
       auto server = std::make_shared<TuicServer>();
       return std::pair<std::shared_ptr<void>, int>{server, server->port};
     }},
};

INSTANTIATE_TEST_SUITE_P(Outbounds, FailedDials, ::testing::ValuesIn(kBrokenProxies),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zelk::testing
