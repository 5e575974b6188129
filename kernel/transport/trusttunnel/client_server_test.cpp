#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <future>
#include <mutex>

#include "kernel/common/net/buffered.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/loop.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/trusttunnel/client.h"
#include "kernel/transport/trusttunnel/server.h"
#include "kernel/transport/tuic/common/dial_quic.h"
#include "kernel/transport/ws/http_head.h"

namespace zelk::trusttunnel {
namespace {

namespace asio = boost::asio;

// TCP flows are echoed; UDP datagrams answered with their payload from their destination.
class EchoHandler final : public Handler {
 public:
  // Echoes whatever each read brings until a read fails or returns 0 bytes. With 16384 bytes a
  // round, a 100000-byte exchange takes at least seven rounds.
  netio::Task<void> NewConnection(netio::ConnPtr c, netio::Addr, netio::Addr destination, std::string user) override {
    // Noted before the first byte is echoed, so a test that has its echo back is sure to find the
    // entry.
    Note(destination.String(), user);
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n || *n == 0) break;
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
  }
  // Runs once per UDP association, whatever number of destinations its datagrams name. On this
  // side `from` holds the address the client sent to, so writing back to it labels the reply with
  // that address as its source.
  netio::Task<void> NewPacketConnection(netio::PacketConnPtr pc, netio::Addr, netio::Addr destination,
                                        std::string user) override {
    Note(destination.String(), user);
    std::vector<std::byte> buf(2048);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) break;
      if (!co_await pc->WriteTo(std::span(buf).first(r->n), r->from)) break;
    }
  }
  // Decides whether an "_icmp" request is taken or refused with 501. The flag is atomic because
  // the test thread sets it while the service reads it on its own loop.
  bool ServesICMP() const override { return icmp; }
  // Every echo request is answered as its destination would.
  netio::Task<void> NewICMPConnection(std::shared_ptr<ICMPConn> c, netio::Addr, std::string user) override {
    Note("_icmp", user);
    for (;;) {
      // Id and sequence go back unchanged and the request's destination becomes the reply's
      // source; type and code are 0 for IPv4 and IPv6 destinations alike.
      auto req = co_await c->ReadPingRequest();
      if (!req) break;
      if (!co_await c->WritePingResponse({req->id, req->destination, 0, 0, req->sequence})) break;
    }
  }
  // Called on the server loop while tests read the lists from their own thread, so both sides take
  // `mu`.
  void Note(std::string destination, std::string user) {
    std::lock_guard lock(mu);
    destinations.push_back(std::move(destination));
    users.push_back(std::move(user));
  }
  std::atomic<bool> icmp{false};
  std::mutex mu;
  // Parallel lists: entry i of one belongs to entry i of the other, since Note appends to both
  // under one lock.
  std::vector<std::string> destinations, users;
};

// Tells when the connection it wraps is closed.
class WatchedConn final : public net::WrappedConn {
 public:
  // The promise is shared with the dialer that made this connection, so it can still be waited on
  // after the wrapper is gone.
  WatchedConn(netio::ConnPtr c, std::shared_ptr<std::promise<void>> closed)
      : WrappedConn(std::move(c)), closed_(std::move(closed)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  Result<void> Close() override {
    // Close may come more than once, and a second set_value on the same promise would throw; the
    // wrapped connection still gets every Close.
    std::call_once(once_, [this] { closed_->set_value(); });
    return conn_->Close();
  }

 private:
  std::shared_ptr<std::promise<void>> closed_;
  std::once_flag once_;
};

// Dials for real and keeps what the tests ask about: how many connections were started and when
// each stream connection was closed.
class DirectDialer final : public api::Dialer {
 public:
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    // Counted before the attempt, so a failed dial counts too, whereas `closed` grows only on
    // success.
    ++dials;
    auto c = co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
    if (!c) co_return c;
    // Taken after the co_await, so the mutex is never held while the coroutine is suspended. It
    // stays held to the return, which keeps closed.back() the entry just added.
    std::lock_guard lock(mu);
    closed.push_back(std::make_shared<std::promise<void>>());
    co_return std::make_shared<WatchedConn>(*c, closed.back());
  }
  // Whether the n-th stream connection dialled was closed within 10 s.
  bool ClosedInTime(size_t n) {
    std::future<void> f;
    {
      // The lock covers only taking the future; waiting under it would block a dial on the loop
      // that wants to add its entry. A promise gives its future once, so ask at most once for each
      // n.
      std::lock_guard lock(mu);
      if (n >= closed.size()) return false;
      f = closed[n]->get_future();
    }
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         api::AddrPort remote) override {
    co_return co_await dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
  }
  std::atomic<int> dials{0};
  std::mutex mu;
  std::vector<std::shared_ptr<std::promise<void>>> closed;  // under mu, one per stream dial
};

// Each test runs over HTTP/2 inside TLS (false) and over HTTP/3 (true).
class TrustTunnelRig : public ::testing::TestWithParam<bool> {
 protected:
  // The handler has to exist before the service starts, as the service options take a copy of the
  // pointer. It outlives restarts, so its notes carry over from one service to the next.
  void SetUp() override {
    handler = std::make_shared<EchoHandler>();
    StartService(kHTTPIdleTimeout);
    ASSERT_NE(port, 0);
  }
  // The service over HTTP/2 and HTTP/1.1 inside TLS, or over HTTP/3, with this idle time.
  void StartService(std::chrono::milliseconds idle) {
    auto tls = std::make_shared<tls::ServerConfig>();
    tls->certificate = pki.Certificate(pki.Leaf("P-256"));
    // The lambda captures nothing and gets its state as arguments: a coroutine copies its
    // parameters into its frame, but captures stay in the lambda object. The result is the port,
    // or 0 when the service could not start.
    port = server_loop.Run([](TrustTunnelRig* self, std::shared_ptr<tls::ServerConfig> tls,
                              std::chrono::milliseconds idle) -> netio::Task<uint16_t> {
      auto ex = co_await asio::this_coro::executor;
      ServiceOptions o{{{"alice", "s3cret"}}, self->handler};
      o.IdleTimeout = idle;
      self->service = std::make_unique<Service>(std::move(o));
      if (self->GetParam()) {
        asio::ip::udp::socket s(ex, {asio::ip::make_address("127.0.0.1"), 0});
        // Port 0 let the system choose, so the real port must be read here, before the socket is
        // moved into the service.
        const uint16_t port = s.local_endpoint().port();
        if (!co_await self->service->StartHTTP3(netio::NewUdpConn(std::move(s)), tls)) co_return 0;
        co_return port;
      }
      auto l = netio::ListenTCP(ex, netio::Addr::FromIP("tcp", asio::ip::make_address("127.0.0.1"), 0));
      if (!l) co_return 0;
      (void)self->service->Start(ex, *l, tls);
      co_return (*l)->LocalAddr().port;
    }(this, tls, idle));
  }
  // Starts the service anew with this idle time.
  void IdleAfter(std::chrono::milliseconds idle) {
    // The old service has to lose its last connection before StartService replaces the object. The
    // new one listens on a new port, so options made earlier point to the old one.
    TearDown();
    StartService(idle);
  }
  // Whether the service serves no connection any more within 30 s.
  bool ServesNoConnection() {
    // Polls on the server loop itself. The timer wait hands the loop back between looks, which
    // lets the connections being waited for finish; a blocking sleep would hold them up.
    return server_loop.Run([](TrustTunnelRig* self) -> netio::Task<bool> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < until) {
        if (self->service->Connections() == 0) co_return true;
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_return false;
    }(this));
  }

  // Closes the service and waits for its connections to end, so that no task of theirs
  // outlives the loop.
  void TearDown() override {
    // Also runs in the middle of a test through IdleAfter, and after tests that closed the service
    // themselves, so Close must bear a second call. The wait has no limit of its own: it ends when
    // the count reaches 0.
    server_loop.Run([](TrustTunnelRig* self) -> netio::Task<void> {
      if (!self->service) co_return;
      (void)self->service->Close();
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (self->service->Connections() > 0) {
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::use_awaitable);
      }
    }(this));
  }

  // Reads `port` and the test parameter at the time of the call, so call it after any restart. Any
  // password but the default gives a client that the service answers with 407.
  ClientOptions Options(std::string password = "s3cret") {
    ClientOptions o;
    o.Dialer = dialer_;
    o.Server = "127.0.0.1:" + std::to_string(port);
    o.Username = "alice";
    o.Password = std::move(password);
    o.TLSConfig = std::make_shared<vmess::TLSConfig>();
    o.TLSConfig->Host = "example.test";
    o.TLSConfig->SkipCertVerify = true;
    if (GetParam()) {
      o.QUIC = true;
      auto quic_tls = pki.Config("example.test");
      quic_tls->NextProtos = {"h3"};
      std::shared_ptr<const ca::TLSConfig> shared = quic_tls;
      // Captures by value, because the function is kept in the options and called later, when the
      // pool first needs a connection. The dialer is shared, so the test sees the same counter.
      o.DialQUIC = [shared, server = o.Server,
                    d = dialer_](Context ctx) -> netio::Task<Result<std::shared_ptr<quic::Connection>>> {
        // A QUIC connection does not come through DialContext, so it is counted here; this lets
        // the same expectation on `dials` hold for both transports.
        ++d->dials;
        auto dialed = co_await tuic::common::DialQuic(std::move(ctx), server, {}, d, shared, quic::Config{});
        if (!dialed) co_return Fail(dialed.error());
        co_return dialed->conn;
      };
    }
    return o;
  }

  // Members are destroyed in reverse order, so the service goes before the loop it ran on. Keep
  // both loops declared ahead of it.
  tls::testing::TestPki pki;
  zelk::testing::Loop server_loop;
  zelk::testing::Loop client_loop;
  std::shared_ptr<EchoHandler> handler;
  std::unique_ptr<Service> service;
  std::shared_ptr<DirectDialer> dialer_ = std::make_shared<DirectDialer>();
  uint16_t port = 0;
};

// Writes the whole text, then reads exactly as many bytes, so a flow that ends early is an error
// and not a short answer. The caller must keep `c` alive until the task is done; the text is the
// task's own copy.
netio::Task<Result<std::string>> Exchange(netio::Conn& c, std::string text) {
  if (auto w = co_await c.Write(std::as_bytes(std::span(text))); !w) co_return Fail(w.error());
  std::string back(text.size(), '\0');
  if (auto r = co_await netio::ReadFull(c, std::as_writable_bytes(std::span(back))); !r) co_return Fail(r.error());
  co_return back;
}

// The flows run one after another, each closed before the next opens. One dial in total therefore
// shows that the connection stays usable while it carries no flow.
TEST_P(TrustTunnelRig, TcpFlowsShareOneConnection) {
  auto pool = PoolClient::New(Options());
  ASSERT_TRUE(pool);
  auto ok = client_loop.Run([](std::shared_ptr<PoolClient> pool) -> netio::Task<bool> {
    bool all = true;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await pool->Dial(Context::Background(), "example.com:443");
      if (!c) co_return false;
      // Each flow sends its own letter ('a', 'b', 'c'), so bytes left over from an earlier flow
      // could not pass for the right echo.
      auto back = co_await Exchange(**c, std::string(100000, char('a' + i)));
      if (!back) ADD_FAILURE() << back.error().Message();
      all = all && back && *back == std::string(100000, char('a' + i));
      (void)(*c)->Close();
    }
    co_return all;
  }(*pool));
  EXPECT_TRUE(ok);
  EXPECT_EQ(dialer_->dials.load(), 1);
  EXPECT_EQ((*pool)->Clients(), 1u);
  std::lock_guard lock(handler->mu);
  EXPECT_EQ(handler->destinations, (std::vector<std::string>(3, "example.com:443")));
  EXPECT_EQ(handler->users, (std::vector<std::string>(3, "alice")));
  (void)(*pool)->Close();
}

// One association talks to an IPv4 and then an IPv6 destination. Each reply must name the address
// just asked, and the payload contains that address too, so mixed-up replies show in both.
TEST_P(TrustTunnelRig, UdpDatagramsComeBackFromTheirDestinations) {
  auto pool = PoolClient::New(Options());
  ASSERT_TRUE(pool);
  auto ok = client_loop.Run([](std::shared_ptr<PoolClient> pool) -> netio::Task<bool> {
    auto pc = co_await pool->ListenPacket(Context::Background());
    if (!pc) co_return false;
    bool all = true;
    const netio::Addr to[] = {netio::Addr::FromIP("udp", asio::ip::make_address("10.1.2.3"), 53),
                              netio::Addr::FromIP("udp", asio::ip::make_address("2001:db8::5"), 5353)};
    for (const auto& dst : to) {
      std::string payload = "question for " + dst.String();
      if (!co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)), dst)) co_return false;
      std::vector<std::byte> buf(2048);
      auto r = co_await (*pc)->ReadFrom(buf);
      if (!r) co_return false;
      all = all && r->from.String() == dst.String() &&
            std::string(reinterpret_cast<const char*>(buf.data()), r->n) == payload;
    }
    (void)(*pc)->Close();
    co_return all;
  }(*pool));
  EXPECT_TRUE(ok);
  std::lock_guard lock(handler->mu);
  // Only the first datagram's destination appears, because the handler is called once for the
  // association and the second datagram travels inside the same flow.
  EXPECT_EQ(handler->destinations, std::vector<std::string>{"10.1.2.3:53"});
  (void)(*pool)->Close();
}

// Dial succeeds in both cases, since a flow is handed out before its answer is in; the refusal
// appears at the first Read. The "dial: " prefix would give away a failure that came too early.
TEST_P(TrustTunnelRig, RefusalsReachTheFirstRead) {
  struct Case {
    std::string password, authority;
    std::string error;
  } cases[] = {
      {"wrong", "example.com:443", "unexpected status code: 407"},
      {"s3cret", "_icmp", "unexpected status code: 501"},
  };
  // The first case fails on the password. The second has valid credentials and is refused because
  // the handler's `icmp` flag is still false.
  for (const Case& c : cases) {
    auto client = Client::New(Options(c.password));
    ASSERT_TRUE(client);
    auto err = client_loop.Run([](std::shared_ptr<Client> client, std::string authority) -> netio::Task<std::string> {
      auto conn = co_await client->Dial(Context::Background(), authority);
      if (!conn) co_return "dial: " + conn.error().Message();
      std::array<std::byte, 8> buf{};
      auto n = co_await (*conn)->Read(buf);
      (void)(*conn)->Close();
      co_return n ? std::string("read succeeded") : n.error().Message();
    }(*client, c.authority));
    EXPECT_EQ(err, c.error);
    // Closing the refused flow must give back its place in the client's count, or the pool would
    // go on taking this client for a busy one.
    EXPECT_EQ((*client)->Count(), 0);
  }
  std::lock_guard lock(handler->mu);
  // Neither refused request may get as far as the handler.
  EXPECT_TRUE(handler->destinations.empty());
}

// HealthCheck waits for the answer itself, so unlike a dialled flow it returns the refusal
// directly, without a read.
TEST_P(TrustTunnelRig, HealthCheckIsAnswered) {
  auto client = Client::New(Options());
  ASSERT_TRUE(client);
  auto r = client_loop.Run([](std::shared_ptr<Client> client) -> netio::Task<std::string> {
    auto ok = co_await client->HealthCheck(Context::Background());
    co_return ok ? std::string() : ok.error().Message();
  }(*client));
  EXPECT_EQ(r, "");
  auto wrong = Client::New(Options("nope"));
  auto refused = client_loop.Run([](std::shared_ptr<Client> client) -> netio::Task<std::string> {
    auto ok = co_await client->HealthCheck(Context::Background());
    co_return ok ? std::string() : ok.error().Message();
  }(*wrong));
  EXPECT_EQ(refused, "unexpected status code: 407");
}

// Echo requests to two destinations over "_icmp", answered through a handler that serves
// ICMP; the kernel's own inbound serves none (501, above).
TEST_P(TrustTunnelRig, EchoRequestsAreAnsweredByAnICMPHandler) {
  handler->icmp = true;
  auto pool = PoolClient::New(Options());
  ASSERT_TRUE(pool);
  auto replies = client_loop.Run([](std::shared_ptr<PoolClient> pool) -> netio::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto icmp = co_await pool->ListenICMP(Context::Background());
    if (!icmp) co_return std::vector<std::string>{"listen: " + icmp.error().Message()};
    const netio::IPAddr to[] = {asio::ip::make_address("192.0.2.7"), asio::ip::make_address("2001:db8::9")};
    for (uint16_t seq = 1; seq <= 2; ++seq) {
      if (auto w = co_await (*icmp)->WritePing({0x4242, to[seq - 1], seq, 64, 56}); !w) {
        out.push_back("write: " + w.error().Message());
        break;
      }
      auto r = co_await (*icmp)->ReadPing();
      if (!r) {
        out.push_back("read: " + r.error().Message());
        break;
      }
      out.push_back(
          fmt::format("{:#x} {} type {} code {} seq {}", r->id, r->source.to_string(), r->type, r->code, r->sequence));
    }
    (void)(*icmp)->Close();
    co_return out;
  }(*pool));
  EXPECT_EQ(replies, (std::vector<std::string>{"0x4242 192.0.2.7 type 0 code 0 seq 1",
                                               "0x4242 2001:db8::9 type 0 code 0 seq 2"}));
  std::lock_guard lock(handler->mu);
  // A single entry, as both echo requests went through one "_icmp" flow.
  EXPECT_EQ(handler->destinations, std::vector<std::string>{"_icmp"});
  (void)(*pool)->Close();
}

// Closing the service ends a flow at once, over HTTP/3 too: the QUIC listener's
// CONNECTION_CLOSE leaves before its socket closes, so the client does not wait for its idle
// time-out (74 s).
TEST_P(TrustTunnelRig, ClosingTheServiceEndsItsFlowsAtOnce) {
  auto pool = PoolClient::New(Options());
  ASSERT_TRUE(pool);
  auto flow = client_loop.Run([](std::shared_ptr<PoolClient> pool) -> netio::Task<netio::ConnPtr> {
    auto c = co_await pool->Dial(Context::Background(), "example.com:443");
    if (!c) co_return nullptr;
    // A finished exchange proves that the flow is up at both ends before the service closes;
    // otherwise the test could end up watching a failed start.
    auto back = co_await Exchange(**c, "before the close");
    co_return back ? *c : nullptr;
  }(*pool));
  ASSERT_TRUE(flow);
  server_loop.Run([](Service* s) -> netio::Task<void> {
    (void)s->Close();
    co_return;
  }(service.get()));
  const auto started = std::chrono::steady_clock::now();
  auto ended = client_loop.Run([](netio::ConnPtr c) -> netio::Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::seconds(20));
    std::array<std::byte, 64> buf{};
    // Whichever finishes first cancels the other. Index 0 means the read won, and it must carry an
    // error: Read reports failure as a value, not an exception, so the operator counts it as
    // finished. Data or a time-out gives false.
    auto first = co_await (c->Read(buf) || bound.async_wait(asio::use_awaitable));
    co_return first.index() == 0 && !std::get<0>(first).has_value();
  }(flow));
  EXPECT_TRUE(ended) << "the flow was still open 20 s after the close";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  (void)flow->Close();
  (void)(*pool)->Close();
}

// One TCP flow to the echo, closed once its bytes came back.
netio::Task<bool> OneEchoedFlow(std::shared_ptr<PoolClient> pool) {
  // Closing the flow matters to the callers: the idle time can only run out on a connection that
  // carries no flow.
  auto c = co_await pool->Dial(Context::Background(), "example.com:443");
  if (!c) co_return false;
  auto back = co_await Exchange(**c, "hello");
  (void)(*c)->Close();
  co_return back&&* back == "hello";
}

TEST_P(TrustTunnelRig, TheServerEndsAConnectionWithoutFlows) {
  // The idle time runs from the accept, so it must outlast the handshake and the flow on a
  // busy machine; what counts is that the connection ends once the flow is gone.
  IdleAfter(std::chrono::seconds(2));
  // SetUp checked only the first start, so the restart needs its own check.
  ASSERT_NE(port, 0);
  auto pool = PoolClient::New(Options());
  ASSERT_TRUE(pool);
  EXPECT_TRUE(client_loop.Run(OneEchoedFlow(*pool)));
  // The pool is still open here, so the connection does not end through the pool's Close.
  EXPECT_TRUE(ServesNoConnection());
  (void)(*pool)->Close();
}

// Over TCP: HTTP/1.1 CONNECT requests on one connection, which the server closes once it
// has carried no flow for its idle time.
class TrustTunnelTcpRig : public TrustTunnelRig {};

TEST_P(TrustTunnelTcpRig, HTTP1ConnectsAndTheIdleConnectionEnds) {
  // The idle time runs from the accept, so it must outlast the handshake and both requests
  // on a busy machine.
  IdleAfter(std::chrono::seconds(2));
  ASSERT_NE(port, 0);
  auto got = client_loop.Run([](std::shared_ptr<DirectDialer> dialer, uint16_t port) -> netio::Task<std::string> {
    auto raw = co_await dialer->DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
    if (!raw) co_return "dial: " + raw.error().Message();
    // No ALPN protocol is named, and the connection is then used for plain HTTP/1.1 requests.
    vmess::TLSConfig tls;
    tls.Host = "example.test";
    tls.SkipCertVerify = true;
    auto secured = co_await vmess::StreamTLSConn(Context::Background(), *raw, tls);
    if (!secured) co_return "tls: " + secured.error().Message();
    auto conn = net::NewBufferedConn(*secured);
    std::string out;
    // The wrong password goes first: the second request can be answered only if the 407 leaves the
    // connection open.
    for (const auto& [target, auth] :
         {std::pair{"_check", BasicAuth("alice", "wrong")}, std::pair{"_check", BasicAuth("alice", "s3cret")}}) {
      const std::string req =
          fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: {1}\r\n\r\n", target, auth);
      if (!co_await conn->Write(std::as_bytes(std::span(req)))) co_return "write failed";
      // Reads the head alone, so the next response has to begin right behind it.
      auto head = co_await ws::ReadResponseHead(*conn);
      if (!head) co_return "head: " + head.error().Message();
      out += std::to_string(head->status) + " ";
    }
    // Nothing more is asked: the server ends the connection (the loop gives up after 10 s).
    std::array<std::byte, 16> rest{};
    for (;;) {
      auto n = co_await conn->Read(rest);
      if (!n) break;
    }
    co_return out + "ended";
  }(dialer_, port));
  EXPECT_EQ(got, "407 200 ended");
}

// Runs over TCP only, because the dialer records a closing promise for stream connections and none
// for QUIC.
TEST_P(TrustTunnelTcpRig, TheClientClosesAnIdleHTTP2Connection) {
  auto o = Options();
  // Only the client's idle time is shortened; the service keeps its default.
  o.IdleTimeout = std::chrono::milliseconds(300);
  auto pool = PoolClient::New(o);
  ASSERT_TRUE(pool);
  EXPECT_TRUE(client_loop.Run(OneEchoedFlow(*pool)));
  // Index 0 is the pool's first connection. Waiting for its close makes sure that the next flow
  // finds no live connection, hence the second dial expected below.
  EXPECT_TRUE(dialer_->ClosedInTime(0));
  EXPECT_TRUE(client_loop.Run(OneEchoedFlow(*pool)));
  EXPECT_EQ(dialer_->dials.load(), 2);
  (void)(*pool)->Close();
}

// The subclass exists so that its tests can be given `false` alone; those of the base run with
// both values.
INSTANTIATE_TEST_SUITE_P(Http2, TrustTunnelTcpRig, ::testing::Values(false),
                         [](const auto&) { return std::string("HTTP2"); });

INSTANTIATE_TEST_SUITE_P(Http, TrustTunnelRig, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HTTP3" : "HTTP2"; });

TEST(TrustTunnelServer, VerifiesUsersAndAuthorities) {
  const std::map<std::string, std::string> users{{"alice", "pw"}};
  EXPECT_EQ(Verify(users, BasicAuth("alice", "pw")), "alice");
  // "Basic " is six characters long, so substr(6) leaves the bare credentials: the scheme's name
  // is matched without regard to case, the password below is not.
  EXPECT_EQ(Verify(users, "basic " + BasicAuth("alice", "pw").substr(6)), "alice");
  EXPECT_FALSE(Verify(users, BasicAuth("alice", "pW")));
  EXPECT_FALSE(Verify(users, BasicAuth("bob", "pw")));
  // An empty user table admits nobody; it does not switch the check off.
  EXPECT_FALSE(Verify({}, BasicAuth("alice", "pw")));
  // An authority without a port yields port 0 and no default, and an IPv4-mapped IPv6 address
  // comes out as plain IPv4.
  EXPECT_EQ(AuthorityAddr("example.com", "tcp").port, 0);
  EXPECT_EQ(AuthorityAddr("[::ffff:1.2.3.4]:80", "tcp").String(), "1.2.3.4:80");
}

}  // namespace
}  // namespace zelk::trusttunnel
