// The adapter against our own Snell server (Debian ships no Snell peer): every version, the
// camouflage layers, reuse through the pool, UDP, and the ways a server can fail one dial.
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/adapter/outbound/snell/snell.h"
#include "kernel/adapter/outbound/test_support.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/read_all.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/simple-obfs/http.h"
#include "kernel/transport/simple-obfs/tls.h"
#include "kernel/transport/snell/test_server.h"

namespace zelk::outbound {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using snell::testing::TestServer;
using testing::Target;
using zelk::testing::ReadN;

// Builds an adapter through NewSnell, so option checks run as for a real entry. A failure is
// recorded and gives null, which callers must test before use. An empty mode leaves obfs-opts
// unset.
std::shared_ptr<Snell> SnellTo(const netio::Addr& server, std::string psk, int version, bool reuse = false,
                               bool udp = false, std::string mode = "") {
  SnellOption o;
  o.Name = "snell-test";
  o.Server = "127.0.0.1";
  o.Port = server.port;
  o.Psk = std::move(psk);
  o.Version = version;
  o.Reuse = reuse;
  o.UDP = udp;
  if (!mode.empty()) o.ObfsOpts = structure::Value(structure::Map{{"mode", mode}, {"host", "cdn.example"}});
  auto s = NewSnell(std::move(o));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : nullptr;
}

// One echo request that both sides end cleanly, as the relay ends a finished connection.
netio::Task<Result<std::string>> SnellRequest(std::shared_ptr<Snell> s, std::string payload) {
  auto c = co_await s->DialContext(Context::Background(), Target("echo.test", 7));
  if (!c) co_return Fail(c.error());
  if (auto w = co_await (*c)->Write(AsBytes(payload)); !w) co_return Fail(w.error());
  // A failed read doesn't return at once: the connection is still ended and closed, and the error
  // comes back in got.
  auto got = co_await ReadN(**c, payload.size());
  (void)(*c)->CloseWrite();
  std::vector<std::byte> b(16);
  auto end = co_await (*c)->Read(b);  // the server's end of the request
  // A successful read means that bytes followed the echo; the expected outcome is an error marking
  // the end of the request. Reading up to that end leaves nothing behind for the next user of a
  // pooled connection.
  if (end) co_return Fail(Error("data after the echo"));
  (void)(*c)->Close();
  co_return got;
}

class SnellAdapterVersions : public ::testing::TestWithParam<int> {};

TEST_P(SnellAdapterVersions, StreamsReachTheTarget) {
  int version = GetParam();
  TestServer server{.psk = "adapter-psk", .version = version};
  std::string data(70000, '\0');
  // The bytes run 3, 10, 17 and so on, wrapping at 256. As 7 is odd, the pattern repeats only
  // after 256 bytes, so lost or shifted data shows up unless the shift is a multiple of 256. The
  // 70000 bytes also exceed what a 16-bit length can describe.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto s = SnellTo(server.Start(co_await boost::asio::this_coro::executor), "adapter-psk", version);
    CO_ASSERT_TRUE(s);
    auto c = co_await s->DialContext(Context::Background(), Target("echo.test", 7));
    CO_ASSERT_TRUE(c);
    EXPECT_EQ((*c)->Chains().String(), "snell-test");
    CO_ASSERT_TRUE(co_await (*c)->Write(AsBytes(data)));
    EXPECT_EQ(co_await ReadN(**c, data.size()), data);
    (void)(*c)->Close();
    server.Stop();
  });
  // Checked after RunTask has returned, when the server's counters no longer change.
  EXPECT_EQ(server.requests, 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, SnellAdapterVersions, ::testing::Values(1, 2, 3, 4));

TEST(SnellAdapter, CamouflageLayers) {
  for (std::string mode : {"tls", "http"}) {
    SCOPED_TRACE(mode);
    TestServer server{.psk = "obfs-psk", .version = 3};
    // The server must undo the same layer that the adapter adds, so each mode gets the matching
    // server wrapper before Snell's cipher is applied.
    if (mode == "tls")
      server.wrap = [](netio::ConnPtr c) -> netio::ConnPtr { return obfs::NewTLSObfsServer(c); };
    else
      server.wrap = [](netio::ConnPtr c) -> netio::ConnPtr { return obfs::NewHTTPObfsServer(c); };
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto s = SnellTo(server.Start(co_await boost::asio::this_coro::executor), "obfs-psk", 3, false, false, mode);
      CO_ASSERT_TRUE(s);
      auto c = co_await s->DialContext(Context::Background(), Target("echo.test", 7));
      CO_ASSERT_TRUE(c);
      CO_ASSERT_TRUE(co_await (*c)->Write(AsBytes("under camouflage")));
      EXPECT_EQ(co_await ReadN(**c, 16), "under camouflage");
      (void)(*c)->Close();
      server.Stop();
    });
    EXPECT_EQ(server.requests, 1);
  }
}

TEST(SnellAdapter, ReuseFollowsTheVersion) {
  struct Case {
    int version;
    bool reuse;
    int connections;  // TCP connections for two requests in a row
  };
  // Version 2 reuses without the flag, version 4 follows it, and version 3 ignores it. One
  // connection for two requests therefore means that the second came from the pool.
  const Case cases[] = {{2, false, 1}, {4, true, 1}, {4, false, 2}, {3, true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " reuse " << c.reuse);
    TestServer server{.psk = "reuse-psk", .version = c.version};
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto s = SnellTo(server.Start(co_await boost::asio::this_coro::executor), "reuse-psk", c.version, c.reuse);
      CO_ASSERT_TRUE(s);
      auto one = co_await SnellRequest(s, "first");
      CO_ASSERT_TRUE(one);
      EXPECT_EQ(*one, "first");
      // After the first request a reusing adapter holds that one connection idle; without a pool
      // IdleCount is 0.
      EXPECT_EQ(s->IdleCount(), c.connections == 1 ? 1u : 0u);
      auto two = co_await SnellRequest(s, std::string(30000, 'x'));
      CO_ASSERT_TRUE(two);
      EXPECT_EQ(two->size(), 30000u);
      server.Stop();
    });
    // The two counts together prove reuse: two requests arrive either way, but over one accepted
    // connection or two.
    EXPECT_EQ(server.accepted, c.connections);
    EXPECT_EQ(server.requests, 2);
  }
}

TEST(SnellAdapter, UDPSessionsOpenTheirOwnStream) {
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    TestServer server{.psk = "udp-psk", .version = version};
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      // A reusing adapter still gives each session a new connection.
      auto s = SnellTo(server.Start(co_await boost::asio::this_coro::executor), "udp-psk", version, true, true);
      CO_ASSERT_TRUE(s);
      for (int i = 0; i < 2; ++i) {
        // The target has an IP and no host name. The same address is given to WriteTo below and
        // must come back as the sender of the echoed datagram.
        auto md = Target("", 53, api::NetWork::UDP);
        md->DstIP = boost::asio::ip::make_address("192.0.2.9");
        auto pc = co_await s->ListenPacketContext(Context::Background(), md);
        CO_ASSERT_TRUE(pc);
        auto to = netio::Addr::FromIP("udp", *md->DstIP, 53);
        auto w = co_await (*pc)->WriteTo(AsBytes("datagram"), to);
        CO_ASSERT_TRUE(w);
        // WriteTo reports the payload length, 8 for "datagram", without the address framing around
        // it.
        EXPECT_EQ(*w, 8u);
        std::vector<std::byte> b(100);
        auto r = co_await (*pc)->ReadFrom(b);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(AsString(std::span(b).first(r->n)), "datagram");
        EXPECT_EQ(r->from.String(), "192.0.2.9:53");
        (void)(*pc)->Close();
      }
      // Version 4 does have a pool here, but ListenPacketContext neither takes from it nor gives
      // back to it.
      EXPECT_EQ(s->IdleCount(), 0u);
      server.Stop();
    });
    EXPECT_EQ(server.accepted, 2);
  }
}

// A server that reads each request, answers it with the given bytes (on the version's stream)
// and hangs up.
struct ScriptedSnellServer {
  std::string psk;
  int version = 4;
  // Left empty, the server hangs up after the request without sending a reply.
  std::string answer;
  // Loop holds a second reference, so resetting this one does not destroy the listener under a
  // pending Accept.
  std::shared_ptr<netio::TcpListener> listener;

  netio::Addr Start(const boost::asio::any_io_executor& ex) {
    // Port 0 lets the system pick a free port, which LocalAddr then reports to the test.
    listener = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    // The detached loop keeps a raw pointer to this object, so the server must outlive it; closing
    // the listener ends the loop.
    boost::asio::co_spawn(ex, Loop(this, listener), boost::asio::detached);
    return listener->LocalAddr();
  }
  static netio::Task<void> Answer(ScriptedSnellServer* s, netio::ConnPtr c) {
    auto snell = snell::ServerStreamConn(c, AsBytes(s->psk), s->version);
    // The request is read first, so the adapter's header has arrived before the answer or the
    // hang-up. The answer is written through the Snell stream and so reaches the adapter
    // encrypted.
    if (co_await snell::ReadRequest(*snell) && !s->answer.empty()) {
      (void)co_await snell->Write(AsBytes(s->answer));
    }
    (void)snell->Close();
  }
  static netio::Task<void> Loop(ScriptedSnellServer* s, std::shared_ptr<netio::TcpListener> l) {
    for (;;) {
      auto a = co_await l->Accept();
      // Accept fails once the listener is closed, and that is the loop's only way out.
      if (!a) co_return;
      // Each connection is answered in its own coroutine, so the loop can accept the next one at
      // once.
      boost::asio::co_spawn(a->executor, Answer(s, a->conn), boost::asio::detached);
    }
  }
};

TEST(SnellAdapter, FailedDialsCarryTheirCause) {
  struct Case {
    const char* what;
    std::string answer;
    const char* error;
  };
  // The error reply is 3 bytes, 2, 9 and 4, and then the 4 letters of "busy", hence the explicit
  // length of 7. The 9 and the text reappear in the expected message. The literal is split after
  // \x04 because b is a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"garbage reply", "\x07", "command not support"},
      {"error reply",
       std::string("\x02\x09\x04"
                   "busy",
                   7),
       "server reported code: 9, message: busy"},
      {"closed mid-handshake", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSnellServer server{.psk = "fail-psk", .version = 4, .answer = c.answer};
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto s = SnellTo(server.Start(co_await boost::asio::this_coro::executor), "fail-psk", 4, false, true);
      CO_ASSERT_TRUE(s);
      // UDP reads the reply while dialling; TCP at its first read.
      auto md = Target("", 53, api::NetWork::UDP);
      md->DstIP = boost::asio::ip::make_address("192.0.2.9");
      // Version 4 reads the reply inside WriteHeaderContext, so the scripted answer makes this
      // call itself fail.
      auto pc = co_await s->ListenPacketContext(Context::Background(), md);
      CO_ASSERT_FALSE(pc);
      EXPECT_EQ(pc.error().Message(), c.error);
      auto tcp = co_await s->DialContext(Context::Background(), Target("echo.test", 7));
      // A TCP dial only writes its header, so it succeeds even against this server. The first Read
      // must then give the same message as the UDP dial.
      CO_ASSERT_TRUE(tcp);
      std::vector<std::byte> b(16);
      auto r = co_await (*tcp)->Read(b);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      (void)(*tcp)->Close();
      (void)server.listener->Close();
      server.listener.reset();  // inside the run of its io_context
    });
  }
}

TEST(SnellAdapter, WrongPskFailsThatConnectionOnly) {
  TestServer server{.psk = "right-psk", .version = 4};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto addr = server.Start(co_await boost::asio::this_coro::executor);
    // UDP on version 4 is used because that dial waits for a reply. A TCP dial with the wrong key
    // would still succeed and fail only when read.
    auto bad = SnellTo(addr, "wrong-psk", 4, false, true);
    auto md = Target("", 53, api::NetWork::UDP);
    md->DstIP = boost::asio::ip::make_address("192.0.2.9");
    auto pc = co_await bad->ListenPacketContext(Context::Background(), md);
    EXPECT_FALSE(pc);  // the server hangs up on the undecryptable request
    // A second adapter with the right key uses the same running server, which shows that the
    // failed connection did not stop it.
    auto good = co_await SnellRequest(SnellTo(addr, "right-psk", 4), "still served");
    CO_ASSERT_TRUE(good);
    EXPECT_EQ(*good, "still served");
    server.Stop();
  });
  EXPECT_EQ(server.failed, 1);
}

TEST(SnellAdapter, DeadServerIsAConnectError) {
  netio::Addr dead;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto l = *netio::ListenTCP(co_await boost::asio::this_coro::executor,
                               netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    // Listening and closing again yields a loopback port that nothing serves, so connecting to it
    // is refused.
    dead = l->LocalAddr();
    (void)l->Close();
    auto s = SnellTo(dead, "psk", 3);
    auto c = co_await s->DialContext(Context::Background(), Target("echo.test", 7));
    CO_ASSERT_FALSE(c);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the server's address.
    EXPECT_EQ(c.error().Message().rfind(fmt::format("127.0.0.1:{} connect error: ", dead.port), 0), 0u)
        << c.error().Message();
    // DialContext formats the dial error into a new one; the original must stay reachable as its
    // cause.
    EXPECT_TRUE(c.error().Cause() != nullptr);
  });
}

// One reusing adapter shared by tasks on strands of a three-thread pool, as the kernel runs
// them: pooled connections made on one strand are handed back and taken again on others.
TEST(SnellAdapter, PoolSharedAcrossThreads) {
  boost::asio::io_context io;
  // Keeps run() from returning while there is nothing to do yet; without it the threads could end
  // before the first coroutine is spawned.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  TestServer server{.psk = "mt-psk", .version = 4};
  auto server_strand = boost::asio::make_strand(io);
  // The server is started on its own strand, and get() blocks this thread until its address is
  // known.
  auto addr = boost::asio::co_spawn(
                  server_strand, [&]() -> netio::Task<netio::Addr> { co_return server.Start(server_strand); },
                  boost::asio::use_future)
                  .get();
  auto s = SnellTo(addr, "mt-psk", 4, true);
  ASSERT_TRUE(s);
  // Atomic because the client coroutines run on different strands and can finish requests at the
  // same moment.
  std::atomic<int> ok{0};
  std::vector<std::future<void>> clients;
  for (int t = 0; t < 4; ++t) {
    clients.push_back(boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [&, t]() -> netio::Task<void> {
          for (int i = 0; i < 6; ++i) {
            // Each payload is unique, so an echo delivered to the wrong request would not be
            // counted.
            auto payload = fmt::format("task {} request {}", t, i);
            auto got = co_await SnellRequest(s, payload);
            if (got && *got == payload) ++ok;
          }
        },
        boost::asio::use_future));
  }
  // Waits for each client and rethrows an exception that escaped its coroutine. After that, 4
  // tasks with 6 requests each must have given 24 matching echoes.
  for (auto& c : clients) c.get();
  EXPECT_EQ(ok, 24);
  EXPECT_LT(server.accepted, 24);  // some requests went over a pooled connection
  // The idle connections and the listener go once no thread runs their strands.
  work.reset();
  io.stop();
  // Joining comes before the resets below, so the adapter and the server are taken down by this
  // thread alone while io still exists.
  for (auto& t : threads) t.join();
  s.reset();
  server.Stop();
}

}  // namespace
}  // namespace zelk::outbound
