// TLSMirror on the typed VMess inbound, with nginx as the mirrored site and our VMess outbound
// with TLSMirror as the client (no Debian client speaks it): over HTTP/1.1 and HTTP/2 carriers,
// with connection enrolment answered by the inbound itself, and UDP as XUDP; a client without
// the key (curl)
// gets the mirrored site's page; settings the layer refuses fail to listen.
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/common/testing/command_output.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/typed/outbound_fetch.h"
#include "kernel/transport/tlsmirror/test_peers.h"

namespace zelk::listener::typed {
namespace {

// Shared by the inbound's user and the client's entry; the two must agree for the VMess client to
// be accepted.
constexpr const char* kMirrorUser = "2f7a9c1e-4b6d-4e8f-8a0c-3d5b7f9e1a2c";

// Gives each test its own nginx site, since the test framework builds a new fixture object per
// test. Entry and Layer write the inbound's YAML, ClientEntry writes the matching outbound, and
// Fetch sends a request through both to the origin.
class TLSMirrorInboundTest : public TypedInboundTest {
 protected:
  void SetUp() override {
    TypedInboundTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked before
    // going on.
    if (IsSkipped()) return;
    if (!zelk::testing::HaveProgram(zelk::tlsmirror::testing::kNginx)) GTEST_SKIP() << "nginx is not installed";
    site_.emplace();
    if (!site_->Ready()) GTEST_SKIP() << "nginx did not start";
  }
  // Ends in a newline with its keys indented by four spaces, so a test can append further keys of
  // the same entry, as RefusedSettings does.
  std::string Entry(int port, const std::string& layer) const {
    return fmt::format(
        "  - name: m\n    type: vmess\n    listen: 127.0.0.1\n    port: {}\n"
        "    users: [{{username: u, uuid: {}}}]\n    tlsmirror-config: {}\n",
        port, kMirrorUser, layer);
  }
  // The text in `more` lands inside the mapping right after dest, so it must begin with a comma.
  // Doubled braces come out of the format as single ones.
  std::string Layer(int sitePort, const std::string& more = "") const {
    return fmt::format("{{primary-key: '{}', dest: '127.0.0.1:{}'{}}}", zelk::tlsmirror::testing::kKey, sitePort, more);
  }
  // Through our outbound: `alpn` its TLS protocols (empty: its default), `mirror` more of its
  // TLSMirror options.
  std::string Fetch(int port, const std::string& alpn, const std::string& mirror, const std::string& path) {
    return FetchThroughOutbound<outbound::VmessOption>(rig_, ClientEntry(port, alpn, mirror), &outbound::NewVmess,
                                                       origin_.Port(), path);
  }
  // Both `mirror` and `extra` must begin with a comma: the first lands inside tlsmirror-opts, the
  // second among the outbound's own options. An alpn of "h2" becomes ", alpn: [h2]", and an empty
  // one leaves the option out.
  std::string ClientEntry(int port, const std::string& alpn, const std::string& mirror,
                          const std::string& extra = "") const {
    return fmt::format(
        "{{name: o, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, cipher: aes-128-gcm, tls: true, "
        "servername: example.test{}{}, tlsmirror-opts: {{primary-key: '{}'{}}}}}",
        port, kMirrorUser, alpn.empty() ? "" : ", alpn: [" + alpn + "]", extra, zelk::tlsmirror::testing::kKey, mirror);
  }
  // Optional so that nginx is started only after SetUp has found the program.
  std::optional<zelk::tlsmirror::testing::NginxSite> site_;
};

TEST_F(TLSMirrorInboundTest, OurOutboundThroughTheMirror) {
  struct Case {
    const char* name;
    // Chooses which port of the site the inbound mirrors; the client's side is set apart from it
    // by `alpn`, so the two must be changed together.
    bool h2;
    const char* alpn;
  } cases[] = {{"http/1.1 carrier", false, ""}, {"h2 carrier", true, "h2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply("listeners:\n" + Entry(port, Layer(c.h2 ? site_->H2Port() : site_->H1Port())));
    // Empty when no inbound named m is registered, which ends the test before a fetch could fail
    // for a less clear reason.
    ASSERT_FALSE(AddressOf("m").empty());
    // The second round shows that the inbound still serves after a first fetch.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Fetch(port, c.alpn, "", "/mirror"), "origin:/mirror");
  }
}

TEST_F(TLSMirrorInboundTest, UDPCrossesTheMirrorAsXUDP) {
  UDPEcho echo(rig_.Executor());
  const int port = zelk::testing::FreeLoopbackPort();
  Apply("listeners:\n" + Entry(port, Layer(site_->H1Port())));
  ASSERT_FALSE(AddressOf("m").empty());
  auto proxy =
      OutboundOf<outbound::VmessOption>(ClientEntry(port, "", "", ", udp: true, xudp: true"), &outbound::NewVmess);
  ASSERT_TRUE(proxy);
  const std::string from = fmt::format("127.0.0.1:{}", echo.Port());
  // Each datagram comes back paired with the address it came from and a closing space, so the
  // source address has to survive the trip along with the payload.
  EXPECT_EQ(RunOn(rig_, EchoThrough(proxy, echo.Port(), {"d1", "d2"})), "d1@" + from + " d2@" + from + " ");
}

TEST_F(TLSMirrorInboundTest, TheInboundAnswersEnrolmentChecks) {
  const int port = zelk::testing::FreeLoopbackPort();
  // An empty mapping is enough to make the inbound answer the check.
  Apply("listeners:\n" + Entry(port, Layer(site_->H1Port(), ", connection-enrolment: {}")));
  ASSERT_FALSE(AddressOf("m").empty());
  EXPECT_EQ(Fetch(port, "", ", connection-enrolment: {primary-ingress-outbound: in}", "/enrolled"), "origin:/enrolled");
  // Without enrolment on the inbound the check is not confirmed.
  const int plain = zelk::testing::FreeLoopbackPort();
  Apply("listeners:\n" + Entry(plain, Layer(site_->H1Port())));
  // Asks only that the origin's answer does not arrive, leaving open how the fetch fails.
  EXPECT_NE(Fetch(plain, "", ", connection-enrolment: {primary-ingress-outbound: in}", "/x"), "origin:/x");
}

TEST_F(TLSMirrorInboundTest, AClientWithoutTheKeySeesTheMirroredSite) {
  const int port = zelk::testing::FreeLoopbackPort();
  Apply("listeners:\n" + Entry(port, Layer(site_->H1Port())));
  ASSERT_FALSE(AddressOf("m").empty());
  // The --resolve option points example.test at loopback, so curl sends the same server name as
  // our client does, and -k accepts the site's certificate unverified.
  const std::string page = zelk::testing::CommandOutput(
      fmt::format("curl -sk --max-time 10 --resolve example.test:{0}:127.0.0.1 https://example.test:{0}/", port));
  EXPECT_EQ(page, zelk::tlsmirror::testing::kPage);
  // The inbound still serves its client afterwards.
  EXPECT_EQ(Fetch(port, "", "", "/after"), "origin:/after");
}

TEST_F(TLSMirrorInboundTest, RefusedSettings) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  // The PEM lines sit two spaces deeper than their keys, as a YAML block scalar must be indented
  // beyond its parent.
  const std::string cert =
      "    certificate: |\n" + Indented(pair->CertPEM, 6) + "    private-key: |\n" + Indented(pair->KeyPEM, 6);
  // Each entry breaks one rule and takes its own free port, so a port clash cannot stand in for
  // the expected error.
  struct Case {
    std::string entry, error;
  } cases[] = {
      {Entry(zelk::testing::FreeLoopbackPort(), Layer(site_->H1Port())) + cert,
       "security modes are mutually exclusive: certificate, tlsmirror"},
      {Entry(zelk::testing::FreeLoopbackPort(), Layer(site_->H1Port())) +
           "    jls-config: {enable: true, users: [{username: a, password: p}], dest: '127.0.0.1:1'}\n",
       "security modes are mutually exclusive: tlsmirror, jls"},
      {Entry(zelk::testing::FreeLoopbackPort(), "{primary-key: not-base64, dest: '127.0.0.1:1'}"),
       "tlsmirror primary key must be standard base64 and decode to 32 bytes"},
      {Entry(zelk::testing::FreeLoopbackPort(), fmt::format("{{primary-key: '{}'}}", zelk::tlsmirror::testing::kKey)),
       "tlsmirror: dest is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // ListenError strips the "Listener m listen err: " head from the log line, so the rest has to
    // match in full.
    EXPECT_EQ(ListenError(c.entry, "m"), c.error);
    // An entry that failed to listen must not stay in the registry.
    EXPECT_TRUE(listener::InboundListeners().empty());
  }
}

}  // namespace
}  // namespace zelk::listener::typed
