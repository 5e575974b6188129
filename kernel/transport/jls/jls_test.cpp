// The JLS client against our own server, the fallback to a real site (openssl s_server), the
// relay of probes and the rate limiter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/common/testing/tree_paths.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/engine/psk.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/component/tls/profile.h"
#include "kernel/transport/jls/client.h"
#include "kernel/transport/jls/rate_limit.h"
#include "kernel/transport/jls/server.h"

namespace zelk::jls {
namespace {

using zelk::testing::RunTask;

netio::Addr Loopback(uint16_t port) {
  return netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), port);
}

// Ignores the context and the network name, and expects an address with a port that parses without
// a name lookup.
DialContextFunc DirectDial() {
  return [](Context, std::string, std::string address) -> netio::Task<Result<netio::ConnPtr>> {
    auto addr = netio::ParseAddrPort("tcp", address);
    if (!addr) co_return Fail(Error("bad address"));
    co_return co_await netio::DialTCP(*addr);
  };
}

// A rate of 0 leaves the relay unlimited. Two users are configured so that tests can tell which of
// them was recognised.
std::shared_ptr<const ServerConfig> MakeServer(const std::string& dest, uint64_t rate = 0) {
  auto c = NewServerConfig("example.test", dest, {{"alice", "secret"}, {"bob", "hunter2"}}, rate, DirectDial(),
                           std::nullopt);
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

ClientConfig MakeClient(std::string user, std::string password, std::string fingerprint) {
  auto c = NewClientConfig("example.test", std::move(user), std::move(password), std::nullopt);
  EXPECT_TRUE(c);
  c->ClientFingerprint = std::move(fingerprint);
  return *c;
}

struct Outcome {
  // Both results start as errors, so a side that never got as far as its handshake shows up as
  // "not run" and not as a success.
  Result<netio::ConnPtr> client = Fail(Error("not run"));
  Result<netio::ConnPtr> server = Fail(Error("not run"));
  std::string echoed;
  std::pair<std::string, bool> user;
};

// One client handshake against Server over a TCP pair; on success a line goes both ways.
Outcome Handshake(ClientConfig client, std::shared_ptr<const ServerConfig> server) {
  return RunTask([&]() -> netio::Task<Outcome> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    Outcome out;
    auto serve = [&, b = b]() -> netio::Task<void> {
      out.server = co_await Server(Context::Background(), b, server);
      if (out.server) {
        // The server echoes a single read of at most 64 bytes, which is ample for the client's
        // four.
        std::array<std::byte, 64> buf{};
        auto n = co_await (*out.server)->Read(buf);
        if (n) (void)co_await (*out.server)->Write(std::span(buf).first(*n));
        out.user = UserFromConn(*out.server);
      }
    };
    auto dial = [&, a = a]() -> netio::Task<void> {
      out.client = co_await NewClient(Context::Background(), a, &client);
      // When the client fails, its end of the pair is closed. The server side may still be reading
      // from it, and the wait below needs both sides to finish.
      if (out.client) {
        const std::string hello = "ping";
        (void)co_await (*out.client)->Write(std::as_bytes(std::span(hello)));
        std::array<std::byte, 64> buf{};
        auto n = co_await (*out.client)->Read(buf);
        if (n) out.echoed.assign(reinterpret_cast<const char*>(buf.data()), *n);
      } else {
        (void)a->Close();
      }
    };
    using namespace boost::asio::experimental::awaitable_operators;
    // Runs both sides at once and waits for both; run one after the other, each would wait for a
    // peer that had not started.
    co_await (serve() && dial());
    // The connections must not outlive the test's io_context.
    for (auto* r : {&out.client, &out.server}) {
      // Only the pointer inside the result is cleared. The result still holds a value, so a test
      // can check for success but must not use the connection.
      if (*r && **r) {
        (void)(**r)->Close();
        **r = nullptr;
      }
    }
    co_return out;
  });
}

TEST(JLSProof, RoundTripAndTamper) {
  tls::ClientHello hello;
  hello.cipher_suites = {0x1301};
  auto message = tls::MarshalClientHello(hello).value();
  auto auth = AuthData(message, kClientHelloType).value();
  User alice{"alice", "secret"};
  // A fixed 16-byte seed, zero after the first three bytes, makes the random the same on every
  // run.
  std::array<uint8_t, 16> seed{1, 2, 3};
  auto random = BuildFakeRandom(alice, auth, seed).value();
  EXPECT_TRUE(CheckFakeRandom(alice, auth, random));
  // The password and the username are each changed alone, to show that the proof depends on both.
  EXPECT_FALSE(CheckFakeRandom(User{"alice", "other"}, auth, random));
  EXPECT_FALSE(CheckFakeRandom(User{"eve", "secret"}, auth, random));
  // Writes the proof into the hello after auth was computed from it. ProvingUser can still match,
  // because the authenticated data does not depend on what the random holds.
  std::copy(random.begin(), random.end(), message.begin() + kRandomOffset);
  std::vector<User> users = {{"bob", "x"}, alice};
  // Alice is second in the list, so the index is 1; bob's entry is tried without a match.
  EXPECT_EQ(ProvingUser(users, message), std::optional<size_t>(1));
  message.back() ^= 1;  // any other byte of the hello is covered too
  EXPECT_EQ(ProvingUser(users, message), std::nullopt);
  // A seed one byte short is refused, not padded.
  EXPECT_FALSE(BuildFakeRandom(alice, auth, std::span(seed).first(15)));
}

// The fuzz seeds were sealed by an independent AES-GCM (Python's) with the same construction;
// alice_psk's proof was made over its hello with a zero binder, which a real one then replaced.
TEST(JLSProof, SeedsSealedElsewhereProve) {
  const std::filesystem::path dir = ::zelk::testing::SourcePath("fuzz/corpus/jls_hello");
  std::vector<User> users = {{"alice", "secret"}, {"bob", "hunter2"}};
  struct Case {
    std::string file;
    // The index into users that the seed must prove, or nullopt when no user may match.
    std::optional<size_t> user;
  };
  for (const auto& c : std::vector<Case>{{"alice", 0}, {"alice_psk", 0}, {"bob_ext", 1}, {"stranger", std::nullopt}}) {
    std::ifstream in(dir / c.file, std::ios::binary);
    tls::Bytes message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing file reads as empty and would prove nobody, which for "stranger" would look like a
    // pass, so this is checked first.
    ASSERT_FALSE(message.empty()) << c.file;
    EXPECT_EQ(ProvingUser(users, message), c.user) << c.file;
  }
}

// A resumed hello: proven with its binder zero, it still proves once the binder is written,
// and stops proving when anything else changes.
TEST(JLSProof, AProofMadeBeforeTheBinderCoversTheRestOfTheHello) {
  const User alice{"alice", "secret"};
  tls::ClientHello hello;
  hello.cipher_suites = {0x1301};
  // A 20-byte identity, an age of 1234 and room for a 32-byte binder. The extension is the last
  // one, so the binder ends the message.
  hello.extensions.push_back({tls::kExtPreSharedKey, tls::EncodeOfferedPsk(tls::Bytes(20, 7), 1234, 32)});
  auto message = tls::MarshalClientHello(hello).value();
  // Writes the proof straight into the marshalled message while its binder is still zero.
  ASSERT_TRUE(ProveClientHelloMessage(alice, message));
  EXPECT_EQ(ProvingUser(std::span(&alice, 1), message), 0u);
  // The binder is filled in after the proof, as in a real resumption, where it is computed over a
  // hello whose random is already final.
  tls::WriteBinder(message, tls::Bytes(32, 0xAB));
  EXPECT_EQ(ProvingUser(std::span(&alice, 1), message), 0u);
  auto other = message;
  // Counted from the end: 32 bytes of binder, 1 for its length, 2 for the length of the binder
  // list and 4 for the age make 39, so the 40th byte is the last of the identity.
  other[message.size() - 40] ^= 1;  // inside the identity
  EXPECT_FALSE(ProvingUser(std::span(&alice, 1), other));
}

TEST(JLSProof, MalformedHellos) {
  tls::ClientHello hello;
  hello.cipher_suites = {0x1301};
  auto message = tls::MarshalClientHello(hello).value();
  EXPECT_TRUE(AuthData(message, kClientHelloType));
  struct Case {
    tls::Bytes bytes;
    uint8_t type;
  };
  tls::Bytes longer = message;
  // One byte more than the length in the message's header allows.
  longer.push_back(0);
  // The header takes 4 bytes, the version 2 and the random 32, which makes 38, so 37 bytes cut off
  // the end of the random. The second case is a well-formed message asked for under the wrong
  // type.
  std::vector<Case> cases = {{tls::Bytes(message.begin(), message.begin() + 37), kClientHelloType},
                             {message, kServerHelloType},
                             {longer, kClientHelloType}};
  for (const auto& c : cases) {
    auto r = AuthData(c.bytes, c.type);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "jls: invalid uTLS hello");
  }
}

TEST(JLSConfig, Checks) {
  // Each client case leaves one field empty, so the message shows which check fired.
  EXPECT_EQ(NewClientConfig("", "u", "p", {}).error().Message(), "jls: server name is required");
  EXPECT_EQ(NewClientConfig("s", "", "p", {}).error().Message(), "jls: username is required");
  EXPECT_EQ(NewClientConfig("s", "u", "", {}).error().Message(), "jls: password is required");
  auto dial = DirectDial();
  // The server cases also leave the server name empty, which is allowed, as the successful case
  // further down shows.
  EXPECT_EQ(NewServerConfig("", "", {{"u", "p"}}, 0, dial, {}).error().Message(), "jls: dest is required");
  EXPECT_EQ(NewServerConfig("", "site.test", {{"u", "p"}}, 0, dial, {}).error().Message(),
            "jls: invalid dest address: address site.test: missing port in address");
  EXPECT_EQ(NewServerConfig("", "site.test:443", {}, 0, dial, {}).error().Message(),
            "jls: at least one user is required");
  EXPECT_EQ(NewServerConfig("", "site.test:443", {{"u", ""}}, 0, dial, {}).error().Message(),
            "jls: password is required");
  EXPECT_EQ(NewServerConfig("", "site.test:443", {{"u", "p"}}, 0, {}, {}).error().Message(),
            "jls: dial context is required");
  auto ok = NewServerConfig("", "site.test:443", {{"u", "p"}}, 0, dial, {});
  ASSERT_TRUE(ok);
  // With no server name given, the host part of the destination is used, without its port.
  EXPECT_EQ((*ok)->TLSConfig.serverName, "site.test");
  EXPECT_EQ((*ok)->TLSConfig.tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  // The connection is null as well, so NewClient has to refuse the configuration before it touches
  // the connection.
  ClientConfig* none = nullptr;
  auto r = RunTask([&]() -> netio::Task<Result<netio::ConnPtr>> {
    co_return co_await NewClient(Context::Background(), nullptr, none);
  });
  EXPECT_EQ(r.error().Message(), "jls: nil client config");
}

TEST(JLS, ClientAuthenticatesWithOurServer) {
  // No site is started for this test, so a handshake that was wrongly relayed to the destination
  // could not pass for a success.
  auto server = MakeServer("127.0.0.1:1");
  for (std::string fingerprint : {"chrome", "firefox", ""}) {
    auto out = Handshake(MakeClient("bob", "hunter2", fingerprint), server);
    ASSERT_TRUE(out.client) << fingerprint << ": " << out.client.error().Message();
    ASSERT_TRUE(out.server) << out.server.error().Message();
    EXPECT_EQ(out.echoed, "ping");
    // Bob is the second configured user, so this also shows that the server does not simply report
    // the first one.
    EXPECT_EQ(out.user, (std::pair<std::string, bool>{"bob", true}));
  }
}

TEST(JLS, EmptyALPNDropsTheExtensions) {
  tlsclient::HelloState state;
  state.layout = tlsclient::LayoutOf(tlsclient::GetFingerprint("chrome").first);
  tlsclient::HelloParams params{.server_name = "example.test"};
  // Replaces the whole state, including the layout set above, with a freshly built hello.
  state = tlsclient::BuildHello(state.layout, params).value();
  auto has = [&](uint16_t type) { return tls::FindExtension(state.hello.extensions, type) != nullptr; };
  // The extension has to be there at the start, or its absence at the end would prove nothing.
  ASSERT_TRUE(has(tlsclient::ext::kALPN));
  ASSERT_TRUE(OverrideALPN(state, {"http/1.1"}));
  EXPECT_TRUE(has(tlsclient::ext::kALPN));
  // Without "h2" in the list the application-settings extensions go, although ALPN itself stays.
  EXPECT_FALSE(has(tlsclient::ext::kApplicationSettings) || has(tlsclient::ext::kApplicationSettingsNew));
  // Edits the hello that was already edited above, so this also covers a second call on the same
  // state.
  ASSERT_TRUE(OverrideALPN(state, {}));
  EXPECT_FALSE(has(tlsclient::ext::kALPN));
}

// The real site: openssl s_server with a certificate of the test CA, which the kernel trusts.
class JLSFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cert, key] = pki_.Files(pki_.Leaf("P-256"), "site");
    // With -www the openssl server answers a GET with a status page, and -tls1_3 limits it to the
    // one version the client accepts.
    site_ = std::make_unique<zelk::testing::OpensslServer>(
        std::vector<std::string>{"-cert", cert, "-key", key, "-www", "-tls1_3"});
    // Skips before the CA is added. TearDown still runs after a skip, and has nothing to undo
    // then.
    if (site_->Port() == 0) GTEST_SKIP() << "openssl s_server did not start";
    ASSERT_TRUE(ca::AddCertificate(pki_.CA().CertPEM()));
  }
  // The added CA is global to the process, so it is removed again to keep later tests from
  // trusting it.
  void TearDown() override { ca::ResetCertificate(); }
  std::string Dest() const { return "127.0.0.1:" + std::to_string(site_->Port()); }

  tls::testing::TestPki pki_;
  // Declared after pki_, so the openssl process goes before the object that wrote its certificate
  // files.
  std::unique_ptr<zelk::testing::OpensslServer> site_;
};

TEST_F(JLSFallback, WrongPasswordFallsThroughToTheRealSite) {
  // The server does not recognise the proof and relays the connection, so the client completes its
  // handshake with the site. The chain is valid, and that is why the client reports a failed
  // authentication and not a certificate error.
  auto out = Handshake(MakeClient("bob", "wrong", "chrome"), MakeServer(Dest()));
  ASSERT_FALSE(out.client);
  EXPECT_EQ(out.client.error().Message(), "tls: jls authentication failed");
  ASSERT_FALSE(out.server);
  EXPECT_EQ(out.server.error().Message(), "jls: connection relayed to fallback");
}

TEST_F(JLSFallback, ClientAtTheRealSiteFailsAfterTheVisit) {
  for (std::string fingerprint : {"chrome", ""}) {
    auto r = RunTask([&]() -> netio::Task<Result<netio::ConnPtr>> {
      // Dials the site directly, with none of our servers between, so nothing on the other end
      // knows the proof.
      auto conn = co_await netio::DialTCP(Loopback(static_cast<uint16_t>(site_->Port())));
      if (!conn) co_return Fail(conn.error());
      // Lives in this coroutine's frame, because NewClient takes a pointer and reads the
      // configuration until the handshake is over.
      auto client = MakeClient("bob", "hunter2", fingerprint);
      co_return co_await NewClient(Context::Background(), *conn, &client);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tls: jls authentication failed") << fingerprint;
  }
}

TEST_F(JLSFallback, UntrustedSiteFailsVerification) {
  // SetUp has just added the CA. Without it the chain check in the verifier fails, and with it the
  // handshake, so Finish passes that error on and no visit is paid.
  ca::ResetCertificate();  // the test CA is no longer trusted
  auto r = RunTask([&]() -> netio::Task<Result<netio::ConnPtr>> {
    auto conn = co_await netio::DialTCP(Loopback(static_cast<uint16_t>(site_->Port())));
    if (!conn) co_return Fail(conn.error());
    auto client = MakeClient("bob", "hunter2", "chrome");
    co_return co_await NewClient(Context::Background(), *conn, &client);
  });
  ASSERT_FALSE(r);
  // Only the marker of a certificate error is matched, which is enough to tell it from the failed
  // authentication.
  EXPECT_NE(r.error().Message().find("x509"), std::string::npos) << r.error().Message();
}

// A client that reached a genuine TLS server (our engine's, with a trusted certificate) pays
// one browser-like visit: a GET of the site with the fingerprint's client name and a padding
// cookie of 30 to 61 zeros.
TEST(JLS, FallbackVisitLooksLikeABrowser) {
  tls::testing::TestPki pki;
  ASSERT_TRUE(ca::AddCertificate(pki.CA().CertPEM()));
  auto site = std::make_shared<tls::ServerConfig>();
  site->certificate = pki.Certificate(pki.Leaf("P-256"));
  // Both sides offer only HTTP/1.1, which steers the client to the plain GET and away from the
  // detached HTTP/2 visit, so the request can be read here as text.
  site->alpn = {"http/1.1"};
  auto out = RunTask([&]() -> netio::Task<std::pair<std::string, std::string>> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    // The client's outcome first, then the request as the site received it.
    std::pair<std::string, std::string> got;
    auto serve = [&, b = b]() -> netio::Task<void> {
      auto conn = co_await tls::Server(b, site);
      if (!conn) co_return;
      std::array<std::byte, 2048> buf{};
      // The request may arrive in pieces, so this reads until the blank line that ends the headers
      // or until the connection fails. Closing afterwards ends the client's wait for an answer
      // before its deadline.
      while (got.second.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) break;
        got.second.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)(*conn)->Close();
    };
    auto dial = [&, a = a]() -> netio::Task<void> {
      auto config = NewClientConfig("example.test", "bob", "hunter2", std::vector<std::string>{"http/1.1"}).value();
      config.ClientFingerprint = "firefox";
      auto c = co_await NewClient(Context::Background(), a, &config);
      got.first = c ? "ok" : c.error().Message();
      if (c) (void)(*c)->Close();
    };
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (serve() && dial());
    (void)a->Close();
    (void)b->Close();
    co_return got;
  });
  // Done before the checks, because a failing ASSERT returns from the test and would leave the CA
  // trusted for the tests that follow.
  ca::ResetCertificate();
  EXPECT_EQ(out.first, "tls: jls authentication failed");
  const std::string& request = out.second;
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\nHost: example.test\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("User-Agent: " + tlsclient::GetFingerprint("firefox").first.Client + "\r\n"),
            std::string::npos);
  const auto at = request.find("Cookie: padding=");
  ASSERT_NE(at, std::string::npos) << request;
  // "Cookie: padding=" is 16 characters long, so the zeros start at at + 16 and run up to the
  // carriage return. The client sends 30 plus a random 0 to 31 of them.
  const auto zeros = request.find_first_not_of('0', at + 16) - (at + 16);
  EXPECT_GE(zeros, 30u);
  EXPECT_LE(zeros, 61u);
}

// A probe that is not TLS at all sees exactly the site's bytes, and the site its bytes.
TEST(JLS, ProbeIsRelayedByteForByte) {
  auto got = RunTask([&]() -> netio::Task<std::pair<std::string, std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto site = netio::ListenTCP(ex, Loopback(0)).value();
    std::string siteSaw;
    boost::asio::co_spawn(
        ex,
        [&, site]() -> netio::Task<void> {
          auto a = co_await site->Accept();
          if (!a) co_return;
          // The connection is served on the executor it was accepted with, and the outer coroutine
          // waits there until the exchange is over.
          co_await boost::asio::co_spawn(
              a->executor,
              [&, conn = a->conn]() -> netio::Task<void> {
                std::array<std::byte, 256> buf{};
                // The probe's request is 18 bytes: 14 for "GET / HTTP/1.0" and 4 for the two line
                // ends. Stopping at that count lets the site answer without waiting for the probe
                // to close.
                while (siteSaw.size() < 18) {
                  auto n = co_await conn->Read(buf);
                  if (!n) break;
                  siteSaw.append(reinterpret_cast<const char*>(buf.data()), *n);
                }
                const std::string reply = "HTTP/1.0 200 OK\r\n\r\nreal site";
                (void)co_await conn->Write(std::as_bytes(std::span(reply)));
                (void)conn->Close();
              },
              boost::asio::use_awaitable);
        },
        boost::asio::detached);
    // A rate that is not zero puts the limiter in the relay's path. Judging by the burst test
    // below, 8000000 allows 10000 bytes at a time, so these short messages are not held up.
    auto server = MakeServer(site->LocalAddr().String(), 8000000);
    auto [probe, accepted] = co_await zelk::testing::TcpPair();
    // Runs beside the probe and its result is ignored; the test judges the relay only by the bytes
    // that reach each end.
    boost::asio::co_spawn(
        ex,
        [server, accepted = accepted]() -> netio::Task<void> {
          (void)co_await Server(Context::Background(), accepted, server);
        },
        boost::asio::detached);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    (void)co_await probe->Write(std::as_bytes(std::span(request)));
    std::string seen;
    std::array<std::byte, 256> buf{};
    // Reads until the connection ends, so the test also needs the site's close to be passed on to
    // the probe.
    for (;;) {
      auto n = co_await probe->Read(buf);
      if (!n) break;
      seen.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (void)site->Close();
    co_return std::pair{seen, siteSaw};
  });
  EXPECT_EQ(got.first, "HTTP/1.0 200 OK\r\n\r\nreal site");
  EXPECT_EQ(got.second, "GET / HTTP/1.0\r\n\r\n");
}

TEST(JLSRateLimit, Burst) {
  struct Case {
    uint64_t rate;
    size_t burst;
  };
  // The rate is in bits per second and the burst is 10 ms of it in bytes: 8000 is 1000 bytes a
  // second, hence 10. A rate of 100000000 would give 125000 and is capped at 65536, and 400 would
  // give half a byte and is raised to 1.
  for (auto c : std::vector<Case>{{8000, 10}, {100000000, 65536}, {400, 1}}) EXPECT_EQ(BurstBytes(c.rate), c.burst);
  auto raw = std::shared_ptr<netio::Conn>();
  // A rate of 0 means no limit, so the connection comes back as it is, with no wrapper around it.
  EXPECT_EQ(NewRateLimitedConn(raw, 0), raw);
}

TEST(JLSRateLimit, WriteKeepsToTheRate) {
  auto elapsed = RunTask([&]() -> netio::Task<std::pair<Duration, size_t>> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto limited = NewRateLimitedConn(a, 8000);
    std::vector<std::byte> data(1000, std::byte{'x'});
    const auto start = Clock::now();
    // Returns only when the last chunk has been written, so the time measured covers all the
    // pauses. Nobody reads the other end; the 1000 bytes have to fit in the socket buffers.
    auto n = co_await limited->Write(data);
    const auto took = Clock::now() - start;
    (void)limited->Close();
    (void)b->Close();
    co_return std::pair{took, n ? *n : 0};
  });
  // The result is the whole length, not that of the last chunk.
  EXPECT_EQ(elapsed.second, 1000u);
  // 100 chunks of 10 bytes, 10 ms apart, the first at once: about 990 ms.
  EXPECT_GE(elapsed.first, std::chrono::milliseconds(980));
  // The upper bound is loose on purpose, as timers run late on a busy machine; the lower bound is
  // the one that shows the limit works.
  EXPECT_LT(elapsed.first, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace zelk::jls
