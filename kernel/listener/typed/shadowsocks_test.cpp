// The typed Shadowsocks inbound with Debian's shadowsocks-libev clients: ss-local carries curl
// over TCP (also through obfs-local and through kcptun-client), ss-tunnel carries datagrams to
// a UDP echo.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "kernel/common/testing/peer_process.h"
#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {
namespace {

// Absolute paths, each passed to HaveProgram before use, so a machine without the package skips
// the test instead of failing it.
constexpr const char* kSsLocal = "/usr/bin/ss-local";
constexpr const char* kSsTunnel = "/usr/bin/ss-tunnel";
constexpr const char* kObfsLocal = "/usr/bin/obfs-local";
constexpr const char* kKcptunClient = "/usr/bin/kcptun-client";

// One datagram to 127.0.0.1:port and its answer, retried while the peer starts.
std::string UDPRoundTrip(int port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // 300000 microseconds, or 300 ms. This receive timeout is what paces the loop below: without it
  // the first recv could block for good and nothing would be sent again.
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // Sent again every 300 ms until answered: ss-tunnel, started just before, may not read its
  // socket yet, and a busy machine may take many seconds to start it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends at the first non-empty answer or after 30 seconds, which is about 100 sends at 300 ms
  // each. On a timeout the function returns an empty string, so callers see a failed comparison
  // and not a hang.
  while (answer.empty() && std::chrono::steady_clock::now() < until) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A timeout gives -1 and an empty datagram gives 0; both leave `answer` empty and lead to
    // another send. Answers longer than the 2048 byte buffer would be cut.
    if (n > 0) answer.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Several copies of the payload may have been sent by now. Late echoes cannot disturb a later
  // call, as each call opens its own socket.
  return answer;
}

// Skips its tests unless both ss-local and ss-tunnel are present. Tests that need a further
// program check for it themselves.
class ShadowsocksInboundTest : public TypedInboundTest {
 protected:
  void SetUp() override {
    TypedInboundTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be noticed here
    // before going on.
    if (IsSkipped()) return;
    if (!zelk::testing::HaveProgram(kSsLocal) || !zelk::testing::HaveProgram(kSsTunnel)) {
      GTEST_SKIP() << "shadowsocks-libev is not installed";
    }
  }
};

TEST_F(ShadowsocksInboundTest, SsLocalAndSsTunnelThroughEachCipher) {
  // Declared outside the loop so that one echo server answers for all three ciphers.
  UDPEcho echo(rig_.Executor());
  for (const char* cipher : {"aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-gcm"}) {
    SCOPED_TRACE(cipher);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(
        fmt::format("listeners: [{{name: ss, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: {}, "
                    "password: 'pass word'}}]",
                    port, cipher));
    // The same address is listed twice because the TCP and the UDP listener each report theirs.
    // With `udp: false`, further down, it appears once.
    ASSERT_EQ(AddressOf("ss"), fmt::format("127.0.0.1:{},127.0.0.1:{}", port, port));
    const std::string server = std::to_string(port);
    const int local = zelk::testing::FreeLoopbackPort();
    zelk::testing::PeerProcess ssLocal({kSsLocal, "-s", "127.0.0.1", "-p", server, "-b", "127.0.0.1", "-l",
                                        std::to_string(local), "-k", "pass word", "-m", cipher});
    // The process starts on its own time; without this wait curl could be refused before ss-local
    // has opened its port.
    ASSERT_TRUE(zelk::testing::WaitTcpListening(local));
    // With --socks5-hostname curl leaves resolving the host to the proxy, while --socks5 makes
    // curl resolve it first, so the two requests cover both ways of naming the destination.
    EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", local, URL("/ss"))).out, "origin:/ss");
    EXPECT_EQ(Curl(fmt::format("--socks5 127.0.0.1:{} {}", local, URL("/ss4"))).out, "origin:/ss4");

    const int tunnelPort = zelk::testing::FreeLoopbackPort();
    // -U makes ss-tunnel relay UDP only, and -L fixes the destination: whatever reaches tunnelPort
    // goes through the inbound to the echo server.
    zelk::testing::PeerProcess ssTunnel({kSsTunnel, "-s", "127.0.0.1", "-p", server, "-b", "127.0.0.1", "-l",
                                         std::to_string(tunnelPort), "-k", "pass word", "-m", cipher, "-U", "-L",
                                         fmt::format("127.0.0.1:{}", echo.Port())});
    // The echo sends the payload back unchanged, so equality shows that the datagram made the way
    // there and back.
    EXPECT_EQ(UDPRoundTrip(tunnelPort, "datagram"), "datagram");
  }
  // A wrong password reaches nothing.
  const int port = zelk::testing::FreeLoopbackPort();
  // Applied under the same name `ss`, with UDP off, so a single address is expected below.
  Apply(
      fmt::format("listeners: [{{name: ss, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: aes-256-gcm, "
                  "password: right, udp: false}}]",
                  port));
  EXPECT_EQ(AddressOf("ss"), fmt::format("127.0.0.1:{}", port));
  const int local = zelk::testing::FreeLoopbackPort();
  zelk::testing::PeerProcess ssLocal({kSsLocal, "-s", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.1", "-l",
                                      std::to_string(local), "-k", "wrong", "-m", "aes-256-gcm"});
  // ss-local opens its local port without checking the password against the server, so this holds
  // for the wrong password too; only the request that follows can fail.
  ASSERT_TRUE(zelk::testing::WaitTcpListening(local));
  EXPECT_NE(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", local, URL("/no"))).out, "origin:/no");
}

// ss-local with obfs-local as its plugin, in both modes, against the inbound's simple-obfs.
TEST_F(ShadowsocksInboundTest, SsLocalThroughObfsLocal) {
  // simple-obfs is a package apart from shadowsocks-libev, so only this test is skipped without
  // it.
  if (!zelk::testing::HaveProgram(kObfsLocal)) GTEST_SKIP() << "simple-obfs is not installed";
  for (const char* mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(
        fmt::format("listeners: [{{name: ss, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: aes-128-gcm, "
                    "password: obfs-pass, udp: false, simple-obfs: {{enable: true, mode: {}}}}}]",
                    port, mode));
    const int local = zelk::testing::FreeLoopbackPort();
    // Given --plugin, ss-local starts obfs-local itself and connects to it; the plugin then dials
    // the inbound. The `obfs=` value must match the mode in the listener entry.
    zelk::testing::PeerProcess ssLocal({kSsLocal, "-s", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.1",
                                        "-l", std::to_string(local), "-k", "obfs-pass", "-m", "aes-128-gcm", "--plugin",
                                        kObfsLocal, "--plugin-opts",
                                        fmt::format("obfs={};obfs-host=www.example.com", mode)});
    ASSERT_TRUE(zelk::testing::WaitTcpListening(local));
    // ss-local listens before its plugin does, on a port only ss-local knows: the first request
    // is made again until the plugin has come up (curl's own limit, the later one, is widened).
    std::string first;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Leaves with the right answer or, after 30 seconds, with the last wrong one, so the check
    // below fails and shows what was received. The deadline is tested only between requests, so a
    // last request may run up to 20 seconds past it.
    for (;;) {
      first = Curl(fmt::format("--max-time 20 --socks5-hostname 127.0.0.1:{} {}", local, URL("/obfs"))).out;
      if (first == "origin:/obfs" || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(first, "origin:/obfs");
    // Asked once, without retries: the chain is up by now, so a failure here is a real one.
    EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", local, URL("/again"))).out, "origin:/again");
  }
}

// ss-local through kcptun-client against the inbound's kcp-tun: only a UDP socket listens, and
// kcptun's streams are Shadowsocks streams.
TEST_F(ShadowsocksInboundTest, SsLocalThroughKcptunClient) {
  if (!zelk::testing::HaveProgram(kKcptunClient)) GTEST_SKIP() << "kcptun is not installed";
  // Both halves of a case describe one kcptun link and have to agree on key, cipher, error
  // correction and smux version. The last case differs in the key alone, `ours` against `theirs`,
  // and is the one with `through` false.
  struct Case {
    const char* name;
    std::string server;               // the kcp-tun settings after enable
    std::vector<std::string> client;  // kcptun-client's
    bool through = true;
  } cases[] = {
      {"aes, compressed",
       "key: 'kcp key', crypt: aes, mode: fast, datashard: 10, parityshard: 3",
       {"--key", "kcp key", "--crypt", "aes", "--mode", "fast", "--datashard", "10", "--parityshard", "3"}},
      {"salsa20, no compression, no fec",
       "key: other, crypt: salsa20, mode: fast2, nocomp: true, datashard: 0, parityshard: 0, smuxver: 2",
       {"--key", "other", "--crypt", "salsa20", "--mode", "fast2", "--nocomp", "--datashard", "0", "--parityshard", "0",
        "--smuxver", "2"}},
      {"another key",
       "key: ours, crypt: aes, mode: fast, datashard: 10, parityshard: 3",
       {"--key", "theirs", "--crypt", "aes", "--mode", "fast", "--datashard", "10", "--parityshard", "3"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(
        fmt::format("listeners: [{{name: ss, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: aes-128-gcm, "
                    "password: kcp-pass, udp: false, kcp-tun: {{enable: true, {}}}}}]",
                    port, c.server));
    // One address, as kcp-tun listens on UDP in place of TCP and `udp: false` adds none.
    ASSERT_EQ(AddressOf("ss"), fmt::format("127.0.0.1:{}", port));
    EXPECT_FALSE(zelk::testing::LoopbackAccepts(port));  // no TCP
    const int kcp = zelk::testing::FreeLoopbackPort();
    // kcptun-client takes TCP on port `kcp` and carries it over UDP to the inbound's `port`. A
    // case's own flags are appended after these common ones.
    std::vector<std::string> argv = {
        kKcptunClient, "-l",     fmt::format("127.0.0.1:{}", kcp), "-r", fmt::format("127.0.0.1:{}", port), "--conn",
        "1",           "--quiet"};
    argv.insert(argv.end(), c.client.begin(), c.client.end());
    zelk::testing::PeerProcess kcptun(argv);
    // Shows only that the client's local side is open, so it is expected to hold for the wrong key
    // as well.
    ASSERT_TRUE(zelk::testing::WaitTcpListening(kcp));
    const int local = zelk::testing::FreeLoopbackPort();
    // -p is kcptun-client's port, not the inbound's. A request travels from curl to ss-local, to
    // kcptun-client, and then over UDP to the inbound.
    zelk::testing::PeerProcess ssLocal({kSsLocal, "-s", "127.0.0.1", "-p", std::to_string(kcp), "-b", "127.0.0.1", "-l",
                                        std::to_string(local), "-k", "kcp-pass", "-m", "aes-128-gcm"});
    ASSERT_TRUE(zelk::testing::WaitTcpListening(local));
    const std::string got = Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", local, URL("/kcp"))).out;
    if (!c.through) {
      EXPECT_NE(got, "origin:/kcp");
      // With another key nothing passes, so the second request below would have no meaning.
      continue;
    }
    EXPECT_EQ(got, "origin:/kcp");
    // A second request checks that the kcptun session goes on serving after its first stream.
    EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", local, URL("/again"))).out, "origin:/again");
  }
}

// Bad settings do not surface as a result of Apply: the inbound is dropped and the reason is
// logged, so the log lines are what is compared.
TEST_F(ShadowsocksInboundTest, RefusedSettings) {
  struct Case {
    // `extra` is joined to the entry by plain concatenation, not by fmt, so its braces are written
    // singly. `Enable` with a capital still switches simple-obfs on.
    std::string extra, error;
  } cases[] = {
      {"cipher: rot13, password: p", "cipher not supported"},
      {"cipher: aes-256-gcm, password: p, shadow-tls: {enable: true, version: 3, password: x}",
       "shadow-tls: at least one user is required"},
      {"cipher: aes-256-gcm, password: p, simple-obfs: {Enable: true, mode: websocket}",
       "unsupported simple obfs mode: websocket"},
  };
  for (const auto& c : cases) {
    auto lines =
        LogLinesOf([&] { Apply("listeners: [{name: ss, type: shadowsocks, listen: 127.0.0.1, " + c.extra + "}]"); });
    // The whole line must match, for example `Listener ss listen err: cipher not supported`; a
    // longer or wrapped message would fail.
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l == "Listener ss listen err: " + c.error;
    })) << c.error;
    // An inbound that failed to open must not stay registered.
    EXPECT_TRUE(listener::InboundListeners().empty());
  }
  // A layer that is present but off does not stop the inbound.
  Apply(
      "listeners: [{name: ss, type: shadowsocks, listen: 127.0.0.1, cipher: aes-256-gcm, password: p, "
      "kcp-tun: {enable: false}}]");
  EXPECT_FALSE(AddressOf("ss").empty());
}

}  // namespace
}  // namespace zelk::listener::typed
