// Our client against our server, whose handshake server is a real TLS server (openssl
// s_server): every version, wrong passwords, probes that are no ShadowTLS client at all, and
// hostile first records.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/wrapped.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/shadowtls/client.h"
#include "kernel/transport/shadowtls/server.h"

namespace zelk::shadowtls {
namespace {

constexpr const char* kPeerPassword = "peer-password";

// Serves as the server's dial function too, hence the unused context and network name. The address
// must be a literal IP and port.
netio::Task<Result<netio::ConnPtr>> DialLoopback(Context, std::string, std::string address) {
  auto addr = netio::ParseAddrPort("tcp", address);
  if (!addr) co_return Failf("bad address {}", address);
  co_return co_await netio::DialTCP(*addr);
}

// The defaults describe a version 3 client with the right password against a TLS 1.3 site, so a
// test names only what differs. Designated initializers must keep the order of the fields. If raw
// is set, plainTLS is ignored.
struct Session {
  int version = 3;
  std::string tlsVersion = "-tls1_3";  // of the handshake server; empty: any
  std::string clientPassword = kPeerPassword;
  std::string clientFingerprint;
  bool clientStrict = false;
  bool serverStrict = false;
  // Instead of a ShadowTLS client: these bytes, then the end of the stream.
  std::optional<std::string> raw;
  // Instead of a ShadowTLS client: a plain TLS client that sends one line.
  bool plainTLS = false;
  // The client reads until the handshake server's records that follow the handshake (TLS 1.3
  // session tickets) have come in before its first write, so they are relayed in front of
  // its proof.
  bool writeAfterTickets = false;
};

// Counts the bytes read through it.
class CountingConn final : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    // A failed read, such as a timeout, leaves the count as it is.
    auto n = co_await conn_->Read(p);
    if (n) read += *n;
    co_return n;
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  size_t read = 0;
};

// Reads with short deadlines until bytes came in after the handshake and then the stream
// stayed quiet for a while; nothing of them may reach the reader.
netio::Task<Result<void>> AwaitLateRecords(netio::Conn& conn, const CountingConn& raw) {
  // Taken after the handshake, so only records that arrive later can raise the count above it.
  size_t before = raw.read;
  auto limit = Clock::now() + std::chrono::seconds(5);
  std::array<std::byte, 64> buf;
  // Each round waits up to 100 ms. With before = 3000, a round that brings the count to 3500 only
  // updates seen; the next round, still at 3500, counts as quiet and ends the loop.
  for (size_t seen = before; Clock::now() < limit;) {
    (void)conn.SetReadDeadline(Clock::now() + std::chrono::milliseconds(100));
    auto n = co_await conn.Read(buf);
    if (n) co_return Fail(Error("data before the first write"));
    // A timeout is the expected outcome of each round; any other error means that the stream broke
    // on the late records.
    if (!n.error().IsTimeout()) co_return Fail(n.error());
    if (raw.read > before && raw.read == seen) break;
    seen = raw.read;
  }
  (void)conn.SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  // The loop can also end at the five-second limit with nothing received, and then the case would
  // not have tested late records at all.
  if (raw.read == before) co_return Fail(Error("no records after the handshake"));
  co_return Result<void>{};
}

struct Outcome {
  Result<void> client;  // the handshake and a 50,000-byte echo through it
  std::string plainReply;
  Result<void> server;  // what Server returned (the inner stream is then echoed)
  std::string user;
};

// Runs the server on an accepted connection and echoes the inner stream it returns.
// `done` ends with the task, which tells the test that the server side is over.
netio::Task<void> Serve(netio::ConnPtr conn, std::shared_ptr<const ServerConfig> config, Outcome* out,
                        [[maybe_unused]] CancelFunc done) {
  auto inner = co_await Server(Context::Background(), conn, std::move(config));
  if (!inner) {
    // The server's error is kept for the test, and the close lets the client side see an end
    // instead of waiting for its deadline.
    out->server = Fail(inner.error());
    (void)conn->Close();
    co_return;
  }
  // Stored before the echo starts, because the echo goes on for as long as the inner stream does.
  out->server = Result<void>{};
  out->user = UserFromConn(*inner).first;
  co_await zelk::testing::Echo(*inner);
}

class ShadowTLSPeer : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so Run can rely on the program being there.
  void SetUp() override {
    if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  }

  // Plays one session from start to end: it starts the site, a ShadowTLS server in front of it and
  // one client of the kind the session asks for, then returns what both sides reported.
  Outcome Run(const Session& s) {
    auto [cert, key] = pki_.Files(pki_.Leaf("P-256"), "leaf");
    // With -rev, s_server sends each line back reversed, which makes its answers easy to tell from
    // the echo of the ShadowTLS server.
    std::vector<std::string> args = {"-rev", "-cert", cert, "-key", key};
    if (!s.tlsVersion.empty()) args.push_back(s.tlsVersion);
    zelk::testing::OpensslServer site(args);
    EXPECT_NE(site.Port(), 0);
    // The server side starts as a failure, so a server that never ran cannot pass for a success.
    // The client side starts as ok and stays so for raw sessions, which have no client result.
    Outcome out{Result<void>{}, "", Fail(Error("server did not run")), ""};
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Port 0 lets the system choose a free port; the client reads it back from the listener
      // below.
      auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
      CO_ASSERT_TRUE(ln);
      // The matching user comes second, so the server has to look past a user whose password does
      // not fit.
      std::vector<User> users = {{"someone", "not this one"}, {"user", kPeerPassword}};
      HandshakeConfig handshake{"127.0.0.1:" + std::to_string(site.Port()), DialLoopback};
      auto config = NewServerConfig(s.version, kPeerPassword, users, handshake, {}, s.serverStrict, kWildcardSNIOff);
      CO_ASSERT_TRUE(config);
      auto [serverDone, signalDone] = WithCancel(Context::Background());
      // The lambda captures nothing and gets everything as parameters: those are kept in the
      // coroutine frame, while captures would vanish with the temporary lambda.
      boost::asio::co_spawn(
          ex,
          [](std::shared_ptr<netio::TcpListener> ln, std::shared_ptr<const ServerConfig> config, Outcome* out,
             CancelFunc done) -> netio::Task<void> {
            auto a = co_await ln->Accept();
            if (!a) co_return;
            // The accepted connection lives on its own strand, and so does its server.
            boost::asio::co_spawn(a->executor, Serve(a->conn, std::move(config), out, std::move(done)),
                                  boost::asio::detached);
          }(*ln, *config, &out, std::move(signalDone)),
          boost::asio::detached);
      auto raw = co_await netio::DialTCP((*ln)->LocalAddr());
      CO_ASSERT_TRUE(raw);
      (void)(*raw)->SetDeadline(Clock::now() + std::chrono::seconds(10));
      // The raw bytes are followed by a half-close, so the server meets the end of the stream
      // instead of waiting for the rest of a record.
      if (s.raw) {
        (void)co_await (*raw)->Write(std::as_bytes(std::span(*s.raw)));
        (void)(*raw)->CloseWrite();
      } else if (s.plainTLS) {
        out.client = co_await PlainLine(*raw, &out.plainReply);
      } else {
        out.client = co_await ThroughShadowTLS(s, *raw);
      }
      (void)(*raw)->Close();
      // The close above ends the stream that the server is echoing, so this wait can finish. It is
      // needed because the server task writes into out, a local of this function.
      co_await serverDone.Wait();
      (void)(*ln)->Close();
    });
    return out;
  }

  netio::Task<Result<void>> ThroughShadowTLS(Session s, netio::ConnPtr raw) {
    auto client = NewClient(s.version, s.clientPassword, s.clientStrict,
                            MakeTLSHandshake(pki_.Config("example.test"), s.version, s.clientFingerprint));
    if (!client) co_return Fail(client.error());
    // Sits directly on the TCP connection, below the ShadowTLS layers, so it also counts records
    // that those layers drop.
    auto counting = std::make_shared<CountingConn>(raw);
    auto conn = co_await client->DialContextConn(Context::Background(), counting);
    if (!conn) co_return Fail(conn.error());
    if (s.writeAfterTickets) {
      if (auto r = co_await AwaitLateRecords(**conn, *counting); !r) co_return Fail(r.error());
    }
    std::vector<std::byte> payload(50000);
    // The value is i * 7 modulo 256, so i = 40 gives 24; lost or reordered bytes make the
    // comparison below fail.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = std::byte(i * 7);
    if (auto w = co_await (*conn)->Write(payload); !w) co_return Fail(w.error());
    std::vector<std::byte> back(payload.size());
    if (auto r = co_await netio::ReadFull(**conn, back); !r) co_return Fail(r.error());
    if (back != payload) co_return Fail(Error("echo differs"));
    co_return Result<void>{};
  }

  // A browser-like visitor: it only ever meets the handshake server.
  netio::Task<Result<void>> PlainLine(netio::ConnPtr raw, std::string* reply) {
    auto config = pki_.Config("example.test");
    auto plan = tls::StandardClientHello(*config);
    if (!plan) co_return Fail(plan.error());
    auto tlsConn = co_await tls::Client(raw, config, std::move(*plan));
    if (!tlsConn) co_return Fail(tlsConn.error());
    // The newline matters: the site answers line by line, and the loop below reads until it finds
    // one.
    std::string line = "probe\n";
    if (auto w = co_await (*tlsConn)->Write(std::as_bytes(std::span(line))); !w) co_return Fail(w.error());
    std::vector<std::byte> buf(64);
    // The answer may come in several reads, so the pieces are collected until the line is
    // complete.
    while (reply->find('\n') == std::string::npos) {
      auto n = co_await (*tlsConn)->Read(buf);
      if (!n) co_return Fail(n.error());
      reply->append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return Result<void>{};
  }

  tls::testing::TestPki pki_;
};

// Folds success and failure into one string, so a failed expectation prints the actual error.
std::string Said(const Result<void>& r) { return r ? "ok" : r.error().Message(); }

// The server names a user only in version 3; versions 1 and 2 expect an empty name. The version 1
// case with a fingerprint leaves the site's TLS version open, so nothing but the client's hello
// holds the handshake to TLS 1.2.
TEST_F(ShadowTLSPeer, EveryVersionCarriesTheInnerStream) {
  struct Case {
    const char* name;
    Session session;
    std::string user;
  } cases[] = {
      {"v1", {.version = 1, .tlsVersion = "-tls1_2"}, ""},
      {"v1 with a fingerprint still sends a TLS 1.2 hello",
       {.version = 1, .tlsVersion = "", .clientFingerprint = "chrome"},
       ""},
      {"v2", {.version = 2, .tlsVersion = "-tls1_2"}, ""},
      {"v2 chrome", {.version = 2, .tlsVersion = "-tls1_2", .clientFingerprint = "chrome"}, ""},
      {"v2 tls1.3", {.version = 2}, ""},
      {"v2 tls1.3 chrome", {.version = 2, .clientFingerprint = "chrome"}, ""},
      {"v2 tls1.3, first write after the tickets", {.version = 2, .writeAfterTickets = true}, ""},
      {"v3 tls1.3, first write after the tickets", {.version = 3, .writeAfterTickets = true}, "user"},
      {"v3 tls1.3", {.version = 3}, "user"},
      {"v3 tls1.3 firefox", {.version = 3, .clientFingerprint = "firefox"}, "user"},
      {"v3 tls1.2", {.version = 3, .tlsVersion = "-tls1_2"}, "user"},
  };
  for (const auto& c : cases) {
    auto out = Run(c.session);
    EXPECT_EQ(Said(out.client), "ok") << c.name;
    EXPECT_EQ(Said(out.server), "ok") << c.name;
    EXPECT_EQ(out.user, c.user) << c.name;
  }
}

// In version 3 both sides notice: the server passes the connection on to the site, and the client
// fails on a tag mismatch, not with the "traffic hijacked" error that follows a completed
// handshake.
TEST_F(ShadowTLSPeer, WrongPasswordsMeetOnlyTheHandshakeServer) {
  auto v3 = Run({.version = 3, .clientPassword = "wrong"});
  EXPECT_EQ(Said(v3.client), "shadow-tls v3: HMAC mismatch, possible data corruption");
  EXPECT_EQ(Said(v3.server), "shadow-tls: connection relayed to fallback");

  // Version 2 cannot tell: its data goes to the handshake server, which refuses it.
  auto v2 = Run({.version = 2, .tlsVersion = "-tls1_2", .clientPassword = "wrong"});
  // Only the failure is asserted here, with no fixed text for either side.
  EXPECT_NE(Said(v2.client), "ok");
  EXPECT_NE(Said(v2.server), "ok");
}

// The reversed line proves that the visitor reached the site, since the ShadowTLS server's own
// echo would return "probe" unchanged. Version 1 is left out of the loop.
TEST_F(ShadowTLSPeer, AVisitorWithoutShadowTLSSeesTheRealSite) {
  for (int version : {2, 3}) {
    auto out = Run({.version = version, .plainTLS = true});
    EXPECT_EQ(Said(out.client), "ok") << version;
    EXPECT_EQ(out.plainReply, "eborp\n") << version;  // s_server -rev answers
  }
}

// Each side is made strict in turn, with the right password, against a TLS 1.2 site. A strict
// client reports the missing TLS 1.3 itself, while a strict server relays to the site and leaves
// the client with an error that is not pinned down.
TEST_F(ShadowTLSPeer, StrictModeWantsTLS13) {
  auto client = Run({.version = 3, .tlsVersion = "-tls1_2", .clientStrict = true});
  EXPECT_EQ(Said(client.client), "shadow-tls: TLS 1.3 is not supported");
  auto server = Run({.version = 3, .tlsVersion = "-tls1_2", .serverStrict = true});
  EXPECT_NE(Said(server.client), "ok");
  EXPECT_EQ(Said(server.server), "shadow-tls: connection relayed to fallback");
}

TEST_F(ShadowTLSPeer, HostileFirstRecords) {
  // A complete application data record: type 0x17, version 0x0303, length 2 and the body "hi". The
  // explicit size of 7 is required because the literal contains a zero byte, where a plain C
  // string would end.
  std::string appData("\x17\x03\x03\x00\x02hi", 7);
  // The version 2 hello announces 0x0200 = 512 bytes and delivers one; the version 3 one stops
  // inside the 5-byte record header. The type 23 in the last message is 0x17 in decimal.
  struct Case {
    const char* name;
    Session session;
    std::string server;
  } cases[] = {
      {"truncated hello v2",
       {.version = 2, .raw = std::string("\x16\x03\x01\x02\x00\x01", 6)},
       "shadow-tls: read client handshake: unexpected EOF"},
      {"truncated hello v3",
       {.version = 3, .raw = std::string("\x16\x03", 2)},
       "shadow-tls: read client handshake: unexpected EOF"},
      {"data first v3",
       {.version = 3, .raw = appData},
       "shadow-tls: extract server name: shadow-tls: invalid ClientHello"},
      {"data first v1",
       {.version = 1, .tlsVersion = "-tls1_2", .raw = appData},
       "shadow-tls: relay handshake: shadow-tls: unexpected TLS record type: 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(Said(Run(c.session).server), c.server) << c.name;
}

// The client has the right password, but no ShadowTLS server stands in between. The site's records
// carry no tags, so the client must refuse the connection even though the site itself is a genuine
// TLS 1.3 server.
TEST_F(ShadowTLSPeer, Version3AgainstTheHandshakeServerItself) {
  auto [cert, key] = pki_.Files(pki_.Leaf("P-256"), "direct");
  zelk::testing::OpensslServer site({"-rev", "-cert", cert, "-key", key, "-tls1_3"});
  ASSERT_NE(site.Port(), 0);
  auto result = zelk::testing::RunTask([&]() -> netio::Task<Result<void>> {
    auto raw = co_await DialLoopback({}, "tcp", "127.0.0.1:" + std::to_string(site.Port()));
    if (!raw) co_return Fail(raw.error());
    (void)(*raw)->SetDeadline(Clock::now() + std::chrono::seconds(10));
    // The result is kept in a variable so that the connection can be closed before it is returned.
    auto conn = co_await ThroughShadowTLS({.version = 3}, *raw);
    (void)(*raw)->Close();
    co_return conn;
  });
  EXPECT_EQ(Said(result), "shadow-tls v3: HMAC mismatch, possible data corruption");
}

}  // namespace
}  // namespace zelk::shadowtls
