// Sudoku entries through the real core: curl's requests and a DNS question over SOCKS5 UDP cross
// the mixed port, the core's sudoku outbound and our own Sudoku server (no other peer speaks
// this kernel's variant of the protocol), which reaches the local origin and dnsmasq for real.
// A client without the key, plain curl, is handed to the server's fallback.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/own_server_thread.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/dns/testing_nginx.h"
#include "kernel/transport/sudoku/test_server.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

struct SudokuCase {
  const char* name;
  std::string entryOptions;  // after the server, port and key
  std::string tableType;
  std::vector<std::string> patterns;
  bool pureDownlink = true;
  std::string aead = "chacha20-poly1305";
  bool multiplex = false;           // both requests share one session; UDP takes its own
  std::string maskMode = "legacy";  // the server's, with path root "edge" in the tunnel modes
};

// nginx as a reverse proxy in front of the server, passing the tunnel's requests below the
// path root on (WebSocket upgrades, and the session modes' authorisations, pulls and
// uploads, unbuffered) and answering everything else itself. Each request is logged as its
// protocol, connection number, method, path and session token to accessLog.
// With tls it terminates TLS under a leaf of the test CA for example.test, offering HTTP/2.
std::unique_ptr<dns::testing::Nginx> NginxFront(tls::testing::TestPki& pki, int front, int server, bool tls,
                                                const std::string& accessLog) {
  std::string listen = "  listen 127.0.0.1:" + std::to_string(front);
  if (tls) {
    auto [cert, key] = pki.Files(pki.Leaf("P-256"), "front");
    listen += " ssl http2;\n  ssl_certificate " + cert + ";\n  ssl_certificate_key " + key;
  }
  const std::string body =
      "http {\n log_format proto '$server_protocol $connection $request_method $uri token=$arg_token';\n access_log " +
      accessLog +
      " proto;\n map $http_upgrade $connection_upgrade {\n  default upgrade;\n"
      "  '' close;\n }\n server {\n" +
      listen + ";\n  location /edge/ {\n   proxy_pass http://127.0.0.1:" + std::to_string(server) +
      ";\n   proxy_http_version 1.1;\n   proxy_set_header Upgrade $http_upgrade;\n"
      "   proxy_set_header Connection $connection_upgrade;\n   proxy_set_header Host $host;\n"
      "   proxy_buffering off;\n   proxy_request_buffering off;\n"
      "   proxy_read_timeout 300s;\n  }\n  location / { return 404; }\n }\n}\n";
  return std::make_unique<dns::testing::Nginx>(pki, "sudoku-front", std::vector<std::string>{}, body,
                                               std::vector<int>{front});
}

// Points the core's system roots at the test CA for the life of the case.
struct TrustTestCA {
  explicit TrustTestCA(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustTestCA() { ::unsetenv("SSL_CERT_FILE"); }
};

// Ends what the server still serves before its thread stops, also when a case returns early.
struct CloseServerOnExit {
  OwnServerThread& t;
  sudoku::testing::TestServer& server;
  ~CloseServerOnExit() {
    t.On([this] {
      server.Close();
      return true;
    });
    (void)server.WaitIdle();
  }
};

void ThroughCore(const SudokuCase& c, bool viaNginx = false, bool tls = false) {
  dns::testing::Dnsmasq dnsmasq({"--address=/sudoku.test/10.8.8.8"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin(std::string("through sudoku ") + c.name);
  sudoku::testing::TestServer server;  // outlives the thread its tasks run on
  OwnServerThread t;
  CloseServerOnExit closeOnExit{t, server};
  server.cfg = sudoku::testing::ServerConfig("e2e key", c.tableType, c.patterns);
  server.cfg.EnablePureDownlink = c.pureDownlink;
  server.cfg.AEADMethod = c.aead;
  server.cfg.HTTPMaskMode = c.maskMode;
  server.cfg.HTTPMaskPathRoot = "edge";
  int port = t.On([&] { return server.Start(t.io.get_executor()); });
  tls::testing::TestPki pki;
  std::unique_ptr<dns::testing::Nginx> nginx;
  const std::string accessLog = (pki.Dir() / "sudoku-front-access.log").string();
  if (viaNginx) {
    const int front = FreeLoopbackPort();
    nginx = NginxFront(pki, front, port, tls, accessLog);
    ASSERT_TRUE(nginx->Running()) << "nginx did not start";
    port = front;
  }

  std::optional<TrustTestCA> trust;
  if (tls) trust.emplace((pki.Dir() / "ca.pem").string());
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(mixed, "{name: sd, type: sudoku, server: 127.0.0.1, port: " + std::to_string(port) +
                                          ", key: 'e2e key'" + c.entryOptions + "}"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  // A loaded two-core machine may take well over curl's usual 5 s for a request through the
  // sanitizer build of both ends; a request that does not get through still fails.
  for (int i = 0; i < 2; ++i) {
    CurlResult r = CurlThroughProxy(url, mixed, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.body, std::string("through sudoku ") + c.name);
  }
  EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "sudoku.test"), "10.8.8.8") << c.name;
  t.On([&] {
    server.Close();
    return true;
  });
  EXPECT_TRUE(server.WaitIdle()) << c.name << ": tasks left " << server.Live();
  if (c.multiplex) {
    EXPECT_EQ(server.sessions, 2) << c.name << ": " << server.lastError;
    EXPECT_EQ(server.muxStreams, 2) << c.name;
  } else {
    EXPECT_GE(server.sessions, 3) << c.name << ": " << server.lastError;  // two streams and the UDP session
    EXPECT_EQ(server.muxStreams, 0) << c.name;
  }
  EXPECT_EQ(server.suspicious, 0) << server.lastError;
  EXPECT_EQ(server.rejected, 0);
  // In the tunnel every connection's handshake rode in its upgrade or authorisation, except
  // through the node's shared session client, which runs the handshake inside.
  if (c.maskMode != "legacy" && c.entryOptions.find("multiplex: auto") == std::string::npos) {
    EXPECT_EQ(server.early, server.sessions) << c.name;
  }
  EXPECT_GE(server.datagrams, 1);
  if (viaNginx && tls) {
    // The session modes' requests reached nginx as streams of HTTP/2, the WebSocket
    // upgrade as HTTP/1.1 (RFC 6455 needs it).
    nginx->Stop();
    std::ifstream in(accessLog);
    std::string protocol, connection, method, path, token;
    int h2 = 0, other = 0;
    std::map<std::string, std::set<std::string>> sessionsOn;  // h2 connection -> session tokens
    while (in >> protocol >> connection >> method >> path >> token) {
      if (protocol != "HTTP/2.0") {
        ++other;
        continue;
      }
      ++h2;
      if (token != "token=-") sessionsOn[connection].insert(token);  // "-": an authorisation
    }
    if (c.maskMode == "ws") {
      EXPECT_EQ(h2, 0) << c.name;
      EXPECT_GE(other, 3) << c.name;
    } else {
      EXPECT_GE(h2, 3 * 3) << c.name;  // per connection an authorisation, a pull and an upload at least
      EXPECT_EQ(other, 0) << c.name;
      // A node's shared client carries several sessions on one connection; a one-shot dial's
      // client carries its one session only.
      size_t most = 0;
      for (const auto& [conn, tokens] : sessionsOn) most = std::max(most, tokens.size());
      const bool shared = c.entryOptions.find("multiplex: auto") != std::string::npos;
      if (shared) {
        EXPECT_GE(most, 2u) << c.name;
      } else {
        EXPECT_EQ(most, 1u) << c.name;
      }
    }
  }
}

// The entry's modes, each a test of its own so that the run spreads them.
const SudokuCase kModes[] = {
    {"defaults", "", "prefer_entropy", {}},
    {"ascii packed aes",
     ", table-type: prefer_ascii, enable-pure-downlink: false, aead-method: aes-128-gcm",
     "prefer_ascii",
     {},
     false,
     "aes-128-gcm"},
    {"custom tables no mask",
     ", http-mask: false, table-type: up_entropy_down_ascii, custom-tables: [xxppvvvv, vpxvvxpv], padding-min: 50, "
     "padding-max: 90",
     "up_entropy_down_ascii",
     {"xxppvvvv", "vpxvvxpv"}},
    {"multiplexed",
     ", multiplex: 'on', enable-pure-downlink: false",
     "prefer_entropy",
     {},
     false,
     "chacha20-poly1305",
     true},
    // The HTTP tunnel's WebSocket mode, the handshake riding in the upgrade.
    {"ws tunnel",
     ", http-mask-mode: ws, path-root: edge",
     "prefer_entropy",
     {},
     true,
     "chacha20-poly1305",
     false,
     "ws"},
    {"ws tunnel multiplexed ascii",
     ", httpmask: {mode: ws, path-root: /edge/, multiplex: 'on'}, table-type: prefer_ascii, enable-pure-downlink: "
     "false",
     "prefer_ascii",
     {},
     false,
     "chacha20-poly1305",
     true,
     "ws"},
    // The session modes: separate pulls and numbered uploads.
    {"stream tunnel",
     ", http-mask-mode: stream, path-root: edge",
     "prefer_entropy",
     {},
     true,
     "chacha20-poly1305",
     false,
     "stream"},
    {"stream tunnel multiplexed, custom downlink",
     ", httpmask: {mode: stream, path-root: edge, multiplex: 'on'}, table-type: up_ascii_down_entropy, "
     "custom-tables: [vvppxxvv], enable-pure-downlink: false, aead-method: aes-128-gcm",
     "up_ascii_down_entropy",
     {"vvppxxvv"},
     false,
     "aes-128-gcm",
     true,
     "stream"},
    {"poll tunnel",
     ", http-mask-mode: poll, path-root: edge",
     "prefer_entropy",
     {},
     true,
     "chacha20-poly1305",
     false,
     "poll"},
    {"poll tunnel multiplexed ascii",
     ", httpmask: {mode: poll, path-root: edge, multiplex: 'on'}, table-type: prefer_ascii, enable-pure-downlink: "
     "false",
     "prefer_ascii",
     {},
     false,
     "chacha20-poly1305",
     true,
     "poll"},
    // Multiplex "auto": every connection through the node's shared tunnel client.
    {"auto tunnel shared client",
     ", http-mask-mode: auto, path-root: edge, multiplex: auto",
     "prefer_entropy",
     {},
     true,
     "chacha20-poly1305",
     false,
     "auto"},
};

class SudokuOutboundModes : public ::testing::TestWithParam<SudokuCase> {};

TEST_P(SudokuOutboundModes, CarriesTcpAndUdp) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  ThroughCore(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, SudokuOutboundModes, ::testing::ValuesIn(kModes), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// A real HTTP peer between the halves: the tunnel's upgrade, its early handshake (query and
// response header) and the frames after it pass nginx unchanged; so do the session modes'
// requests, their streamed pull replies re-chunked by nginx.
TEST(SudokuOutboundE2E, HTTPTunnelThroughNginx) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  if (!dns::testing::HaveNginx()) GTEST_SKIP() << "nginx is not installed";
  const SudokuCase cases[] = {
      {"ws via nginx",
       ", http-mask-mode: ws, path-root: edge",
       "prefer_entropy",
       {},
       true,
       "chacha20-poly1305",
       false,
       "ws"},
      {"ws via nginx multiplexed",
       ", http-mask-mode: ws, path-root: edge, multiplex: 'on', enable-pure-downlink: false",
       "prefer_entropy",
       {},
       false,
       "chacha20-poly1305",
       true,
       "ws"},
      {"stream via nginx",
       ", http-mask-mode: stream, path-root: edge",
       "prefer_entropy",
       {},
       true,
       "chacha20-poly1305",
       false,
       "stream"},
      {"poll via nginx multiplexed",
       ", http-mask-mode: poll, path-root: edge, multiplex: 'on'",
       "prefer_entropy",
       {},
       true,
       "chacha20-poly1305",
       true,
       "poll"},
  };
  for (const auto& c : cases) ThroughCore(c, true);
  // TLS at nginx, named by the host override while the dial goes to the address.
  ThroughCore({"wss via nginx",
               ", http-mask-mode: ws, path-root: edge, http-mask-tls: true, http-mask-host: example.test",
               "prefer_entropy",
               {},
               true,
               "chacha20-poly1305",
               false,
               "ws"},
              true, true);
  ThroughCore({"stream over https via nginx",
               ", http-mask-mode: stream, path-root: edge, http-mask-tls: true, http-mask-host: example.test",
               "prefer_entropy",
               {},
               true,
               "chacha20-poly1305",
               false,
               "stream"},
              true, true);
  ThroughCore({"poll over https via nginx, shared client",
               ", http-mask-mode: poll, path-root: edge, http-mask-tls: true, http-mask-host: example.test, "
               "multiplex: auto",
               "prefer_entropy",
               {},
               true,
               "chacha20-poly1305",
               false,
               "poll"},
              true, true);
}

TEST(SudokuOutboundE2E, ClientWithoutTheKeySeesTheFallback) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  OriginServer decoy("an ordinary web site");
  sudoku::testing::TestServer server;
  OwnServerThread t;
  CloseServerOnExit closeOnExit{t, server};
  server.cfg = sudoku::testing::ServerConfig("the key");
  server.cfg.HandshakeTimeoutSeconds = 1;
  server.fallback = netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), uint16_t(decoy.port()));
  int port = t.On([&] { return server.Start(t.io.get_executor()); });
  // A prober that speaks plain HTTP to the server's port gets the decoy's answer.
  CurlResult r = CurlThroughProxy("http://127.0.0.1:" + std::to_string(port) + "/", 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "an ordinary web site");
  EXPECT_EQ(server.suspicious, 1);

  // A sudoku client with another key gets no answer from the server itself.
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(
      mixed, "{name: sd, type: sudoku, server: 127.0.0.1, port: " + std::to_string(port) + ", key: 'not the key'}"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  CurlResult viaWrongKey = CurlThroughProxy("http://127.0.0.1:" + std::to_string(decoy.port()) + "/", mixed);
  EXPECT_NE(viaWrongKey.body, "an ordinary web site");
  t.On([&] {
    server.Close();
    return true;
  });
  EXPECT_TRUE(server.WaitIdle()) << "tasks left " << server.Live();
  EXPECT_EQ(server.sessions, 0);
  EXPECT_GE(server.suspicious, 2);
}

}  // namespace
}  // namespace zelk::testing
