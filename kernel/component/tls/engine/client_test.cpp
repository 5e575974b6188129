// The client against real peers: `openssl s_server` for each suite and group, TLS 1.3 and 1.2,
// and the certificate refusals.
#include "kernel/component/tls/engine/client.h"

#include <gtest/gtest.h>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"

namespace zelk::tls {
namespace {

using zelk::testing::RunTask;

// s_server in -rev mode (each line answered reversed), one connection.
std::vector<std::string> ServerArgs(testing::TestPki& pki, const std::string& key_type,
                                    std::vector<std::string> extra) {
  // The same key type picks the leaf certificate and goes to Files, whose two results are the cert
  // and key arguments s_server loads.
  auto [cert, key] = pki.Files(pki.Leaf(key_type), key_type);
  // With -naccept 1 the server ends after a single connection, so every exchange in these tests
  // starts a server of its own.
  std::vector<std::string> args = {"-naccept", "1", "-rev", "-cert", cert, "-key", key};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// What one exchange came to. When the dial or the handshake fails, state stays default, so its
// version, suite and group read 0.
struct Outcome {
  Result<void> result;
  ConnectionState state;
};

// Dials, shakes hands with the plan and exchanges one line.
Outcome Exchange(int port, std::shared_ptr<const ca::TLSConfig> cfg, ClientHelloPlan plan, ClientHooks hooks = {}) {
  // The coroutine captures the parameters by reference. That holds because RunTask returns the
  // finished Outcome, so they outlive every suspension.
  return RunTask([&]() -> netio::Task<Outcome> {
    auto ip = netio::ParseIP("127.0.0.1");
    auto raw = co_await netio::DialTCP(netio::Addr::FromIP("tcp", *ip, static_cast<uint16_t>(port)));
    if (!raw) co_return Outcome{Fail(raw.error()), {}};
    (void)(*raw)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto conn = co_await Client(*raw, cfg, std::move(plan), std::move(hooks));
    if (!conn) co_return Outcome{Fail(conn.error()), {}};
    // The server answers line by line, so the newline is what triggers the reply; without it the
    // read below would wait until the deadline.
    std::string line = "hello engine\n";
    auto w = co_await (*conn)->Write(std::as_bytes(std::span(line)));
    // From here on the handshake is done, so a failure still carries the settled state. In TLS 1.3
    // a client finishes before the server has judged its certificate, so such a refusal can first
    // show up in this write or the read after it.
    if (!w) co_return Outcome{Fail(w.error()), (*conn)->State()};
    std::string got;
    std::byte buf[64];
    // A read may return part of the line, so the pieces are gathered until the newline arrives. A
    // close or timeout before that leaves through the error return.
    while (got.find('\n') == std::string::npos) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) co_return Outcome{Fail(n.error()), (*conn)->State()};
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    (void)(*conn)->Close();
    // The server reverses the text but keeps the newline last: "hello engine" comes back as
    // "enigne olleh".
    if (got != "enigne olleh\n") co_return Outcome{Failf("unexpected answer {}", got), (*conn)->State()};
    co_return Outcome{Result<void>{}, (*conn)->State()};
  });
}

// gtest builds a new fixture for each test, so each has its own CA, which both signs the server
// leaves and backs the client's config.
class ClientPeerTest : public ::testing::Test {
 protected:
  testing::TestPki pki_;
};

// One row: the server arguments that narrow its choice, and the version, suite and group the
// client must then report.
struct SuiteCase {
  const char* name;
  // In the TLS 1.2 rows this must fit the suite, as ECDHE-RSA needs an RSA key and ECDHE-ECDSA an
  // EC one. TLS 1.3 suites don't name the signature, so there the key type varies freely.
  std::string key_type;
  std::vector<std::string> server;
  uint16_t version, suite, group;
};

TEST_F(ClientPeerTest, EverySuiteAndGroupAgainstOpenssl) {
  const SuiteCase cases[] = {
      {"aes128",
       "P-256",
       {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
       kVersionTLS13,
       kAes128GcmSha256,
       kGroupX25519},
      {"aes256",
       "P-256",
       {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       kVersionTLS13,
       kAes256GcmSha384,
       kGroupX25519},
      {"chacha",
       "P-256",
       {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       kVersionTLS13,
       kChaCha20Poly1305Sha256,
       kGroupX25519},
      // Groups we sent no share for go through a HelloRetryRequest.
      {"p256",
       "RSA",
       {"-tls1_3", "-groups", "P-256", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
       kVersionTLS13,
       kAes128GcmSha256,
       kGroupP256},
      {"p384",
       "ED25519",
       {"-tls1_3", "-groups", "P-384", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
       kVersionTLS13,
       kAes128GcmSha256,
       kGroupP384},
      {"rsa-aes128",
       "RSA",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       kVersionTLS12,
       kEcdheRsaAes128GcmSha256,
       kGroupX25519},
      {"rsa-aes256",
       "RSA",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "P-384"},
       kVersionTLS12,
       kEcdheRsaAes256GcmSha384,
       kGroupP384},
      {"rsa-chacha",
       "RSA",
       {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305", "-groups", "P-256"},
       kVersionTLS12,
       kEcdheRsaChaCha20Poly1305,
       kGroupP256},
      {"ecdsa-aes128",
       "P-256",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       kVersionTLS12,
       kEcdheEcdsaAes128GcmSha256,
       kGroupX25519},
      {"ecdsa-aes256",
       "P-384",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
       kVersionTLS12,
       kEcdheEcdsaAes256GcmSha384,
       kGroupX25519},
      {"ecdsa-chacha",
       "P-256",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       kVersionTLS12,
       kEcdheEcdsaChaCha20Poly1305,
       kGroupX25519},
  };
  for (const auto& c : cases) {
    zelk::testing::OpensslServer server(ServerArgs(pki_, c.key_type, c.server));
    ASSERT_GT(server.Port(), 0) << c.name;
    auto cfg = pki_.Config();
    auto plan = StandardClientHello(*cfg);
    ASSERT_TRUE(plan);
    auto out = Exchange(server.Port(), cfg, std::move(*plan));
    // The error text is only evaluated when the check fails, so error() is not called on a
    // success. EXPECT lets the remaining rows run.
    EXPECT_TRUE(out.result) << c.name << ": " << out.result.error().Message();
    EXPECT_EQ(out.state.version, c.version) << c.name;
    EXPECT_EQ(out.state.cipher_suite, c.suite) << c.name;
    EXPECT_EQ(out.state.group, c.group) << c.name;
  }
}

TEST_F(ClientPeerTest, RefusesBadCertificatesWithTheVerifierTexts) {
  // Signed by the test CA and carrying the right name, with a one-day validity that ended a day
  // ago, so the dates are the only reason to refuse it.
  testing::TestCert expired = testing::MakeCert(
      {.altNames = "DNS:example.test", .notBefore = std::chrono::hours(-48), .notAfter = std::chrono::hours(-24)},
      &pki_.CA());
  // No issuer is passed, so the certificate signs itself; its name still matches, which leaves the
  // missing trust as the only cause.
  testing::TestCert self = testing::MakeCert({.altNames = "DNS:example.test"});
  struct Case {
    const char* name;
    // Points at certificates held by the test body or the fixture, which both outlive the table.
    const testing::TestCert* leaf;
    std::string server_name;
    std::string error;
  };
  const Case cases[] = {
      {"expired", &expired, "example.test", "x509: certificate has expired"},
      {"self-signed", &self, "example.test", "x509: self-signed certificate"},
      {"wrong name", &pki_.Leaf("P-256"), "other.test", "x509: certificate is not valid for other.test"},
  };
  for (const auto& c : cases) {
    // The two versions take separate paths in the client (Run13 and Run12), and both must give the
    // same refusal.
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
      auto [cert, key] = pki_.Files(*c.leaf, "bad");
      zelk::testing::OpensslServer server({"-naccept", "1", "-rev", version, "-cert", cert, "-key", key});
      ASSERT_GT(server.Port(), 0);
      auto cfg = pki_.Config(c.server_name);
      auto out = Exchange(server.Port(), cfg, std::move(*StandardClientHello(*cfg)));
      ASSERT_FALSE(out.result) << c.name;
      // The whole message is compared, so a prefix added on the way up from the verifier would
      // fail here.
      EXPECT_EQ(out.result.error().Message(), c.error) << c.name << " " << version;
    }
  }
}

TEST_F(ClientPeerTest, NegotiatesALPNAndKeepsTheSealedSessionId) {
  zelk::testing::OpensslServer server(ServerArgs(pki_, "P-256", {"-tls1_3", "-alpn", "h2"}));
  ASSERT_GT(server.Port(), 0);
  auto cfg = pki_.Config();
  // The server only speaks h2, listed second here, so the result must come from the server's
  // answer and not from the client's first preference.
  cfg->NextProtos = {"http/1.1", "h2"};
  auto plan = StandardClientHello(*cfg);
  ASSERT_TRUE(plan);
  Bytes seen_hello;
  // The id is written before the message is copied, because the copy is later compared byte for
  // byte with the recorded hello. The hook captures seen_hello by reference, so that must outlive
  // the exchange.
  plan->seal_session_id = [&](std::span<uint8_t> message, std::span<uint8_t> sid) -> Result<void> {
    // The pattern repeats every 16 bytes: index 0 gives 0xe0, 1 gives 0xe1, 15 gives 0xef and 16
    // gives 0xe0 again. The hook below looks for the 0xe1 at index 1.
    for (size_t i = 0; i < sid.size(); i++) sid[i] = static_cast<uint8_t>(0xe0 + i % 16);
    seen_hello.assign(message.begin(), message.end());
    return {};
  };
  int hook_calls = 0;
  ClientHooks hooks;
  // Runs while the handshake is under way, and returning success lets it go on. Only EXPECT fits
  // in here, since a fatal ASSERT returns void.
  hooks.on_server_hello = [&](const ConnectionState& s) -> Result<void> {
    hook_calls++;
    EXPECT_EQ(s.client_hello, seen_hello);
    // The server echoes the session id as we sealed it.
    EXPECT_EQ(s.server_hello_msg.session_id[1], 0xe1);
    return {};
  };
  auto out = Exchange(server.Port(), cfg, std::move(*plan), std::move(hooks));
  ASSERT_TRUE(out.result) << out.result.error().Message();
  EXPECT_EQ(out.state.negotiated_protocol, "h2");
  EXPECT_EQ(hook_calls, 1);
  ASSERT_EQ(out.state.peer_certificates.size(), 1u);
  EXPECT_EQ(out.state.peer_certificates[0].size(), pki_.Leaf("P-256").DER().size());
}

TEST_F(ClientPeerTest, CallerChosenKeyShareIsTheOneUsed) {
  zelk::testing::OpensslServer server(ServerArgs(pki_, "P-256", {"-tls1_3"}));
  ASSERT_GT(server.Port(), 0);
  auto cfg = pki_.Config();
  auto plan = StandardClientHello(*cfg);
  // An X25519 private key is 32 bytes, and a fixed value makes the public key the same on each
  // run.
  Bytes priv(32, 0x42);
  auto share = EcdheShare::New(kGroupX25519, priv);
  ASSERT_TRUE(share);
  Bytes pub((*share)->Public().begin(), (*share)->Public().end());
  // The public key in the extension and the private half in plan->shares must be replaced
  // together, or the two sides would derive different secrets.
  FindExtension(plan->hello.extensions, kExtKeyShare)->data = EncodeClientKeyShares({{kGroupX25519, pub}});
  plan->shares.clear();
  plan->shares.push_back(std::move(*share));
  auto out = Exchange(server.Port(), cfg, std::move(*plan));
  ASSERT_TRUE(out.result) << out.result.error().Message();
  // Finding the public key in the recorded hello shows it was sent; the completed exchange shows
  // that its private half was used.
  EXPECT_NE(std::search(out.state.client_hello.begin(), out.state.client_hello.end(), pub.begin(), pub.end()),
            out.state.client_hello.end());
}

TEST_F(ClientPeerTest, ClientCertificateWhenAsked) {
  auto ca_file = (pki_.Dir() / "ca.pem").string();
  for (bool with_cert : {true, false}) {
    // Capital -Verify makes the client certificate mandatory, while the lowercase option would
    // only ask for one. The CA file lets the server check the client's leaf, signed by the same
    // CA.
    zelk::testing::OpensslServer server(ServerArgs(pki_, "P-256", {"-tls1_3", "-Verify", "1", "-CAfile", ca_file}));
    ASSERT_GT(server.Port(), 0);
    auto cfg = pki_.Config();
    auto mine = pki_.Certificate(pki_.Leaf("RSA"));
    // The callback holds its own copy of the certificate; left unset, the client has none to
    // present.
    if (with_cert) cfg->GetClientCertificate = [mine] { return mine; };
    auto out = Exchange(server.Port(), cfg, std::move(*StandardClientHello(*cfg)));
    // Without a certificate the server refuses once it has the client's flight.
    EXPECT_EQ(out.result.has_value(), with_cert) << (out.result ? "" : out.result.error().Message());
    // The "remote error" text marks an alert received from the server, not a refusal by the client
    // itself.
    if (!with_cert) EXPECT_EQ(out.result.error().Message(), "remote error: tls: certificate_required");
  }
}

}  // namespace
}  // namespace zelk::tls
