// The typed VLESS and Trojan inbounds with Debian's v2ray as the client: v2ray's SOCKS inbound in
// front of its VLESS or Trojan outbound, plain and over TLS, carries curl to the origin.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

#include "kernel/component/ca/keypair.h"
#include "kernel/listener/testing/udp_client.h"
#include "kernel/listener/typed/test_support.h"
#include "kernel/listener/typed/v2ray_client.h"

namespace zelk::listener::typed {
namespace {

constexpr const char* kUser = "6a1c5d3e-2f4b-4c8a-9d7e-0b1a2c3d4e5f";

// The settings of a v2ray outbound of `protocol` towards 127.0.0.1:`port`.
std::string VlessOutbound(int port, const std::string& id) {
  // The object is left open because V2rayClient appends the stream settings and the last brace.
  // The id goes in unescaped, so it must not contain a quote or a backslash.
  return R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"users":[{"id":")" + id + R"(","encryption":"none"}]}]})";
}
std::string TrojanOutbound(int port, const std::string& password) {
  return R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"password":")" + password + R"("}]})";
}

// curl through v2ray's SOCKS port with the outbound; the origin's answer or curl's error.
std::string FetchThrough(const std::string& outbound, const std::string& stream, const std::string& url) {
  // Each call runs its own v2ray on a new SOCKS port, so no connection or setting carries over
  // from one outbound to the next.
  const int socksPort = zelk::testing::FreeLoopbackPort();
  V2rayClient v2ray(socksPort, outbound, stream);
  if (!v2ray.Ready()) return "v2ray did not start";
  // With --socks5-hostname curl passes the host name on to v2ray instead of resolving it itself.
  return Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", socksPort, url)).out;
}

class V2rayInboundTest : public TypedInboundTest {
 protected:
  void SetUp() override {
    TypedInboundTest::SetUp();
    // A skip in the base's SetUp returns from that function alone, so it has to be looked for here
    // before going on.
    if (IsSkipped()) return;
    if (!zelk::testing::HaveProgram(kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  }
};

TEST_F(V2rayInboundTest, VlessPlainAndOverTLS) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const int plain = zelk::testing::FreeLoopbackPort();
  const int secured = zelk::testing::FreeLoopbackPort();
  // The plain entry needs allow-insecure, as a VLESS entry with no security setting at all is
  // refused; the second entry has a certificate and does without it.
  Apply(
      fmt::format("listeners:\n"
                  "  - {{name: vp, type: vless, listen: 127.0.0.1, port: {}, allow-insecure: true, users: [{{username: "
                  "carol, uuid: {}}}]}}\n"
                  "  - name: vt\n    type: vless\n    listen: 127.0.0.1\n    port: {}\n    users: [{{uuid: {}}}]\n"
                  "    certificate: |\n{}    private-key: |\n{}",
                  plain, kUser, secured, kUser, Indented(pair->CertPEM, 6), Indented(pair->KeyPEM, 6)));
  // An entry that fails to listen is reported in the log, so the count is what shows here that
  // both came up. Without it, a fetch that must fail could fail for the wrong reason.
  ASSERT_EQ(listener::InboundListeners().size(), 2u);
  for (auto [server, tls] : {std::pair{plain, false}, std::pair{secured, true}}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    EXPECT_EQ(FetchThrough(VlessOutbound(server, kUser), tls ? TLSStream() : PlainStream(), URL("/v")), "origin:/v");
    // An unknown user is closed after its request header.
    EXPECT_NE(FetchThrough(VlessOutbound(server, "00000000-0000-4000-8000-000000000000"),
                           tls ? TLSStream() : PlainStream(), URL("/x")),
              "origin:/x");
  }
}

TEST_F(V2rayInboundTest, TrojanPlainAndOverTLS) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const int plain = zelk::testing::FreeLoopbackPort();
  const int secured = zelk::testing::FreeLoopbackPort();
  // The password contains a space, so it is quoted in the YAML and has to match the client's copy
  // exactly.
  Apply(fmt::format(
      "listeners:\n"
      "  - {{name: tp, type: trojan, listen: 127.0.0.1, port: {}, allow-insecure: true, users: [{{username: "
      "dave, password: 'tro jan'}}]}}\n"
      "  - name: tt\n    type: trojan\n    listen: 127.0.0.1\n    port: {}\n    users: [{{password: 'tro jan'}}]\n"
      "    certificate: |\n{}    private-key: |\n{}",
      plain, secured, Indented(pair->CertPEM, 6), Indented(pair->KeyPEM, 6)));
  ASSERT_EQ(listener::InboundListeners().size(), 2u);
  for (auto [server, tls] : {std::pair{plain, false}, std::pair{secured, true}}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    EXPECT_EQ(FetchThrough(TrojanOutbound(server, "tro jan"), tls ? TLSStream() : PlainStream(), URL("/t")),
              "origin:/t");
    EXPECT_NE(FetchThrough(TrojanOutbound(server, "wrong"), tls ? TLSStream() : PlainStream(), URL("/w")), "origin:/w");
  }
  // This entry has neither a certificate nor allow-insecure. Apply gives no error to compare, so
  // the refusal is looked for in the lines logged while it runs.
  auto lines =
      LogLinesOf([&] { Apply("listeners: [{name: t, type: trojan, listen: 127.0.0.1, users: [{password: p}]}]"); });
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l ==
           "Listener t listen err: disallow using Trojan without any "
           "certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config";
  }));
}

// A target that reads a request of `want` bytes, answers `answer` bytes and closes: what it
// read, and whether the request came whole and first.
class BulkTarget {
 public:
  // The socket is bound and listening before the thread starts, so Port() is valid and a client
  // can connect as soon as the constructor returns.
  BulkTarget(size_t want, size_t answer) {
    fd_ = zelk::testing::BindLoopback(SOCK_STREAM, &port_);
    ::listen(fd_, 4);
    thread_ = std::thread([this, want, answer] {
      // One connection is accepted, so each exchange needs a target of its own. When no client
      // comes, the destructor's shutdown ends this wait with a negative result.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // A read that gets nothing for 20 s fails, so a request that stalls ends the loop below
      // instead of hanging the test.
      timeval tv{20, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::array<char, 16 << 10> buf;
      while (got_.size() < want) {
        // Asks for no more than is still missing: with 100 bytes wanted, the first call asks for
        // 100 and not for the whole 16384-byte buffer, so got_ never grows past want.
        const ssize_t n = ::recv(c, buf.data(), std::min(buf.size(), want - got_.size()), 0);
        if (n <= 0) break;
        got_.append(buf.data(), static_cast<size_t>(n));
      }
      // The answer goes out even when the request came up short; the loss then shows in what Got
      // returns.
      const std::string body = Pattern(answer, 'a');
      for (size_t at = 0; at < body.size();) {
        // One call may take just a part of the body, hence the loop. MSG_NOSIGNAL turns a
        // connection closed by the peer into an error here, where SIGPIPE would end the whole test
        // program.
        const ssize_t n = ::send(c, body.data() + at, body.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept, which closing the descriptor alone need
  // not do. The join comes last because the thread uses the members.
  ~BulkTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  // Once the answer is sent: the request as read.
  std::string Got() {
    // The thread fills got_ without a lock, so it may be read only after this join. A second call
    // finds nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return got_;
  }
  // n bytes of a pattern that a shifted or cut copy does not match.
  static std::string Pattern(size_t n, char base) {
    std::string out(n, '\0');
    // The step of 7 visits all 26 letters before it repeats, and i / 251 moves the sequence on by
    // one letter every 251 bytes, so it does not simply repeat every 26. With base 'a', i = 0
    // gives a, i = 1 gives h, and i = 251 gives (1757 + 1) % 26 = 16, which is q; without the
    // shift it would be p.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(base + (i * 7 + i / 251) % 26);
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string got_;
  std::thread thread_;
};

// v2ray's Trojan client over TLS, a bulk stream each way through one connection: the request's
// first bytes, sent before the tunnel is up, reach the target first and whole; the target's
// answer reaches the client whole and ends with the target's close as a clean end of stream.
TEST_F(V2rayInboundTest, TrojanOverTLSCarriesABulkStreamFromItsFirstByteToItsEnd) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const int server = zelk::testing::FreeLoopbackPort();
  Apply(
      fmt::format("listeners:\n  - name: tt\n    type: trojan\n    listen: 127.0.0.1\n    port: {}\n"
                  "    users: [{{password: 'tro jan'}}]\n    certificate: |\n{}    private-key: |\n{}",
                  server, Indented(pair->CertPEM, 6), Indented(pair->KeyPEM, 6)));
  // One v2ray process serves all three sizes below, each over a new SOCKS connection.
  const int socksPort = zelk::testing::FreeLoopbackPort();
  V2rayClient v2ray(socksPort, TrojanOutbound(server, "tro jan"), TLSStream());
  ASSERT_TRUE(v2ray.Ready());
  // The smallest exchange comes first, then a large answer, then a large request. 3 << 20 is
  // 3145728 bytes, far more than the 16 KiB buffers, so the data has to cross in many pieces.
  for (const auto& [request_size, answer_size] : {std::pair<size_t, size_t>{1, 1}, {100, 3 << 20}, {3 << 20, 100}}) {
    SCOPED_TRACE(fmt::format("{} bytes up, {} down", request_size, answer_size));
    BulkTarget target(request_size, answer_size);
    RawClient client(static_cast<uint16_t>(socksPort), 20);
    ASSERT_TRUE(client.Connected());
    const uint16_t port = static_cast<uint16_t>(target.Port());
    // The greeting, the request and the first bytes in one write: nothing waits for a reply.
    const std::string request = BulkTarget::Pattern(request_size, 'A');
    // In SOCKS5 terms: version 5 with one method, 0 for no authentication; then version 5,
    // CONNECT, a reserved 0, address type 1 for IPv4, the address and the port with its high byte
    // first. Port 8080 would be sent as 31, 144.
    client.Send(Hex({5, 1, 0}) + Hex({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}) + request);
    // Both replies must be taken off the stream before the loop below, or they would count as part
    // of the answer. The second has 10 bytes for an IPv4 address: 4 of header, 4 of address, 2 of
    // port. Its first two, version and status, are the ones compared.
    ASSERT_EQ(client.Read(2), Hex({5, 0}));
    ASSERT_EQ(client.Read(10).substr(0, 2), Hex({5, 0}));
    std::string answer;
    std::array<char, 16 << 10> buf;
    // Declared outside the loop because its last value is checked afterwards: 0 is an orderly end
    // of stream, while -1 is an error such as a reset.
    ssize_t n;
    while ((n = ::recv(client.Fd(), buf.data(), buf.size(), 0)) > 0) answer.append(buf.data(), static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "the answer did not end cleanly: " << std::strerror(errno);
    EXPECT_EQ(answer.size(), answer_size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of pattern.
    EXPECT_TRUE(answer == BulkTarget::Pattern(answer_size, 'a')) << "the answer differs";
    // Got waits for the target's thread, so it comes after the answer was read to its end. Called
    // earlier, it could block while the thread waits for someone to read the 3 MiB it is sending.
    const std::string got = target.Got();
    EXPECT_EQ(got.size(), request_size);
    EXPECT_TRUE(got == request) << "the request differs from its first byte: " << got.substr(0, 16);
  }
}

// WebSocket (plain and over TLS) for both kinds, and UDP through each to an echo server.
TEST_F(V2rayInboundTest, WebSocketAndUDP) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const std::string cert =
      "    certificate: |\n" + Indented(pair->CertPEM, 6) + "    private-key: |\n" + Indented(pair->KeyPEM, 6);
  const int vws = zelk::testing::FreeLoopbackPort(), vwss = zelk::testing::FreeLoopbackPort();
  const int tws = zelk::testing::FreeLoopbackPort(), twss = zelk::testing::FreeLoopbackPort();
  // The two kinds differ in their users: VLESS knows a user by uuid, Trojan by password. The extra
  // text closes the entry and must consist of whole indented lines, because the next entry is
  // appended right after it.
  auto entry = [&](const char* name, const char* type, int port, const std::string& extra) {
    const std::string users =
        std::string(type) == "vless" ? fmt::format("[{{uuid: {}}}]", kUser) : "[{password: 'tro jan'}]";
    return fmt::format(
        "  - name: {}\n    type: {}\n    listen: 127.0.0.1\n    port: {}\n    users: {}\n    ws-path: /w\n{}", name,
        type, port, users, extra);
  };
  Apply("listeners:\n" + entry("vws", "vless", vws, "    allow-insecure: true\n") + entry("vwss", "vless", vwss, cert) +
        entry("tws", "trojan", tws, "    allow-insecure: true\n") + entry("twss", "trojan", twss, cert));
  ASSERT_EQ(listener::InboundListeners().size(), 4u);
  UDPEcho echo(rig_.Executor());
  struct Case {
    const char* name;
    std::string outbound, stream;
  } cases[] = {{"vless ws", VlessOutbound(vws, kUser), WSStream("/w")},
               {"vless wss", VlessOutbound(vwss, kUser), WSStream("/w", true)},
               {"trojan ws", TrojanOutbound(tws, "tro jan"), WSStream("/w")},
               {"trojan wss", TrojanOutbound(twss, "tro jan"), WSStream("/w", true)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int socksPort = zelk::testing::FreeLoopbackPort(), udpPort = zelk::testing::FreeLoopbackPort();
    // Each case has its own UDP port in v2ray, all leading to the same echo server.
    V2rayClient v2ray(socksPort, c.outbound, c.stream, {UDPForwardInbound(udpPort, echo.Port())});
    ASSERT_TRUE(v2ray.Ready());
    // v2ray binds its UDP inbound after it listens on TCP: a datagram sent between is lost.
    ASSERT_TRUE(zelk::testing::WaitUdpBound(udpPort));
    EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", socksPort, URL("/ws"))).out, "origin:/ws");
    // The case's name is the payload, so a reply carrying another case's text would not pass.
    auto reply =
        listener::testing::UDPExchange(*netio::ParseAddrPort("udp", fmt::format("127.0.0.1:{}", udpPort)), c.name);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->first, c.name);
  }
  // A request to another path is answered 404 and closed.
  RawClient other(static_cast<uint16_t>(vws));
  // This is a complete WebSocket upgrade request, which leaves the path as the reason for the
  // refusal.
  other.Send(
      "GET /elsewhere HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // The first 12 characters hold the version, a space and the status code; the reason phrase after
  // them is left open.
  EXPECT_EQ(other.ReadUntil("\r\n").substr(0, 12), "HTTP/1.1 404");
}

TEST_F(V2rayInboundTest, RefusedSettings) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const std::string cert =
      "    certificate: |\n" + Indented(pair->CertPEM, 6) + "    private-key: |\n" + Indented(pair->KeyPEM, 6);
  const std::string head =
      std::string("  - name: v\n    type: vless\n    listen: 127.0.0.1\n    users: [{uuid: ") + kUser + "}]\n";
  // The extra text is YAML added to the common head, and error is the exact message expected. The
  // second case shows that allow-insecure does not lift the need for a certificate once client
  // authentication is asked for.
  struct Case {
    std::string extra, error;
  } cases[] = {
      {"",
       "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config"},
      {"    client-auth-type: require-any\n    allow-insecure: true\n", "client-auth requires certificate"},
      {cert + "    reality-config: {dest: '127.0.0.1:1', server-names: [a], short-id: [''], private-key: "
              "yF4C2bLqw4SxkTMMSAzEjLPNdiZJ1UQyFJ7FRVVWvHc}\n",
       "security modes are mutually exclusive: certificate, reality"},
      {"    decryption: mlkem768x25519plus.native.0rtt.x\n",
       "invaild vless decryption value: mlkem768x25519plus.native.0rtt.x"},
      {"    allow-insecure: true\n    users: [{uuid: a, flow: xtls-rprx-origin}]\n",
       "unsupported flow: xtls-rprx-origin"},
  };
  for (const auto& c : cases) {
    std::string doc = "listeners:\n" + head + c.extra;
    // A case with its own users gets a document without the head's, since one mapping must not
    // hold the same key twice.
    if (c.extra.find("    users:") != std::string::npos)
      doc = "listeners:\n  - name: v\n    type: vless\n    listen: 127.0.0.1\n" + c.extra;
    auto lines = LogLinesOf([&] { Apply(doc); });
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l == "Listener v listen err: " + c.error;
    })) << c.error;
    // A refused entry must not stay registered, which also means that the next case starts with an
    // empty registry.
    EXPECT_TRUE(listener::InboundListeners().empty());
  }
}

}  // namespace
}  // namespace zelk::listener::typed
