// The ShadowTLS layer (version 3) in front of the typed Trojan, VMess, Shadowsocks and AnyTLS
// inbounds, with a real TLS server (openssl s_server) as the handshake server reached through
// the tunnel and our outbounds with their ShadowTLS options as clients: the origin's answer
// comes back; a client with another ShadowTLS password gets nothing through.
#include "kernel/adapter/outbound/anytls/anytls.h"
#include "kernel/adapter/outbound/shadowsocks/shadowsocks.h"
#include "kernel/adapter/outbound/snell/snell.h"
#include "kernel/adapter/outbound/trojan/trojan.h"
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/listener/typed/outbound_fetch.h"

namespace zelk::listener::typed {
namespace {

constexpr const char* kShadowTlsUUID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Provides a TLS server for the handshake and a listener whose ShadowTLS user has the password
// `st-pass`. The protocol behind the layer is chosen by each call to Listen.
class ShadowTLSInboundTest : public TypedInboundTest {
 protected:
  void SetUp() override {
    TypedInboundTest::SetUp();
    if (IsSkipped()) return;
    if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
    auto [cert, key] = pki_.Files(pki_.Leaf("P-256"), "site");
    // -tls1_3 holds s_server to TLS 1.3, and -rev makes it answer text lines reversed, so nothing
    // it says can be mistaken for the origin's answer.
    site_ = std::make_unique<zelk::testing::OpensslServer>(
        std::vector<std::string>{"-rev", "-cert", cert, "-key", key, "-tls1_3"});
    ASSERT_NE(site_->Port(), 0);
  }
  // The listener entry (without its closing brace) behind the layer; its port.
  int Listen(const std::string& entry) {
    // `entry` carries the type and its own keys, such as `type: trojan, users: [{password: tro}]`,
    // and is placed before shadow-tls. Each call replaces the listener `st` and moves it to a new
    // port, so the returned port has to be used for the next client.
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(
        fmt::format("listeners: [{{name: st, listen: 127.0.0.1, port: {}, {}, shadow-tls: {{enable: true, version: 3, "
                    "users: [{{name: alice, password: st-pass}}], handshake: {{dest: '127.0.0.1:{}'}}}}}}]",
                    port, entry, site_->Port()));
    EXPECT_FALSE(AddressOf("st").empty()) << entry;
    return port;
  }
  template <class Option, class Make>
  std::string Fetch(const std::string& entry, Make make, const std::string& path) {
    // Option appears in no parameter and must be named by the caller, while Make is deduced from
    // the factory passed in.
    return FetchThroughOutbound<Option>(rig_, entry, make, origin_.Port(), path);
  }

  // Declared before site_ and so destroyed after it: the server using the certificate files goes
  // first.
  tls::testing::TestPki pki_;
  std::unique_ptr<zelk::testing::OpensslServer> site_;
};

TEST_F(ShadowTLSInboundTest, OurOutboundsThroughTheLayer) {
  for (const char* password : {"st-pass", "wrong-pass"}) {
    SCOPED_TRACE(password);
    const bool right = std::string(password) == "st-pass";
    // Only the client's password changes between the two passes. The certificate comes from a test
    // authority the client is not given, hence skip-cert-verify.
    const std::string layer =
        fmt::format("shadow-tls-opts: {{password: {}, version: 3}}, skip-cert-verify: true", password);
    // `want` and `got` let one EXPECT_EQ serve both passes. With `wrong-pass` and /trojan, want
    // gives `not /trojan`; got turns an empty or broken answer into the same text, but keeps
    // `origin:/trojan`, which then fails the comparison.
    const auto want = [&](const std::string& path) { return right ? "origin:" + path : std::string("not ") + path; };
    const auto got = [&](std::string answer, const std::string& path) {
      return answer == "origin:" + path ? answer : std::string("not ") + path;
    };

    // The inner password is right in both passes, here and for the protocols below, so a failure
    // can come only from the ShadowTLS password.
    int port = Listen("type: trojan, users: [{password: tro}]");
    EXPECT_EQ(
        got(Fetch<outbound::TrojanOption>(
                fmt::format(
                    "{{name: o, type: trojan, server: 127.0.0.1, port: {}, password: tro, sni: example.test, {}}}",
                    port, layer),
                &outbound::NewTrojan, "/trojan"),
            "/trojan"),
        want("/trojan"));

    port = Listen(fmt::format("type: vmess, users: [{{username: u, uuid: {}}}]", kShadowTlsUUID));
    EXPECT_EQ(
        got(Fetch<outbound::VmessOption>(
                fmt::format("{{name: o, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, cipher: auto, "
                            "tls: true, servername: example.test, {}}}",
                            port, kShadowTlsUUID, layer),
                &outbound::NewVmess, "/vmess"),
            "/vmess"),
        want("/vmess"));

    port = Listen("type: shadowsocks, cipher: aes-128-gcm, password: ss-pass, udp: false");
    // This outbound takes ShadowTLS as a plugin, with its own host and password keys, so `layer`
    // is not used and `password` is passed directly.
    EXPECT_EQ(
        got(Fetch<outbound::shadowsocks::ShadowSocksOption>(
                fmt::format("{{name: o, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: ss-pass, "
                            "plugin: shadow-tls, plugin-opts: {{host: example.test, password: {}, version: 3, "
                            "skip-cert-verify: true}}}}",
                            port, password),
                &outbound::shadowsocks::NewShadowSocks, "/ss"),
            "/ss"),
        want("/ss"));

    port = Listen("type: anytls, users: {a: any-pass}");
    EXPECT_EQ(
        got(Fetch<outbound::AnyTLSOption>(
                fmt::format(
                    "{{name: o, type: anytls, server: 127.0.0.1, port: {}, password: any-pass, sni: example.test, "
                    "{}}}",
                    port, layer),
                &outbound::NewAnyTLS, "/anytls"),
            "/anytls"),
        want("/anytls"));
  }
}

}  // namespace
}  // namespace zelk::listener::typed
