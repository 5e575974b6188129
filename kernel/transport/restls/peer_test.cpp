// Client and server against a genuine real site, `openssl s_server`, on loopback: the stream
// through a server that relays the handshake to the site, probes (`openssl s_client`, a wrong
// password) that only ever meet the site, the version hint, the certificate checks and the
// ClientHello a client sends.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/loop.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/engine/messages.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/component/tls/profile.h"
#include "kernel/transport/restls/keys.h"
#include "kernel/transport/restls/restls.h"
#include "kernel/transport/restls/server.h"

namespace zelk::restls {
namespace {

constexpr const char* kPassword = "restls-peer-password";

netio::Task<Result<netio::ConnPtr>> DialDirect(Context, std::string, std::string address) {
  auto to = netio::ParseAddrPort("tcp", address);
  if (!to) co_return Fail(Error("bad address"));
  co_return co_await netio::DialTCP(*to);
}

// Our server on its own I/O thread: every accepted connection is served; the inner stream of an
// authenticated client is echoed. Outcomes lists "ok" or the server's error per connection.
class Front {
 public:
  explicit Front(std::shared_ptr<const ServerConfig> config) {
    // The relay to the site splices socket to socket, and splice(2) into a socket the peer
    // has reset raises SIGPIPE, which it cannot be told not to: the process must ignore it.
    ::signal(SIGPIPE, SIG_IGN);
    // Runs to completion before the constructor goes on, so listener_ is set and Port() can be
    // asked as soon as a Front exists. Port 0 lets the system choose a free one, which keeps tests
    // from colliding.
    listener_ = loop_.Run([]() -> netio::Task<std::shared_ptr<netio::TcpListener>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto l = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
      co_return l ? *l : nullptr;
    }());
    // The accept task gets its own shared references to the listener and the state instead of a
    // pointer to this Front.
    boost::asio::co_spawn(loop_.Strand(), Accept(listener_, std::move(config), state_), boost::asio::detached);
  }
  ~Front() { (void)listener_->Close(); }

  uint16_t Port() const { return listener_->LocalAddr().port; }
  // The first n outcomes, waiting up to 10 s for them.
  std::vector<std::string> Outcomes(size_t n) {
    std::unique_lock lock(state_->mu);
    // The predicate covers outcomes added before the wait began. After a timeout the shorter list
    // is returned, so a test fails on its comparison instead of hanging; more than n entries come
    // back if more were recorded.
    state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->outcomes.size() >= n; });
    return state_->outcomes;
  }

 private:
  // Shared between the connection tasks, which add outcomes on the loop's side, and the test
  // thread that waits in Outcomes; mu guards the list.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> outcomes;
    void Add(std::string s) {
      std::lock_guard lock(mu);
      outcomes.push_back(std::move(s));
      cv.notify_all();
    }
  };

  // Records one outcome per connection, then echoes if the handshake gave an inner stream.
  static netio::Task<void> Serve(netio::ConnPtr conn, std::shared_ptr<const ServerConfig> config,
                                 std::shared_ptr<State> state) {
    auto inner = co_await Server(Context::Background(), conn, config);
    if (!inner) {
      state->Add(inner.error().Message());
      (void)conn->Close();
      co_return;
    }
    // Recorded before the first echo, so "ok" says that the client authenticated, not that its
    // data came back. Tests check the echo on the client side.
    state->Add("ok");
    std::vector<std::byte> buf(32768);
    for (;;) {
      // A failed read, the client's end of stream included, or a failed write ends the echo; the
      // close that follows is what the client then sees as the end.
      auto n = co_await (*inner)->Read(buf);
      if (!n || !co_await (*inner)->Write(std::span(buf).first(*n))) break;
    }
    (void)(*inner)->Close();
  }
  static netio::Task<void> Accept(std::shared_ptr<netio::TcpListener> l, std::shared_ptr<const ServerConfig> config,
                                  std::shared_ptr<State> state) {
    // Ends at the first accept error, which is how closing the listener in ~Front stops it. Each
    // connection gets its own task, so a long echo or relay does not hold up the next accept.
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      boost::asio::co_spawn(a->executor, Serve(a->conn, config, state), boost::asio::detached);
    }
  }

  // Declared first and so destroyed last, after this object has dropped its references to the
  // listener and the state.
  zelk::testing::Loop loop_;
  std::shared_ptr<netio::TcpListener> listener_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An openssl s_server process presenting a leaf of its own test PKI. The version flags narrow what
// it negotiates; with none it offers both TLS 1.2 and 1.3. The pki member is declared before
// server and so outlives it.
struct Site {
  tls::testing::TestPki pki;
  std::unique_ptr<zelk::testing::OpensslServer> server;
  explicit Site(std::vector<std::string> versionFlags) {
    auto [cert, key] = pki.Files(pki.Leaf("P-256"), "site");
    // With -rev the site answers text lines reversed, unlike Front, which echoes bytes as they
    // came.
    std::vector<std::string> args = {"-rev", "-cert", cert, "-key", key};
    args.insert(args.end(), versionFlags.begin(), versionFlags.end());
    server = std::make_unique<zelk::testing::OpensslServer>(args);
  }
  std::string Dest() const { return "127.0.0.1:" + std::to_string(server->Port()); }
};

std::shared_ptr<const ServerConfig> FrontConfig(const Site& site, std::string script = "") {
  return NewServerConfig(site.Dest(), kPassword, std::move(script), 0, 0, DialDirect).value();
}

ClientConfig ClientSettings(const Site& site, std::string hint, std::string password = kPassword) {
  auto c = NewRestlsConfig("example.test", std::move(password), std::move(hint), "", "chrome").value();
  // The site's leaf chains to a test root, so the client must be given these roots for the
  // ordinary certificate check to pass.
  c.RootCAs = site.pki.Roots();
  return c;
}

// Dials the front, runs the client handshake and, on success, sends `payload` and reads as
// much back; the first error's text, or the echo.
std::string Exchange(uint16_t port, ClientConfig config, std::string payload) {
  // Errors and echoes come back through the same string, so a test compares it with either the
  // payload or an exact error text. Each call dials a new connection and therefore adds one
  // outcome to the front.
  return zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto raw = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)));
    if (!raw) co_return raw.error().Message();
    auto conn = co_await NewRestls(Context::Background(), *raw, config);
    if (!conn) {
      (void)(*raw)->Close();
      co_return conn.error().Message();
    }
    (void)(*conn)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    using namespace boost::asio::experimental::awaitable_operators;
    // The connection and the length are parameters, not captures, so they live in the coroutine's
    // own frame while it is suspended.
    auto reader = [](netio::ConnPtr c, size_t n) -> netio::Task<std::string> {
      std::string got;
      std::vector<std::byte> buf(20000);
      while (got.size() < n) {
        auto r = co_await c->Read(buf);
        // An early end or a timeout returns the error text and drops what was read so far, so a
        // cut-off echo cannot look like a good one.
        if (!r) co_return r.error().Message();
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      co_return got;
    };
    // Writing and reading must run together: the front echoes while it reads, and with a large
    // payload both directions could fill their buffers and stall if the client wrote everything
    // first.
    auto [wrote, echoed] =
        co_await ((*conn)->Write(std::as_bytes(std::span(payload))) && reader(*conn, payload.size()));
    (void)(*conn)->Close();
    if (!wrote) co_return wrote.error().Message();
    co_return echoed;
  });
}

// The server's outcome for a connection that stayed with the site. A client with the right
// password gets it too when it gives up after the site's handshake.
constexpr const char* kRelayed = "restls: connection relayed to fallback";

// The first n outcomes of the front, in order of their text.
std::vector<std::string> SortedOutcomes(Front& front, size_t n) {
  // Connections are served by separate tasks and may finish in another order than they were
  // dialed. Sorting makes the comparison stable, with "ok" ahead of the texts that start with
  // "restls".
  auto outcomes = front.Outcomes(n);
  std::sort(outcomes.begin(), outcomes.end());
  return outcomes;
}

// The parameter is the client's version hint, "tls12" or "tls13"; each test starts a site limited
// to that same version. A skip in SetUp also keeps the test body from running.
class RestlsPeer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  }
};

TEST_P(RestlsPeer, StreamThroughAServerInFrontOfTheSite) {
  const std::string hint = GetParam();
  Site site({hint == "tls13" ? "-tls1_3" : "-tls1_2"});
  ASSERT_NE(site.server->Port(), 0);
  // This front runs with a non-empty script, and the stream must still come back byte for byte.
  Front front(FrontConfig(site, "100~50,700*3"));
  std::string payload;
  // Running numbers make a lost, repeated or swapped piece show up as a mismatch. At over 700000
  // bytes and 32768 per read, the front needs at least 22 reads to echo it.
  for (int i = 0; payload.size() < 700000; ++i) payload += std::to_string(i) + ",";
  EXPECT_EQ(Exchange(front.Port(), ClientSettings(site, hint), payload), payload);
  EXPECT_EQ(Exchange(front.Port(), ClientSettings(site, hint), "x"), "x");
  EXPECT_EQ(front.Outcomes(2), (std::vector<std::string>{"ok", "ok"}));
}

// The client half-closes after its request: the server reads the end after the data and still
// answers, and the client then reads the answer and the server's end.
TEST_P(RestlsPeer, HalfCloseReachesTheServer) {
  Site site({GetParam() == "tls13" ? "-tls1_3" : "-tls1_2"});
  ASSERT_NE(site.server->Port(), 0);
  Front front(FrontConfig(site));
  auto got = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto raw = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(front.Port())));
    if (!raw) co_return raw.error().Message();
    auto conn = co_await NewRestls(Context::Background(), *raw, ClientSettings(site, GetParam()));
    if (!conn) co_return conn.error().Message();
    (void)(*conn)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    const std::string request = "request, then the end";
    if (auto w = co_await (*conn)->Write(std::as_bytes(std::span(request))); !w) co_return w.error().Message();
    if (!(*conn)->SupportsCloseWrite()) co_return std::string("no half-close");
    // Ends only the client's sending side. The front's next read after the request then fails, its
    // echo loop breaks and it closes, while the client can still read.
    if (auto c = (*conn)->CloseWrite(); !c) co_return c.error().Message();
    std::string answer;
    std::vector<std::byte> buf(1024);
    // The only way out is a failed read, so the result holds the whole answer followed by the
    // reason it ended; the 10 s deadline bounds the wait.
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) {
        (void)(*conn)->Close();
        co_return answer + " | " + n.error().Message();
      }
      answer.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  });
  EXPECT_EQ(got, "request, then the end | EOF");
  EXPECT_EQ(front.Outcomes(1), std::vector<std::string>{"ok"});
}

TEST_P(RestlsPeer, AWrongPasswordOnlyMeetsTheSite) {
  Site site({GetParam() == "tls13" ? "-tls1_3" : "-tls1_2"});
  ASSERT_NE(site.server->Port(), 0);
  Front front(FrontConfig(site));
  auto got = Exchange(front.Port(), ClientSettings(site, GetParam(), "not-the-password"), "hello");
  // Only the start of the text is compared, since the part after the colon gives the underlying
  // cause.
  EXPECT_EQ(got.rfind("restls: server did not authenticate: ", 0), 0u) << got;
  EXPECT_EQ(front.Outcomes(1), std::vector<std::string>{"restls: connection relayed to fallback"});
}

INSTANTIATE_TEST_SUITE_P(Versions, RestlsPeer, ::testing::Values("tls12", "tls13"));

TEST(RestlsProbe, OpensslClientSeesTheSitesCertificate) {
  if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  Site site({});
  ASSERT_NE(site.server->Port(), 0);
  Front front(FrontConfig(site));
  // Empty standard input makes s_client quit after the handshake instead of waiting for text, and
  // its error output is merged in for the failure message.
  const std::string out =
      zelk::testing::CommandOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(front.Port()) +
                                   " -servername example.test </dev/null 2>&1");
  // s_client prints the certificate it was served, so finding the leaf's PEM shows that a plain
  // TLS client completes its handshake with the site through the front.
  EXPECT_NE(out.find(site.pki.Leaf("P-256").CertPEM()), std::string::npos) << out;
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
  EXPECT_EQ(front.Outcomes(1), std::vector<std::string>{"restls: connection relayed to fallback"});
}

TEST(RestlsVersionHint, TheSiteMustNegotiateTheHintedVersion) {
  if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  Site site({});  // offers TLS 1.2 and 1.3
  ASSERT_NE(site.server->Port(), 0);
  Front front(FrontConfig(site));
  // Nothing holds the client to TLS 1.2 here, so the two settle on 1.3 and the hint is wrong.
  EXPECT_EQ(Exchange(front.Port(), ClientSettings(site, "tls12"), "x"),
            "restls: the site negotiated TLS 1.3, not the hinted TLS 1.2");
  auto forced = ClientSettings(site, "tls12");
  forced.ForceTLS12 = true;
  EXPECT_EQ(Exchange(front.Port(), forced, "through TLS 1.2"), "through TLS 1.2");
  // ForceTLS12 is still set, so the mismatch now runs the other way: the site negotiates 1.2
  // against a hint of 1.3.
  forced.VersionHint = "tls13";
  EXPECT_EQ(Exchange(front.Port(), forced, "x"), "restls: the site negotiated TLS 1.2, not the hinted TLS 1.3");
  // A client that gives up after the site's handshake leaves the server a finished relay.
  EXPECT_EQ(SortedOutcomes(front, 3), (std::vector<std::string>{"ok", kRelayed, kRelayed}));
}

TEST(RestlsCertificates, ChainPinAndNameChecksOfTheSite) {
  if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  Site site({"-tls1_3"});
  ASSERT_NE(site.server->Port(), 0);
  Front front(FrontConfig(site));
  const auto& leaf = site.pki.Leaf("P-256");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the DER buffer itself, and the caller has to release
  // it with OPENSSL_free once the fingerprint is taken.
  int n = i2d_X509(leaf.cert.get(), &der);
  const std::string leafPin = ca::CalculateFingerprint(std::string(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);

  auto c = ClientSettings(site, "tls13");
  c.ServerName = "front.test";  // not a name of the leaf
  // Any failure will do here: the test asks only that no echo comes back, not for a certain error
  // text.
  EXPECT_NE(Exchange(front.Port(), c, "x"), "x");
  // ServerName still does not match the leaf, so the success that follows shows that a matching
  // pin is accepted in place of the name check.
  ASSERT_TRUE(SetFingerprint(c, leafPin, ""));
  EXPECT_EQ(Exchange(front.Port(), c, "pinned"), "pinned");
  // Well-formed enough for SetFingerprint to accept, yet different from the leaf's, so the failure
  // comes from the comparison during the handshake.
  ASSERT_TRUE(SetFingerprint(c, std::string(64, 'a'), ""));
  EXPECT_EQ(Exchange(front.Port(), c, "x"), "certificate fingerprints do not match");

  auto named = ClientSettings(site, "tls13");
  named.ServerName = "front.test";
  // The certificate is now checked against example.test while ServerName stays front.test, so the
  // exchange works; other.test below is not a name of the leaf and fails.
  SetNameCertVerify(named, "example.test");
  EXPECT_EQ(Exchange(front.Port(), named, "named"), "named");
  SetNameCertVerify(named, "other.test");
  EXPECT_NE(Exchange(front.Port(), named, "x"), "x");
  // Clients that refuse the certificate mid-handshake leave the server a finished relay.
  EXPECT_EQ(SortedOutcomes(front, 5), (std::vector<std::string>{"ok", "ok", kRelayed, kRelayed, kRelayed}));
}

// GREASE values repeat one byte that ends in a: 0x1a1a passes both tests, while 0x1a2a passes the
// mask but fails because 0x1a and 0x2a differ.
bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// GREASE entries can differ from one hello to the next, so they must go before two cipher suite
// lists are compared; the order of the rest is kept.
std::vector<uint16_t> WithoutGrease(std::vector<uint16_t> v) {
  std::erase_if(v, IsGrease);
  return v;
}

// The ClientHello a client sends for the fingerprint setting, read by a peer that then closes.
tls::ClientHello SentHello(std::string clientFingerprint, bool* proven) {
  // No server answers: the peer reads one record and closes, so the client's handshake fails and
  // its result is discarded.
  return zelk::testing::RunTask([&]() -> netio::Task<tls::ClientHello> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto config = NewRestlsConfig("example.test", kPassword, "tls13", "", clientFingerprint).value();
    auto peer = [](netio::ConnPtr c, bool* proven) -> netio::Task<tls::ClientHello> {
      auto record = co_await shadowtls::readFrame(c);
      (void)c->Close();
      // On a failed read *proven keeps the caller's value, which is why callers start it at false.
      if (!record) co_return tls::ClientHello{};
      // Skips the 5-byte record header. The proof check needs the handshake message with its
      // 4-byte header, as its offsets count from there, while the parser below takes only the
      // body. This expects the whole hello in one record.
      auto message = std::span<const uint8_t>(*record).subspan(5);
      *proven = ClientHelloProven(message, kPassword);
      auto hello = tls::ParseClientHello(message.subspan(4));
      co_return hello ? *hello : tls::ClientHello{};
    };
    auto client = [](netio::ConnPtr c, ClientConfig config) -> netio::Task<void> {
      (void)co_await NewRestls(Context::Background(), c, config);
    };
    using namespace boost::asio::experimental::awaitable_operators;
    // The client's task gives no value, so the pair's result is the hello alone.
    co_return co_await (peer(b, proven) && client(a, config));
  });
}

TEST(RestlsFingerprint, WithoutAKnownFingerprintTheHelloIsChrome106) {
  const auto chrome = tlsclient::LayoutOf(tlsclient::Profile{kDefaultClient, kDefaultVersion, {}, {}});
  const auto firefox = tlsclient::LayoutOf(tlsclient::GetFingerprint("firefox").first);
  ASSERT_TRUE(chrome && firefox);
  // An empty name, "none" and an unknown name must all fall back to the default profile, and the
  // proof must still be in the hello.
  for (const std::string name : {"", "none", "no-such-browser"}) {
    bool proven = false;
    auto hello = SentHello(name, &proven);
    EXPECT_EQ(WithoutGrease(hello.cipher_suites), WithoutGrease(chrome->cipher_suites)) << name;
    EXPECT_EQ(hello.session_id.size(), 32u);
    EXPECT_TRUE(proven) << name;
  }
  bool proven = false;
  // A known name must change the cipher suites sent, and sealing has to work on that layout as
  // well.
  auto hello = SentHello("firefox", &proven);
  EXPECT_EQ(WithoutGrease(hello.cipher_suites), WithoutGrease(firefox->cipher_suites));
  EXPECT_TRUE(proven);
}

}  // namespace
}  // namespace zelk::restls
