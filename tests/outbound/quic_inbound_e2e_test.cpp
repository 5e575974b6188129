// The QUIC server inbounds through two real cores, as users run them: one core serves a typed
// "hysteria2", "tuic" or "shadowquic" listener (or the legacy `tuic-server` key) with a generated
// certificate and sends what it gets DIRECT; the other dials it with the matching proxy entry.
// curl's request and a DNS question over SOCKS5 UDP cross both cores and reach the local
// origin and dnsmasq. A client with the wrong credentials gets nothing through.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

// Runs pairs of cores from a table of configuration texts in which {port} marks the listener's UDP
// port. Each case picks a free port, fills it into both texts, starts the serving core, waits
// until the port is bound, and then starts the dialing core. Traffic enters at the dialing core's
// mixed port, and the origin and dnsmasq at the far end show what got across. The credentials
// tests reuse server texts from the same table, and this UUID ties the tuic listeners to their
// clients.
constexpr const char* kQuicInUuid = "0f6c3a5e-2b1d-4c8e-9a7f-3e5d1c2b4a69";

struct QuicPair {
  const char* name;
  std::string server;  // the serving core's section, with {port} for the UDP port
  std::string client;  // the dialing core's proxy entry, likewise
};

std::string WithQuicPort(std::string text, int port) {
  // Each search starts again from the front, which ends because the inserted digits never contain
  // the marker. The 6 is the length of "{port}", so with port 4433 "port: {port}," becomes "port:
  // 4433,". A text without the marker comes back unchanged.
  for (size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

::testing::AssertionResult QuicCoreStarted(CoreSession& s, const std::string& config) {
  s.WriteConfig(config);
  // InitAndSetup returns an error text, empty on success, and that text becomes the failure
  // message.
  if (const std::string setup = s.InitAndSetup(); !setup.empty()) return ::testing::AssertionFailure() << setup;
  if (s.Result("startListener") == true) return ::testing::AssertionSuccess();
  s.core().Wait(std::chrono::seconds(2));
  return ::testing::AssertionFailure() << "startListener failed; the core's standard error:\n" << s.core().Stderr();
}

// The serving core's QUIC listener holds its UDP port: startListener answers for the mixed
// port alone, and a listener that could not bind only logs why.
::testing::AssertionResult QuicServerStarted(CoreSession& s, const std::string& config, int port) {
  if (auto started = QuicCoreStarted(s, config); !started) return started;
  // Waiting here keeps the client from dialing too early. It also gives the wrong-credentials test
  // its meaning: with no listener bound, nothing would arrive either and the test would pass for
  // the wrong reason.
  if (WaitUdpBound(port)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the QUIC listener did not bind UDP port " << port;
}

class QuicInboundE2E : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so both tests need both programs, even the
  // one that sends no DNS question.
  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  }
};

// A fragment of a YAML flow map, without a comma on either side. It has to stay above kQuicPairs,
// which copies it during initialization; within one file, globals are initialized in the order
// they are defined.
const std::string kQuicInUsers = std::string("users: {") + kQuicInUuid + ": 'tuic pw'}";

// WrongCredentialsCarryNothing takes the server texts of rows 0, 3 and 5, so a row inserted before
// those changes which listener it tests. The v5 and v4 tuic rows share one listener text that
// accepts both users and a token; only the client's entry selects the version.
const QuicPair kQuicPairs[] = {
    {"hysteria2",
     "listeners:\n  - {name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {port}, users: {alice: 'hy pw'}, "
     "certificate: '', private-key: ''}\n",
     "{name: out, type: hysteria2, server: 127.0.0.1, port: {port}, password: 'hy pw', skip-cert-verify: true}"},
    {"hysteria2 salamander and brutal",
     "listeners:\n  - {name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {port}, users: {alice: 'hy pw'}, "
     "obfs: salamander, obfs-password: 'ob pw', up: 200, down: 200, certificate: '', private-key: ''}\n",
     "{name: out, type: hysteria2, server: 127.0.0.1, port: {port}, password: 'hy pw', obfs: salamander, "
     "obfs-password: 'ob pw', up: 100, down: 100, skip-cert-verify: true}"},
    {"hysteria2 gecko",
     "listeners:\n  - {name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {port}, users: {alice: 'hy pw'}, "
     "obfs: gecko, obfs-password: 'ob pw', certificate: '', private-key: ''}\n",
     "{name: out, type: hysteria2, server: 127.0.0.1, port: {port}, password: 'hy pw', obfs: gecko, "
     "obfs-password: 'ob pw', skip-cert-verify: true}"},
    {"tuic v5",
     "listeners:\n  - {name: tu-in, type: tuic, listen: 127.0.0.1, port: {port}, " + kQuicInUsers +
         ", token: [tok], certificate: '', private-key: ''}\n",
     std::string("{name: out, type: tuic, server: 127.0.0.1, port: {port}, uuid: ") + kQuicInUuid +
         ", password: 'tuic pw', skip-cert-verify: true}"},
    {"tuic v4 over quic streams",
     "listeners:\n  - {name: tu-in, type: tuic, listen: 127.0.0.1, port: {port}, " + kQuicInUsers +
         ", token: [tok], certificate: '', private-key: ''}\n",
     "{name: out, type: tuic, server: 127.0.0.1, port: {port}, token: tok, udp-relay-mode: quic, "
     "skip-cert-verify: true}"},
    {"shadowquic",
     "listeners:\n  - {name: sq-in, type: shadowquic, listen: 127.0.0.1, port: {port}, "
     "users: [{username: alice, password: 'sq pw'}], jls-upstream: {addr: '127.0.0.1:9', sni: www.example.com}}\n",
     "{name: out, type: shadowquic, server: 127.0.0.1, port: {port}, username: alice, password: 'sq pw', "
     "sni: www.example.com}"},
    {"shadowquic udp over streams and brutal",
     "listeners:\n  - {name: sq-in, type: shadowquic, listen: 127.0.0.1, port: {port}, "
     "users: [{username: alice, password: 'sq pw'}], jls-upstream: {addr: '127.0.0.1:9', sni: www.example.com}, up: "
     "200, down: 200}\n",
     "{name: out, type: shadowquic, server: 127.0.0.1, port: {port}, username: alice, password: 'sq pw', "
     "udp-over-stream: true, up: 100, down: 100}"},
    {"legacy tuic-server",
     "tuic-server: {enable: true, listen: '127.0.0.1:{port}', " + kQuicInUsers +
         ", certificate: '', private-key: ''}\n",
     std::string("{name: out, type: tuic, server: 127.0.0.1, port: {port}, uuid: ") + kQuicInUuid +
         ", password: 'tuic pw', skip-cert-verify: true}"},
};

TEST_F(QuicInboundE2E, EachClientThroughOurServerCarriesTcpAndUdp) {
  dns::testing::Dnsmasq dnsmasq({"--address=/quic-in.test/10.7.7.7"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through the quic inbound");
  for (const QuicPair& p : kQuicPairs) {
    SCOPED_TRACE(p.name);
    const int port = FreeLoopbackPort();
    // Both cores are new for each row and are destroyed in reverse order at the end of it, the
    // client before the server.
    CoreSession server;
    // The serving core gets a mixed port of its own, but the test sends nothing to it; traffic
    // comes in through the QUIC listener.
    ASSERT_TRUE(QuicServerStarted(server, MixedPortConfig(FreeLoopbackPort(), WithQuicPort(p.server, port)), port));
    CoreSession client;
    const int mixed = FreeLoopbackPort();
    ASSERT_TRUE(QuicCoreStarted(client, OneProxyConfig(mixed, WithQuicPort(p.client, port))));
    // The second request goes through a client core that has already carried one, so the entry
    // must work beyond its first use.
    for (int i = 0; i < 2; ++i) {
      CurlResult r = CurlThroughProxy(origin.URL(), mixed);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.body, "through the quic inbound");
    }
    // The question enters at the same mixed port as curl's requests but travels as UDP, so this
    // checks the relay of datagrams separately from streams.
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "quic-in.test"), "10.7.7.7");
  }
}

TEST_F(QuicInboundE2E, WrongCredentialsCarryNothing) {
  OriginServer origin("must not arrive");
  // Only the password differs from what the listener expects; the tuic UUID and the shadowquic
  // username stay right, so the refusal has to come from the password check.
  const QuicPair wrong[] = {
      {"hysteria2", kQuicPairs[0].server,
       "{name: out, type: hysteria2, server: 127.0.0.1, port: {port}, password: 'not it', skip-cert-verify: true}"},
      {"tuic", kQuicPairs[3].server,
       std::string("{name: out, type: tuic, server: 127.0.0.1, port: {port}, uuid: ") + kQuicInUuid +
           ", password: 'not it', skip-cert-verify: true}"},
      {"shadowquic", kQuicPairs[5].server,
       "{name: out, type: shadowquic, server: 127.0.0.1, port: {port}, username: alice, password: 'not it'}"},
  };
  for (const QuicPair& p : wrong) {
    SCOPED_TRACE(p.name);
    const int port = FreeLoopbackPort();
    CoreSession server;
    ASSERT_TRUE(QuicServerStarted(server, MixedPortConfig(FreeLoopbackPort(), WithQuicPort(p.server, port)), port));
    CoreSession client;
    const int mixed = FreeLoopbackPort();
    ASSERT_TRUE(QuicCoreStarted(client, OneProxyConfig(mixed, WithQuicPort(p.client, port))));
    // The mixed port answers with an error page of its own.
    EXPECT_NE(CurlThroughProxy(origin.URL(), mixed).body, "must not arrive");
    // Stronger than the body check, since it would also catch a request that reached the origin
    // while its answer was lost. The origin is shared by all rows and its count is not reset here,
    // so a request let through in one row fails the later rows too.
    EXPECT_EQ(origin.Requests(), 0);
  }
}

}  // namespace
}  // namespace zelk::testing
