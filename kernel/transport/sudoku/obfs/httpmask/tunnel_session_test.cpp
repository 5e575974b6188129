/*
 * Runs the tunnel's client and server against each other over loopback TCP, then checks the
 * authorisation parser and the retry rules on their own. The network tests share a harness whose
 * accept task feeds each connection to the server and queues the resulting tunnels, which the test
 * body takes one by one. Each such body is a coroutine that returns "ok" or a text naming the
 * first mismatch, because gtest's ASSERT macros use a plain return and cannot stand in a
 * coroutine. Byte patterns and exact strings are compared at both ends, so lost, repeated or
 * reordered data shows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_conn.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_retry.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_session.h"

namespace zelk::sudoku::httpmask {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using net::testconn::AsBytes;
using net::testconn::AsString;
using zelk::testing::RunTask;

// A tunnel server on a loopback port: every accepted connection goes through its triage,
// and the session streams it hands out are queued for the test. The tasks hold the state;
// the listener closes with the harness.
struct LoopbackTunnelServer {
  struct State {
    std::unique_ptr<TunnelServer> ts;
    std::shared_ptr<netio::TcpListener> listener;
    // Guards tunnels and arrived, which serve changes together and nextTunnel reads together.
    std::mutex mu;
    std::deque<netio::ConnPtr> tunnels;
    // A signal that is closed once and then replaced, so each new tunnel wakes those who were
    // waiting at that moment.
    std::shared_ptr<notify::Signal> arrived = notify::Signal::Make();
    std::shared_ptr<const tls::ServerConfig> tls;  // serves https when set
    // Counts completed server-side TLS handshakes, for comparison with the number of dials.
    std::atomic<int> handshakes{0};
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  TunnelServer* ts() const { return st->ts.get(); }

  // Port 0 lets the system pick a free port, which address() then reports, so address() may only
  // be called after this. The tls field has to be set before, as connections are served from here
  // on.
  netio::Task<void> start(TunnelServerOptions o) {
    st->ts = std::make_unique<TunnelServer>(std::move(o));
    auto ex = co_await boost::asio::this_coro::executor;
    st->listener = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(ex, accept(st), boost::asio::detached);
  }
  // Handles one connection from start to end. A failed TLS handshake or a request that opens no
  // session just ends the task; only a Tunnel result reaches the queue.
  static netio::Task<void> serve(std::shared_ptr<State> st, netio::ConnPtr c) {
    if (st->tls) {
      auto t = co_await tls::Server(c, st->tls);
      if (!t) co_return;
      ++st->handshakes;
      c = *t;
    }
    auto h = co_await st->ts->HandleConn(c);
    if (h.result != HandleResult::Tunnel) co_return;
    std::lock_guard lock(st->mu);
    st->tunnels.push_back(h.conn);
    // Closing wakes the waiters, and the fresh signal is for those who find the queue empty later.
    // Both happen under the lock, so no waiter can pick up a signal that is already spent.
    st->arrived->Close();
    st->arrived = notify::Signal::Make();
  }
  // Ends when Accept fails, which the harness's destructor brings about by closing the listener.
  // Connections get tasks of their own, so a long pull does not hold up the next accept.
  static netio::Task<void> accept(std::shared_ptr<State> st) {
    for (;;) {
      auto a = co_await st->listener->Accept();
      if (!a) co_return;
      boost::asio::co_spawn(a->executor, serve(st, a->conn), boost::asio::detached);
    }
  }
  // Waits without a bound of its own until a tunnel is queued, and hands tunnels out in the order
  // they were queued.
  netio::Task<netio::ConnPtr> nextTunnel() {
    for (;;) {
      std::shared_ptr<notify::Signal> sig;
      {
        std::lock_guard lock(st->mu);
        if (!st->tunnels.empty()) {
          auto c = st->tunnels.front();
          st->tunnels.pop_front();
          co_return c;
        }
        // Taken under the same lock as the check for an empty queue. A tunnel that arrives between
        // the unlock and the wait closes this very signal, so the wake-up is not missed.
        sig = st->arrived;
      }
      (void)co_await sig->Wait();
    }
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(st->listener->LocalAddr().port); }
  // Takes only an IP literal with a port, such as the text address() gives, since no name is
  // resolved. The context and the network name are ignored.
  DialFunc dialer() const {
    return [](Context, std::string, std::string address) -> netio::Task<Result<netio::ConnPtr>> {
      auto hp = netio::SplitHostPort(address);
      co_return co_await netio::DialTCP(
          netio::Addr::FromIP("tcp", boost::asio::ip::make_address(hp->first), uint16_t(std::stoi(hp->second))));
    };
  }
  // Without this the accept task would go on waiting after the test body is done. The listener is
  // null when start never ran.
  ~LoopbackTunnelServer() {
    if (st->listener) (void)st->listener->Close();
  }
};

// Returns everything read up to a clean end of stream. Any other error is appended as "|error:
// ...", so a comparison with the expected bytes fails and shows the cause.
netio::Task<std::string> readToEnd(netio::Conn& c) {
  std::string out;
  std::vector<std::byte> b(65536);
  for (;;) {
    auto n = co_await c.Read(b);
    if (!n) co_return n.error().Is(ErrorKind::kEof) ? out : out + "|error: " + n.error().Message();
    out += AsString(std::span(b).first(*n));
  }
}

// Byte i is (131 * i + 7 * seed + i / 977) mod 256; with seed 1, byte 0 is 7, byte 1 is 138 and
// byte 977 is 251. The i / 977 term breaks the period of 256, so a block moved by a multiple of
// 256 bytes can still be noticed.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + size_t(seed) * 7 + i / 977) & 0xff);
  return s;
}

// A session in each mode carries both directions, the early payloads ride in the
// authorisation, the client's half close reaches the server as the end of the stream after
// everything written, and the server's as the end-of-stream trailer.
TEST(SudokuTunnelSession, ModesCarryBothWaysAndHalfClose) {
  struct Case {
    const char* serverMode;
    const char* clientMode;
    bool early;
  } cases[] = {{"stream", "stream", true}, {"poll", "poll", true}, {"auto", "auto", false}, {"auto", "poll", true}};
  for (const auto& c : cases) {
    auto out = RunTask([&]() -> netio::Task<std::string> {
      LoopbackTunnelServer srv;
      auto hook = std::make_shared<TunnelServerEarlyHandshake>();
      std::string seenEarly;
      // Stands in for the server's handshake: it records the payload it was given and answers with
      // five bytes "E", without wrapping the connection.
      hook->Prepare = [&](std::vector<std::byte> p) -> netio::Task<Result<PreparedServerEarlyHandshake>> {
        seenEarly = AsString(p);
        co_return PreparedServerEarlyHandshake{
            .ResponsePayload = std::vector<std::byte>(5, std::byte('E')), .WrapConn = {}, .UserHash = ""};
      };
      // The server says "edge" and the client "/edge/"; both must come to the same path.
      co_await srv.start({.Mode = c.serverMode, .PathRoot = "edge", .EarlyHandshake = hook});
      TunnelDialOptions o{.Mode = c.clientMode, .PathRoot = "/edge/"};
      o.DialContext = srv.dialer();
      std::string answered;
      if (c.early) {
        o.EarlyHandshake = std::make_shared<ClientEarlyHandshake>();
        // The length 14 is needed because the text holds a zero byte after "hello "; without it
        // the string would stop at 6 characters. The zero and 0xff bytes check that the payload
        // travels as binary.
        const std::string ask("hello \x00\xff early", 14);
        o.EarlyHandshake->RequestPayload.assign(AsBytes(ask).begin(), AsBytes(ask).end());
        o.EarlyHandshake->HandleResponse = [&](std::vector<std::byte> p) -> netio::Task<Result<void>> {
          answered = AsString(p);
          co_return Result<void>{};
        };
      }
      auto dialed = co_await DialTunnel(Context::Background(), srv.address(), o);
      if (!dialed) co_return "dial: " + dialed.error().Message();
      auto tunnel = co_await srv.nextTunnel();
      // Both must hold as soon as the dial has returned, before any tunnel data was sent, since
      // the early payloads travel in the authorisation.
      if (c.early && (seenEarly != std::string("hello \x00\xff early", 14) || answered != "EEEEE"))
        co_return "early lost";
      // 200000 bytes are more than one pull read of 32768, so the downlink needs at least 7
      // chunks. Different seeds keep one direction from passing for the other.
      const std::string up = pattern(300000, 1), down = pattern(200000, 2);
      std::string gotUp, gotDown;
      // Writes 10 bytes and then the other 299990, so a small upload is followed by a large one.
      // It half closes before reading, which the server side waits for.
      auto client = [&]() -> netio::Task<void> {
        (void)co_await (*dialed)->Write(AsBytes(up.substr(0, 10)));
        (void)co_await (*dialed)->Write(AsBytes(up.substr(10)));
        (void)(*dialed)->CloseWrite();
        gotDown = co_await readToEnd(**dialed);
      };
      // Reads to the end before it writes, so the whole downlink is sent after the client's half
      // close and proves that the other direction survives it.
      auto server = [&]() -> netio::Task<void> {
        gotUp = co_await readToEnd(*tunnel);
        (void)co_await tunnel->Write(AsBytes(down));
        (void)tunnel->CloseWrite();
      };
      // The two sides have to run at the same time: the client waits for a downlink that the
      // server sends only after the client's half close. The lambdas are named variables because
      // their coroutines use the captures until they finish.
      co_await (client() && server());
      // By now a pull and an upload have both succeeded, so readiness must be reported without an
      // error.
      if (auto r = co_await WaitTunnelReady(Context::Background(), *dialed); !r)
        co_return "not ready: " + r.error().Message();
      (void)(*dialed)->Close();
      (void)tunnel->Close();
      if (gotUp != up) co_return "uplink differs: " + std::to_string(gotUp.size());
      if (gotDown != down) co_return "downlink differs: " + std::to_string(gotDown.size()) + gotDown.substr(0, 0);
      co_return "ok";
    });
    EXPECT_EQ(out, "ok") << c.serverMode << "/" << c.clientMode;
  }
}

// A node's shared client over https: the session's first requests go out on connections
// dialled while its authorisation was in flight, and the bytes arrive whole.
// One CA per process: the kernel's trusted pool only grows, and a second CA of the same name
// would shadow the first.
tls::testing::TestPki& trustedTestPki() {
  // Function statics are set up once and in this order, so the CA exists before its certificate is
  // added to the pool. The result is kept, so each test that calls this reports a failed addition.
  static tls::testing::TestPki pki("Sudoku Tunnel Test Root");
  static const bool trusted = bool(ca::AddCertificate(pki.CA().CertPEM()));
  EXPECT_TRUE(trusted);
  return pki;
}

// Counts dials on the client's side, connections served by its pool, and handshakes on the
// server's side, to tell whether the early dials were really used and not just made.
TEST(SudokuTunnelSession, SharedClientOverHTTPSUsesPredialledConnections) {
  auto& pki = trustedTestPki();
  auto serverTLS = std::make_shared<tls::ServerConfig>();
  serverTLS->certificate = pki.Certificate(pki.Leaf("P-256"));
  // Offering only HTTP/1.1 keeps the client from putting its requests on one HTTP/2 connection,
  // which would leave the pool with nothing to serve.
  serverTLS->alpn = {"http/1.1"};
  for (const char* mode : {"stream", "poll"}) {
    auto out = RunTask([&]() -> netio::Task<std::string> {
      LoopbackTunnelServer srv;
      srv.st->tls = serverTLS;
      co_await srv.start({.Mode = mode});
      auto dials = std::make_shared<std::atomic<int>>(0);
      // The dial function holds the counter by shared pointer and the dialer by value, so a dial
      // running in the background does not depend on this scope.
      auto client =
          NewTunnelClient(srv.address(), true, "", [dials, d = srv.dialer()](Context c, std::string n, std::string a) {
            ++*dials;
            return d(std::move(c), std::move(n), std::move(a));
          });
      if (!client) co_return "client: " + client.error().Message();
      auto dialed = co_await (*client)->DialTunnel(Context::Background(), {.Mode = mode});
      if (!dialed) co_return "dial: " + dialed.error().Message();
      auto tunnel = co_await srv.nextTunnel();
      // Both sizes exceed one pull read of 32768 bytes, so the 90000 bytes down take at least 3
      // chunks.
      const std::string up = pattern(70000, 3), down = pattern(90000, 4);
      std::string gotUp, gotDown;
      auto clientSide = [&]() -> netio::Task<void> {
        (void)co_await (*dialed)->Write(AsBytes(up));
        (void)(*dialed)->CloseWrite();
        gotDown = co_await readToEnd(**dialed);
      };
      auto serverSide = [&]() -> netio::Task<void> {
        gotUp = co_await readToEnd(*tunnel);
        (void)co_await tunnel->Write(AsBytes(down));
        (void)tunnel->CloseWrite();
      };
      co_await (clientSide() && serverSide());
      if (auto r = co_await WaitTunnelReady(Context::Background(), *dialed); !r)
        co_return "not ready: " + r.error().Message();
      // Read before the client is closed, so the figure covers just the work of this one session.
      const size_t served = (*client)->httpClient()->dialer()->pool()->served();
      (void)(*dialed)->Close();
      (void)tunnel->Close();
      (*client)->Close();
      if (gotUp != up) co_return "uplink differs: " + std::to_string(gotUp.size());
      if (gotDown != down) co_return "downlink differs: " + std::to_string(gotDown.size());
      // The authorisation always waits for a pre-dialled connection; the first pull and
      // upload take the other two unless the authorisation ended before they were open.
      if (served < 2 || served > 3) co_return "served from the pool: " + std::to_string(served);
      // Each handshake needs a connection the client dialled, while a dial may still be short of
      // its handshake, so the handshakes can be fewer but not more.
      if (srv.st->handshakes.load() > dials->load()) co_return "more handshakes than dials";
      co_return "ok";
    });
    EXPECT_EQ(out, "ok") << mode;
  }
}

// Against nghttp2's own server: over https the client offers HTTP/2, and every request,
// concurrent ones included, is a stream of the one connection it dialled; bodies go both
// ways, and a reply's trailer is read once its body has ended.
TEST(SudokuTunnelSession, HTTPSRequestsAreStreamsOfOneHTTP2Connection) {
  constexpr const char* kNghttpd = "/usr/sbin/nghttpd";
  // The peer is an outside program, so a machine without it skips the test instead of failing it.
  if (!zelk::testing::HaveProgram(kNghttpd)) GTEST_SKIP() << "nghttpd is not installed (nghttp2-server)";
  auto& pki = trustedTestPki();
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "nghttpd");
  std::filesystem::create_directories(pki.Dir() / "htdocs");
  // Every request below asks for this one file, whatever its method, so the replies can all be
  // compared with the same text.
  pki.Write("htdocs/stream", "downlink bytes");
  const int port = zelk::testing::FreeLoopbackPort();
  // The trailer option makes the server end its replies with the field the client looks for. The
  // key comes before the certificate on this command line, the reverse of the order in which Files
  // returns them.
  zelk::testing::PeerProcess nghttpd({kNghttpd, "-a", "127.0.0.1", "-d", (pki.Dir() / "htdocs").string(),
                                      "--trailer=X-Sudoku-Stream-EOF: 1", std::to_string(port), key, cert});
  // Waiting for the port keeps the first dial from being refused while the server starts. ASSERT
  // works here because this part is not a coroutine.
  ASSERT_TRUE(nghttpd.Started() && zelk::testing::WaitTcpListening(port)) << "nghttpd did not start";
  auto out = RunTask([&]() -> netio::Task<std::string> {
    auto dials = std::make_shared<std::atomic<int>>(0);
    // The client dials the loopback address but names "example.test" as its host, so the two are
    // kept apart in the target it returns.
    auto c = newHTTPClient("127.0.0.1:" + std::to_string(port), true, "example.test",
                           [dials](Context, std::string, std::string address) -> netio::Task<Result<netio::ConnPtr>> {
                             ++*dials;
                             auto hp = netio::SplitHostPort(address);
                             co_return co_await netio::DialTCP(netio::Addr::FromIP(
                                 "tcp", boost::asio::ip::make_address(hp->first), uint16_t(std::stoi(hp->second))));
                           });
    if (!c) co_return "client: " + c.error().Message();
    auto client = c->first;
    // Puts status text, body and trailer into one string, so a single comparison checks all three.
    auto exchange = [&](std::string method, std::string body) -> netio::Task<std::string> {
      HTTPRequest r{.method = method,
                    .url = "https://" + c->second.urlHost + "/stream?token=abc",
                    .host = c->second.headerHost,
                    .header = {},
                    .body = std::move(body)};
      applyTunnelHeaders(r.header, r.host, "stream");
      auto resp = co_await client->Do(Context::Background(), std::move(r));
      if (!resp) co_return "error: " + resp.error().Message();
      // The body has to be read to its end before the trailer is asked for, since the trailer
      // follows the last body bytes.
      auto b = co_await readBodyLimited(*resp->body, 4096);
      std::string got = resp->statusText + " " + (b ? *b : "?") + " eof=" + resp->Trailer("X-Sudoku-Stream-EOF");
      (void)resp->body->Close();
      co_return got;
    };
    const std::string want = "200 OK downlink bytes eof=1";
    // Runs alone first, so the connection is open and known to speak HTTP/2 before two requests
    // try to share it.
    if (auto g = co_await exchange("GET", ""); g != want) co_return "first: " + g;
    if (!client->usesHTTP2()) co_return "not over HTTP/2";
    std::string a, b;
    // 200000 bytes are more than HTTP/2's default flow-control window of 65535, and the second
    // request runs while this upload is under way.
    auto one = [&]() -> netio::Task<void> { a = co_await exchange("POST", std::string(200000, 'u')); };
    auto two = [&]() -> netio::Task<void> { b = co_await exchange("GET", ""); };
    co_await (one() && two());
    if (a != want || b != want) co_return "concurrent: " + a + " / " + b;
    client->close();
    // After close the client must no longer hold the HTTP/2 connection.
    if (client->usesHTTP2()) co_return "still open after close";
    co_return "dials " + std::to_string(dials->load());
  });
  // Three requests and one dial: any request that opened its own connection would raise the count.
  EXPECT_EQ(out, "dials 1");
}

// The server side of the session requests, spoken directly.
TEST(SudokuTunnelSession, ServerAppliesUploadsInOrder) {
  auto out = RunTask([&]() -> netio::Task<std::string> {
    LoopbackTunnelServer srv;
    co_await srv.start({.Mode = "stream"});
    auto c = newHTTPClient(srv.address(), false, "", srv.dialer());
    auto client = c->first;
    const std::string base = "http://" + srv.address();
    // Returns the status code, a space and the reply's body, so "403 forbidden" is code and body,
    // not the status line.
    auto send = [&](std::string method, std::string url, std::string body) -> netio::Task<std::string> {
      HTTPRequest r{.method = method, .url = base + url, .host = srv.address(), .header = {}, .body = body};
      applyTunnelHeaders(r.header, srv.address(), "stream");
      auto resp = co_await client->Do(Context::Background(), std::move(r));
      if (!resp) co_return "error: " + resp.error().Message();
      auto b = co_await readBodyLimited(*resp->body, 4096);
      (void)resp->body->Close();
      co_return std::to_string(resp->status) + " " + (b ? *b : "?");
    };
    const std::string auth = co_await send("GET", "/session", "");
    // Skips "200 ", the first 4 characters that send puts before the body.
    auto parsed = parseAuthorizeResponse(auth.substr(4));
    if (!parsed || parsed->token.size() != 22) co_return "authorize: " + auth;
    // The whole body is compared, which also shows that no "ed=" line appears when no early
    // payload was sent.
    if (auth != "200 token=" + parsed->token + "\ncap=upload-seq") co_return "authorize reply: " + auth;
    auto tunnel = co_await srv.nextTunnel();
    const std::string t = "?token=" + parsed->token;
    std::string got;
    // Returns only when the stream has ended, so the fin request in uploads is what lets it
    // finish.
    auto reader = [&]() -> netio::Task<void> { got = co_await readToEnd(*tunnel); };
    std::vector<std::string> statuses;
    auto uploads = [&]() -> netio::Task<void> {
      // Number 1 is applied and its repeat is answered 200 but not applied again. Number 3 comes
      // too soon and gets 409; after 2 has filled the gap, the same 3 is taken.
      for (auto [seq, body] : std::vector<std::pair<std::string, std::string>>{
               {"1", "one,"}, {"1", "again,"}, {"3", "three."}, {"2", "two,"}, {"3", "three."}}) {
        statuses.push_back(co_await send("POST", "/api/v1/upload" + t + "&seq=" + seq, body));
      }
      // A token that was never issued is refused before its body matters.
      statuses.push_back(co_await send("POST", "/api/v1/upload?token=never&seq=1", "x"));
      // Numbering starts at 1, so 0 is a bad request and not a repeat.
      statuses.push_back(co_await send("POST", "/api/v1/upload" + t + "&seq=0", "x"));
      // One byte over the limit of 1048576. The number 4 is the next in order, so only the size
      // can be the reason for the refusal.
      statuses.push_back(co_await send("POST", "/api/v1/upload" + t + "&seq=4", std::string(1048577, 'b')));
      statuses.push_back(co_await send("POST", "/api/v1/upload" + t + "&fin=1", ""));
      // Closing an unknown session still gets 200, so a client can repeat a close without having
      // to tell whether the first one arrived.
      statuses.push_back(co_await send("POST", "/api/v1/upload?token=gone&close=1", ""));
    };
    co_await (reader() && uploads());
    // One entry per request in the order sent: five numbered uploads, then the unknown token, the
    // zero, the oversized body, the fin and the close.
    const std::vector<std::string> want = {"200 OK",        "200 OK",          "409 sequence gap", "200 OK", "200 OK",
                                           "403 forbidden", "400 bad request", "413 too large",    "200 OK", "200 OK"};
    for (size_t i = 0; i < want.size(); ++i) {
      if (i >= statuses.size() || statuses[i] != want[i]) co_return "request " + std::to_string(i) + ": " + statuses[i];
    }
    (void)tunnel->Close();
    // "again," is missing and "three." appears once, so neither the repeat nor the early attempt
    // left bytes in the stream.
    if (got != "one,two,three.") co_return "tunnel read " + got;
    co_return "ok";
  });
  EXPECT_EQ(out, "ok");
}

// A session nobody uses is reaped after its lifetime: the tunnel end reads the end of the
// stream and the token is refused.
TEST(SudokuTunnelSession, IdleSessionIsReaped) {
  auto out = RunTask([&]() -> netio::Task<std::string> {
    LoopbackTunnelServer srv;
    co_await srv.start({.Mode = "poll", .SessionTTL = 100ms});
    auto info = co_await dialSession(Context::Background(), srv.address(), "poll",
                                     TunnelDialOptions{.Mode = "poll", .DialContext = srv.dialer()});
    if (!info) co_return "dial: " + info.error().Message();
    auto tunnel = co_await srv.nextTunnel();
    // Blocks until the session's end of the pipe is closed. An empty result means a clean end of
    // stream, since readToEnd would have put an error into the text.
    const std::string rest = co_await readToEnd(*tunnel);
    if (!rest.empty()) co_return "read " + rest;
    // The 6 is the length of "token=". The rest of the URL is taken as the token, which holds only
    // while the token is the last thing in it.
    const std::string token = info->pushURL.substr(info->pushURL.find("token=") + 6);
    if (srv.ts()->sessionHas(token)) co_return "still known";
    co_return "ok";
  });
  EXPECT_EQ(out, "ok");
}

// Closing the server ends its open sessions at once: the tunnel end reads the end of the
// stream, the token is refused, and no reaper is left waiting out the session's lifetime.
TEST(SudokuTunnelSession, ClosingTheServerEndsItsSessions) {
  const auto began = std::chrono::steady_clock::now();
  auto out = RunTask([&]() -> netio::Task<std::string> {
    LoopbackTunnelServer srv;
    // With a lifetime of an hour, an end of stream seen within this test cannot come from the
    // session growing old.
    co_await srv.start({.Mode = "poll", .SessionTTL = std::chrono::hours(1)});
    auto info = co_await dialSession(Context::Background(), srv.address(), "poll",
                                     TunnelDialOptions{.Mode = "poll", .DialContext = srv.dialer()});
    if (!info) co_return "dial: " + info.error().Message();
    auto tunnel = co_await srv.nextTunnel();
    const std::string token = info->pushURL.substr(info->pushURL.find("token=") + 6);
    // Checked before the close as well, so that the later "not known" cannot pass just because the
    // token was cut out wrongly.
    if (!srv.ts()->sessionHas(token)) co_return "not known";
    srv.ts()->Close();
    const std::string rest = co_await readToEnd(*tunnel);
    if (!rest.empty()) co_return "read " + rest;
    if (srv.ts()->sessionHas(token)) co_return "still known";
    co_return "ok";
  });
  EXPECT_EQ(out, "ok");
  // The loop ran until every task was done, the reaper included.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(5));
}

// A token ends at the first white space, an empty "ed=" counts as none, and "aGk" decodes to "hi"
// without padding. "cap=upload" fails because the whole value must match, and "token= x" fails
// because nothing stands before the space.
TEST(SudokuTunnelSession, AuthorizeReplies) {
  struct Case {
    const char* body;
    const char* token;  // or the error
    const char* early;
  } cases[] = {
      {"token=ab_-9 more text\ncap=upload-seq", "ab_-9", ""},
      {"  token=T1\n  cap=  upload-seq  \n", "T1", ""},
      {"token=T1\ned=\ncap=upload-seq", "T1", ""},
      {"token=T1\ned=aGk\ncap=upload-seq", "T1", "hi"},
      {"token=T1\ncap=upload", "server does not support HTTPMask v0.5 upload sequencing", ""},
      {"token=T1", "server does not support HTTPMask v0.5 upload sequencing", ""},
      {"tok=1\ncap=upload-seq", "missing token", ""},
      {"token= x\ncap=upload-seq", "empty token", ""},
      {"token=T\ned=***\ncap=upload-seq", "decode early authorize payload failed", ""},
  };
  // The token column serves both outcomes: a body that should fail but parses gives a token unlike
  // the error text, and one that should parse but fails gives a message unlike the token.
  for (const auto& c : cases) {
    auto r = parseAuthorizeResponse(c.body);
    if (r) {
      EXPECT_EQ(r->token, c.token) << c.body;
      EXPECT_EQ(AsString(r->earlyPayload), c.early) << c.body;
    } else {
      // Only the start of the message is compared, so a cause added after it does not matter.
      EXPECT_EQ(r.error().Message().substr(0, std::string_view(c.token).size()), c.token) << c.body;
    }
  }
  // "seq" lands before "token" because the query's keys are sorted, not appended.
  EXPECT_EQ(*uploadURL("http://h:1/r/api/v1/upload?token=T", 7), "http://h:1/r/api/v1/upload?seq=7&token=T");
  // With no payload the URL comes back unchanged, without an empty parameter.
  auto s = *setEarlyDataQuery("http://h:1/session", {});
  EXPECT_EQ(s, "http://h:1/session");
}

TEST(SudokuTunnelRetry, BackoffAndClassification) {
  using ms = milliseconds;
  // The wait doubles, after being raised to the floor and before being cut to the ceiling: 0
  // counts as 10 and gives 20, 124 gives 248, 125 gives exactly 250, and 240 would give 480 but
  // stays at 250.
  struct B {
    ms cur, floor, ceil, want;
  } backs[] = {{ms(10), ms(10), ms(250), ms(20)},   {ms(0), ms(10), ms(250), ms(20)},
               {ms(124), ms(10), ms(250), ms(248)}, {ms(125), ms(10), ms(250), ms(250)},
               {ms(240), ms(10), ms(250), ms(250)}, {ms(100), ms(50), ms(500), ms(200)}};
  for (const auto& b : backs) EXPECT_EQ(nextBackoff(b.cur, b.floor, b.ceil), b.want) << b.cur.count();
  // The two flags are independent: a refused dial counts as a dial error but not as transient,
  // while a reset inside a wrapped message is transient but no dial error. The same kind of
  // network error under "read" is neither, and a cancelled request is not retried.
  struct C {
    Error err;
    bool transient, dial;
  } errs[] = {
      {httpStatusError("503 Service Unavailable"), true, false},
      {httpStatusError("429 Too Many Requests"), true, false},
      {httpStatusError("404 Not Found"), false, false},
      {httpStatusError("413 Request Entity Too Large"), false, false},
      {Errorf("stream push flush failed: {}", httpStatusError("410 Gone")), false, false},
      {Errorf("Post \"u\": {}", ErrCanceled()), false, false},
      {Errorf("Post \"u\": {}", Error("read tcp 1.2.3.4:5: connection reset by peer")), true, false},
      {Error("http: Server Closed Idle Connection"), true, false},
      {OpError("dial", "tcp", "1.2.3.4:5", Error("connection refused")), false, true},
      {OpError("read", "tcp", "1.2.3.4:5", Error("no route")), false, false},
      {ErrUnexpectedEOF(), true, false},
  };
  for (const auto& c : errs) {
    EXPECT_EQ(isRetryableHTTPTransportError(c.err), c.transient) << c.err.Message();
    EXPECT_EQ(isDialError(c.err), c.dial) << c.err.Message();
  }
  // The code must be found even when another message has been put in front of the status error.
  EXPECT_EQ(statusErrorCode(Errorf("x: {}", httpStatusError("502 Bad Gateway"))), 502);
  EXPECT_EQ(httpStatusError("").Message(), "bad status");
  // Six resets, then success: waits of 10, 20, 40, 80, 160 and 250 ms; a 404 ends at once.
  auto waited = RunTask([&]() -> netio::Task<std::string> {
    int calls = 0;
    const auto t0 = Clock::now();
    auto r =
        co_await retryPersistent(notify::Signal::Make(), nullptr, ms(10), ms(250), [&]() -> netio::Task<Result<void>> {
          if (++calls <= 6) co_return Fail(Error("connection reset by peer"));
          co_return Result<void>{};
        });
    const auto took = std::chrono::duration_cast<ms>(Clock::now() - t0);
    // The waits add up to 560 ms, and seven calls are six failures and the success. Only the lower
    // bound is checked, since timers may fire late on a busy machine.
    if (!r || calls != 7 || took < ms(560))
      co_return "persistent: " + std::to_string(calls) + " " + std::to_string(took.count());
    calls = 0;
    auto permanent =
        co_await retryPersistent(notify::Signal::Make(), nullptr, ms(10), ms(250), [&]() -> netio::Task<Result<void>> {
          ++calls;
          co_return Fail(httpStatusError("404 Not Found"));
        });
    // One call shows that a permanent error is handed back without any wait or second attempt.
    if (permanent || calls != 1) co_return "permanent retried";
    auto done = notify::Signal::Make();
    // Closed before the wait begins, so the wait must notice a signal that is already closed and
    // return the given error, not success after 10 seconds.
    done->Close();
    auto closed = co_await waitRetry(
        done, [] { return Error("the closing error"); }, ms(10000));
    if (closed || closed.error().Message() != "the closing error") co_return "wait not ended";
    // A wait below zero counts as over and succeeds, so a caller may pass the time left to a
    // moment already past.
    if (!co_await waitRetry(notify::Signal::Make(), nullptr, ms(-5000))) co_return "negative wait";
    co_return "ok";
  });
  EXPECT_EQ(waited, "ok");
}

}  // namespace
}  // namespace zelk::sudoku::httpmask
