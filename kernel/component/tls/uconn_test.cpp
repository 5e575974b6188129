// Fingerprinted hellos against a real peer: every profile's ClientHello is accepted by
// `openssl s_server`, and the handshake and connection state work through the engine.
#include "kernel/component/tls/uconn.h"

#include <set>

#include <gtest/gtest.h>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"

namespace zelk::tlsclient {
namespace {

using zelk::testing::RunTask;

// `state` stays default-built on the paths that fail before the handshake is done; a wrong answer
// still carries the negotiated state.
struct UconnOutcome {
  Result<void> result;
  ConnectionState state;
};

// Dials, lets `edit` change the built hello, shakes hands and exchanges one line with
// s_server -rev.
template <class Edit>
UconnOutcome Exchange(int port, std::shared_ptr<const ca::TLSConfig> cfg, Profile profile, Edit edit) {
  // The captures are references to Exchange's parameters, which stay alive because RunTask hands
  // the outcome back before Exchange returns.
  return RunTask([&]() -> netio::Task<UconnOutcome> {
    auto ip = netio::ParseIP("127.0.0.1");
    auto raw = co_await netio::DialTCP(netio::Addr::FromIP("tcp", *ip, static_cast<uint16_t>(port)));
    if (!raw) co_return UconnOutcome{Fail(raw.error()), {}};
    (void)(*raw)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto u = UClient(*raw, cfg, profile);
    if (auto r = edit(*u); !r) co_return UconnOutcome{Fail(r.error()), {}};
    auto conn = co_await u->Handshake(Context::Background());
    if (!conn) co_return UconnOutcome{Fail(conn.error()), {}};
    netio::ConnPtr c = *conn;
    // s_server -rev works line by line, so the newline is what makes it answer.
    std::string line = "hello fingerprint\n";
    auto w = co_await c->Write(std::as_bytes(std::span(line)));
    if (!w) co_return UconnOutcome{Fail(w.error()), {}};
    std::string got;
    std::byte buf[64];
    // A read may deliver only part of the line, so pieces are collected until the newline; a read
    // error ends the exchange.
    while (got.find('\n') == std::string::npos) {
      auto n = co_await c->Read(buf);
      if (!n) co_return UconnOutcome{Fail(n.error()), {}};
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    // Taken while the connection is still open, before Close.
    ConnectionState state = GetTLSConnectionState(c);
    (void)c->Close();
    // The text comes back reversed with the newline still last.
    if (got != "tnirpregnif olleh\n") co_return UconnOutcome{Failf("unexpected answer {}", got), state};
    co_return UconnOutcome{Result<void>{}, state};
  });
}

// One TestPki supplies both the server's certificate files and the client's config, so the two
// sides of a test belong together.
class UConnPeerTest : public ::testing::Test {
 protected:
  // With `-naccept 1` the server ends after one connection, so each Exchange needs a server of its
  // own. `extra` goes last.
  std::vector<std::string> Args(std::vector<std::string> extra) {
    auto [cert, key] = pki_.Files(pki_.Leaf("P-256"), "P-256");
    std::vector<std::string> args = {"-naccept", "1", "-rev", "-cert", cert, "-key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  tls::testing::TestPki pki_;
};

TEST_F(UConnPeerTest, EveryProfileHandshakesWithOpenssl) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [name, profile] : FingerprintTable()) {
    // Names that share both client and version are tried once, under the first name the table
    // gives.
    if (!seen.insert({profile.Client, profile.Version}).second) continue;
    zelk::testing::OpensslServer server(Args({"-alpn", "h2,http/1.1"}));
    ASSERT_GT(server.Port(), 0);
    auto out = Exchange(server.Port(), UConfig(*pki_.Config()), profile, [](UConn&) { return Result<void>{}; });
    ASSERT_TRUE(out.result) << name << ": " << out.result.error().Message();
    EXPECT_TRUE(out.state.HandshakeComplete) << name;
    EXPECT_EQ(out.state.ServerName, "example.test") << name;
    EXPECT_EQ(out.state.PeerCertificates.size(), 1u) << name;
    // Only the 360 profile offers no TLS 1.3.
    EXPECT_EQ(out.state.Version, name == "360" ? tls::kVersionTLS12 : tls::kVersionTLS13) << name;
  }
}

TEST_F(UConnPeerTest, WebsocketStateNegotiatesHTTP11) {
  // The server lists h2 first and s_server goes by its own order, so http/1.1 can win only when
  // the edited hello does not offer h2.
  zelk::testing::OpensslServer server(Args({"-alpn", "h2,http/1.1", "-tls1_3"}));
  ASSERT_GT(server.Port(), 0);
  auto out = Exchange(server.Port(), UConfig(*pki_.Config()), GetFingerprint("chrome").first,
                      [](UConn& u) { return BuildWebsocketHandshakeState(u); });
  ASSERT_TRUE(out.result) << out.result.error().Message();
  EXPECT_EQ(out.state.NegotiatedProtocol, "http/1.1");
  // Checks only that the exporter is set; it is not called here.
  ASSERT_TRUE(out.state.ExportKeyingMaterial);
}

TEST_F(UConnPeerTest, ConvertedConfigKeepsItsVerificationStep) {
  auto cfg = pki_.Config();
  int calls = 0;
  // Fails on purpose: the message must come back as the handshake's error, which shows that the
  // callback ran and that its verdict counts.
  cfg->VerifyConnection = [&](ca::PeerChain, std::string_view name) -> Result<> {
    ++calls;
    EXPECT_EQ(name, "example.test");
    return Failf("pinned fingerprint mismatch");
  };
  // Converted after the callback is set, because the result is a separate object from `cfg`.
  auto u = UConfig(*cfg);
  EXPECT_NE(u.get(), cfg.get());
  zelk::testing::OpensslServer server(Args({}));
  ASSERT_GT(server.Port(), 0);
  auto out = Exchange(server.Port(), u, GetFingerprint("firefox").first, [](UConn&) { return Result<void>{}; });
  ASSERT_FALSE(out.result);
  EXPECT_NE(out.result.error().Message().find("pinned fingerprint mismatch"), std::string::npos)
      << out.result.error().Message();
  // Exactly one call: the step is neither skipped nor repeated within a handshake.
  EXPECT_EQ(calls, 1);
}

TEST(GetTLSConnectionState, NoConnectionOrAPlainOneGivesAnEmptyState) {
  EXPECT_FALSE(GetTLSConnectionState(nullptr).HandshakeComplete);
  EXPECT_EQ(GetTLSConnectionState(nullptr).Version, 0);
}

}  // namespace
}  // namespace zelk::tlsclient
