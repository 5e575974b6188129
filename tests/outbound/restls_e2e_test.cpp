// The TLS camouflage layers through the real core: curl's request from the mixed port crosses
// an entry wrapped in Restls (Shadowsocks' "restls" plugin, Snell's restls obfs, VLESS and
// Trojan with restls-opts) or in ShadowTLS v3 (Snell's shadow-tls obfs), then our server of
// the layer in front of the protocol's server (shadowsocks-libev's ss-server, our Snell server,
// v2ray's VLESS inbound, the core's own Trojan inbound with res-tls), and reaches the origin.
// The real site whose handshake the layer borrows is `openssl s_server`.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

#include "kernel/common/net/relay.h"
#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/component/ca/verify.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/listener/restls/restls.h"
#include "kernel/listener/restls/test_tunnel.h"
#include "kernel/transport/shadowtls/server.h"
#include "kernel/transport/ws/testing_v2ray.h"
#include "tests/core/core_session.h"
#include "tests/outbound/snell_test_server.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

constexpr const char* kSsServer = "/usr/bin/ss-server";
constexpr const char* kLayerPassword = "e2e-layer-password";
constexpr const char* kVlessUser = "5b2f0c1e-7a3d-4e8b-9c6f-1d2e3f4a5b6c";

// `openssl s_server -www` with a leaf of its own test CA; -tls1_2 or -tls1_3 pins the version.
struct Site {
  tls::testing::TestPki pki;
  const tls::testing::TestCert& leaf = pki.Leaf("P-256");
  std::unique_ptr<OpensslServer> server;
  explicit Site(const std::string& versionFlag) {
    auto [cert, key] = pki.Files(leaf, "e2e-site");
    server = std::make_unique<OpensslServer>(std::vector<std::string>{"-www", versionFlag, "-cert", cert, "-key", key});
  }
  std::string Dest() const { return "127.0.0.1:" + std::to_string(server->Port()); }
  // The SHA-256 pin of the leaf, as the fingerprint settings take it.
  std::string LeafPin() const { return ca::CalculateFingerprint(leaf.DER()); }
};

// Our camouflage server on a thread of its own in front of the protocol server at
// 127.0.0.1:backend: every stream the layer hands out is relayed there.
class Front {
 public:
  // Restls, a listener of the layer's builder; the site is reached through a tunnel that dials.
  Front(const Site& site, int backend, std::string script = "") {
    ::signal(SIGPIPE, SIG_IGN);  // the relay to the site splices, and a reset peer raises SIGPIPE
    auto tunnel = std::make_shared<listener::restls::testing::DialingTunnel>();
    auto builder = listener::restls::New(
        tunnel, {.Enable = true, .Dest = site.Dest(), .Password = kLayerPassword, .RestlsScript = std::move(script)});
    if (!builder) {
      ADD_FAILURE() << builder.error().Message();
      return;
    }
    raw_ = Listen();
    boost::asio::co_spawn(thread_.io, Accept((*builder)->NewListener(raw_), nullptr, backend, state_),
                          boost::asio::detached);
  }
  // ShadowTLS v3 with one user; the site is dialled directly.
  Front(const Site& site, int backend, int shadowTLSVersion) {
    ::signal(SIGPIPE, SIG_IGN);
    auto config = shadowtls::NewServerConfig(
        shadowTLSVersion, "", {{"e2e", kLayerPassword}},
        shadowtls::HandshakeConfig{site.Dest(),
                                   [](Context, std::string, std::string address) { return Dial(address); }},
        {}, false, shadowtls::kWildcardSNIOff);
    if (!config) {
      ADD_FAILURE() << config.error().Message();
      return;
    }
    raw_ = Listen();
    boost::asio::co_spawn(thread_.io, Accept(raw_, *config, backend, state_), boost::asio::detached);
  }
  ~Front() {
    if (raw_) thread_.On([this] { return raw_->Close().has_value(); });
  }
  int Port() const { return raw_ ? raw_->LocalAddr().port : 0; }
  int Served() const { return state_->served.load(); }
  // The last handshake error of the layer server, for a failure's message.
  std::string LastError() const {
    std::lock_guard lock(state_->mu);
    return state_->lastError;
  }

 private:
  struct State {
    std::atomic<int> served{0};
    mutable std::mutex mu;
    std::string lastError;
    void Failed(std::string e) {
      std::lock_guard lock(mu);
      lastError = std::move(e);
    }
  };

  static netio::Task<Result<netio::ConnPtr>> Dial(std::string address) {
    co_return co_await netio::DialTCP(*netio::ParseAddrPort("tcp", address));
  }
  std::shared_ptr<netio::TcpListener> Listen() {
    return thread_.On(
        [this] { return *netio::ListenTCP(thread_.io.get_executor(), *netio::ParseAddrPort("tcp", "127.0.0.1:0")); });
  }
  static netio::Task<void> Serve(netio::ConnPtr conn, std::shared_ptr<const shadowtls::ServerConfig> shadowTLS,
                                 int backend, std::shared_ptr<State> state) {
    if (shadowTLS) {
      auto inner = co_await shadowtls::Server(Context::Background(), conn, shadowTLS);
      if (!inner) {
        state->Failed(inner.error().Message());
        (void)conn->Close();
        co_return;
      }
      conn = *inner;
    }
    auto to = co_await Dial("127.0.0.1:" + std::to_string(backend));
    if (!to) {
      (void)conn->Close();
      co_return;
    }
    ++state->served;
    co_await net::Relay(conn, *to);
  }
  static netio::Task<void> Accept(std::shared_ptr<netio::TcpListener> l,
                                  std::shared_ptr<const shadowtls::ServerConfig> shadowTLS, int backend,
                                  std::shared_ptr<State> state) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      boost::asio::co_spawn(a->executor, Serve(a->conn, shadowTLS, backend, state), boost::asio::detached);
    }
  }

  OwnServerThread thread_;
  std::shared_ptr<netio::TcpListener> raw_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Sets the core up with `config` and starts its listeners; on a failure, what the core said.
::testing::AssertionResult Started(CoreSession& s, const std::string& config) {
  s.WriteConfig(config);
  if (const std::string setup = s.InitAndSetup(); !setup.empty()) return ::testing::AssertionFailure() << setup;
  if (s.Result("startListener") == true) return ::testing::AssertionSuccess();
  s.core().Wait(std::chrono::seconds(2));
  return ::testing::AssertionFailure() << "startListener failed; the core's standard error:\n" << s.core().Stderr();
}

// curl twice through a core whose one rule sends everything to `entry` (or the whole `config`).
void ExpectCurlThrough(const std::string& config, const std::string& body) {
  OriginServer origin(body);
  CoreSession s;
  ASSERT_TRUE(Started(s, config));
  const int mixed = std::stoi(config.substr(config.find("mixed-port: ") + 12));
  for (int i = 0; i < 2; ++i) {
    CurlResult r = CurlThroughProxy(origin.URL(), mixed);
    EXPECT_EQ(r.status, 0) << config;
    EXPECT_EQ(r.body, body) << config;
  }
  EXPECT_EQ(origin.Requests(), 2);
}

class LayerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    if (!HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  }
};

TEST_F(LayerE2E, ShadowsocksRestlsPluginThroughSsServer) {
  if (!HaveProgram(kSsServer)) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  const int ssPort = FreeLoopbackPort();
  PeerProcess ss({kSsServer, "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "e2e-ss", "-m", "aes-256-gcm"});
  ASSERT_TRUE(ss.Started() && WaitTcpListening(ssPort));
  for (const std::string hint : {"tls13", "tls12"}) {
    SCOPED_TRACE(hint);
    Site site(hint == "tls13" ? "-tls1_3" : "-tls1_2");
    ASSERT_NE(site.server->Port(), 0);
    Front front(site, ssPort, "200~50,900~100*3");
    // The TLS 1.3 site is pinned; the TLS 1.2 one is accepted unverified.
    const std::string trust = hint == "tls13" ? "fingerprint: " + site.LeafPin() : "skip-cert-verify: true";
    const int mixed = FreeLoopbackPort();
    ExpectCurlThrough(
        OneProxyConfig(mixed, "{name: ssr, type: ss, server: 127.0.0.1, port: " + std::to_string(front.Port()) +
                                  ", cipher: aes-256-gcm, password: e2e-ss, plugin: restls, "
                                  "plugin-opts: {host: example.test, password: " +
                                  kLayerPassword + ", version-hint: " + hint + ", restls-script: '200~50,900~100*3', " +
                                  trust + "}}"),
        "through ss over restls");
    EXPECT_GE(front.Served(), 1) << front.LastError();
  }
}

TEST_F(LayerE2E, SnellRestlsAndShadowTLSObfs) {
  Site site("-tls1_3");
  ASSERT_NE(site.server->Port(), 0);
  OwnServerThread t;
  SnellTestServer snell{.psk = "e2e-snell-psk", .version = 4};
  const int snellPort = t.On([&] { return snell.Start(t.io.get_executor()); });
  auto entry = [&](int port, const std::string& obfs) {
    return OneProxyConfig(FreeLoopbackPort(),
                          "{name: sn, type: snell, server: 127.0.0.1, port: " + std::to_string(port) +
                              ", psk: e2e-snell-psk, version: 4, obfs-opts: " + obfs + "}");
  };
  {
    SCOPED_TRACE("restls");
    Front front(site, snellPort);
    ExpectCurlThrough(entry(front.Port(), std::string("{mode: restls, host: example.test, password: ") +
                                              kLayerPassword + ", version-hint: tls13, skip-cert-verify: true}"),
                      "through snell over restls");
    EXPECT_GE(front.Served(), 1) << front.LastError();
  }
  {
    SCOPED_TRACE("shadow-tls");
    Front front(site, snellPort, 3);
    ExpectCurlThrough(entry(front.Port(), std::string("{mode: shadow-tls, host: example.test, password: ") +
                                              kLayerPassword + ", version: 3, fingerprint: " + site.LeafPin() + "}"),
                      "through snell over shadow-tls");
    EXPECT_GE(front.Served(), 1) << front.LastError();
  }
  t.On([&] { return snell.listener->Close().has_value(); });
}

TEST_F(LayerE2E, VlessRestlsThroughV2ray) {
  if (!HaveProgram(ws::wstest::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  const int vlessPort = FreeLoopbackPort();
  ws::wstest::V2ray v2ray(R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                              std::to_string(vlessPort) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" +
                              kVlessUser + R"("}],"decryption":"none"},"streamSettings":{"network":"tcp"}}],)" +
                              R"("outbounds":[{"protocol":"freedom"}]})",
                          vlessPort);
  ASSERT_TRUE(v2ray.Ready());
  Site site("-tls1_3");
  ASSERT_NE(site.server->Port(), 0);
  Front front(site, vlessPort);
  ExpectCurlThrough(OneProxyConfig(FreeLoopbackPort(),
                                   "{name: vl, type: vless, server: 127.0.0.1, port: " + std::to_string(front.Port()) +
                                       ", uuid: " + kVlessUser +
                                       ", tls: true, servername: example.test, skip-cert-verify: true, "
                                       "restls-opts: {password: " +
                                       kLayerPassword + ", version-hint: tls13}}"),
                    "through vless over restls");
  EXPECT_GE(front.Served(), 1) << front.LastError();
}

// The core's Trojan inbound with res-tls serves the core's own Trojan entry with restls-opts;
// curl without the password, at the same port, gets the site's page.
TEST_F(LayerE2E, TrojanRestlsThroughTheCoresInbound) {
  Site site("-tls1_2");
  ASSERT_NE(site.server->Port(), 0);
  const int mixed = FreeLoopbackPort();
  const int inbound = FreeLoopbackPort();
  const std::string config = MixedPortConfig(
      mixed, "listeners:\n  - {name: rin, type: trojan, listen: 127.0.0.1, port: " + std::to_string(inbound) +
                 ", proxy: DIRECT, users: [{password: e2e-trojan}], res-tls: {enable: true, dest: '" + site.Dest() +
                 "', password: " + kLayerPassword +
                 ", proxy: DIRECT, min-record-len: 300}}\n"
                 "proxies:\n  - {name: tr, type: trojan, server: 127.0.0.1, port: " +
                 std::to_string(inbound) + ", password: e2e-trojan, sni: example.test, fingerprint: " + site.LeafPin() +
                 ", restls-opts: {password: " + kLayerPassword +
                 ", version-hint: tls12}}\n"
                 "rules:\n  - MATCH,tr\n");
  OriginServer origin("through trojan over restls");
  CoreSession s;
  ASSERT_TRUE(Started(s, config));
  ASSERT_TRUE(WaitTcpListening(inbound));
  for (int i = 0; i < 2; ++i) {
    CurlResult r = CurlThroughProxy(origin.URL(), mixed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "through trojan over restls");
  }
  EXPECT_EQ(origin.Requests(), 2);
  // The probe checks the chain against the site's CA: what answers is the site.
  const std::string port = std::to_string(inbound);
  const std::string probe =
      CommandOutput("/usr/bin/curl -sS --max-time 5 --noproxy '*' --cacert " + (site.pki.Dir() / "ca.pem").string() +
                    " --resolve example.test:" + port + ":127.0.0.1 https://example.test:" + port + "/ 2>&1");
  EXPECT_NE(probe.find("s_server"), std::string::npos) << probe;
}

}  // namespace
}  // namespace zelk::testing
