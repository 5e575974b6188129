// The adapter against our own ShadowsocksR server: the layer stacks, UDP framing and the ways
// a server can fail one dial.
#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/adapter/outbound/ssr/ssr.h"
#include "kernel/adapter/outbound/ssr/test_server.h"
#include "kernel/adapter/outbound/test_support.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/read_all.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using ssrtest::SSRTestServer;
using testing::Target;
using zelk::testing::ReadN;

// Copies the server's own settings into a client option, so both ends pick matching plugins. The
// port is separate because some tests use an SSRTestServer that was never started, just for its
// settings, and listen elsewhere. An empty password means the server's; another one makes the two
// keys differ. Returns nullptr, with the failure recorded, if the option is refused.
std::shared_ptr<ShadowSocksR> SSRTo(const SSRTestServer& s, uint16_t port, std::string password = "") {
  ShadowSocksROption o;
  o.Name = "ssr-test";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = password.empty() ? s.password : password;
  o.Cipher = s.cipher;
  o.Obfs = s.obfs;
  o.Protocol = s.protocol;
  o.ProtocolParam = s.protocol_param;
  o.UDP = true;
  auto r = NewShadowSocksR(std::move(o));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : nullptr;
}

// Sends one large payload through each stack to the server's echo and compares what comes back, so
// an error in either direction of a layer shows up as a mismatch or a failed read.
TEST(SSRAdapter, StacksCarryStreams) {
  struct Case {
    const char* cipher;
    const char* obfs;
    const char* protocol;
  };
  const Case cases[] = {
      {"none", "plain", "origin"},
      {"aes-256-cfb", "plain", "origin"},
      {"chacha20-ietf", "tls1.2_ticket_auth", "auth_sha1_v4"},
      {"aes-128-ctr", "plain", "auth_aes128_md5"},
      {"rc4-md5", "tls1.2_ticket_auth", "auth_aes128_sha1"},
      {"aes-256-cfb", "tls1.2_ticket_auth", "auth_chain_a"},
      {"none", "plain", "auth_chain_b"},
  };
  std::string data(60000, '\0');
  // Neighbouring bytes differ by 11 and the pattern repeats after 256 bytes (it starts 5, 16, 27),
  // so a lost, doubled or shifted piece shows unless the shift is a multiple of 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 11 + 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cipher << " " << c.obfs << " " << c.protocol);
    SSRTestServer server{.cipher = c.cipher, .password = "stack pw", .obfs = c.obfs, .protocol = c.protocol};
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto addr = server.Start(co_await boost::asio::this_coro::executor);
      auto ssr = SSRTo(server, addr.port);
      CO_ASSERT_TRUE(ssr);
      // The server matches the name "echo.test" itself, so no lookup of it takes place there and
      // the port has no effect.
      auto conn = co_await ssr->DialContext(Context::Background(), Target("echo.test", 7));
      CO_ASSERT_TRUE(conn);
      EXPECT_EQ((*conn)->Chains().String(), "ssr-test");
      CO_ASSERT_TRUE(co_await (*conn)->Write(AsBytes(data)));
      EXPECT_EQ(co_await ReadN(**conn, data.size()), data);
      (void)(*conn)->Close();
      server.Stop();
    });
    // Counts streams that failed before the relay began, such as an unreadable destination; how
    // the relay itself ended isn't included.
    EXPECT_EQ(server.failed, 0);
  }
}

TEST(SSRAdapter, DatagramsCarryTheirAddress) {
  for (const char* protocol : {"origin", "auth_aes128_sha1", "auth_chain_a"}) {
    SCOPED_TRACE(protocol);
    // The obfs stays at its default, "plain", since the adapter's UDP path doesn't use the obfs
    // conn.
    SSRTestServer server{.cipher = "aes-128-cfb", .password = "udp pw", .protocol = protocol};
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto addr = server.Start(co_await boost::asio::this_coro::executor);
      auto ssr = SSRTo(server, addr.port);
      CO_ASSERT_TRUE(ssr);
      auto md = Target("", 7, api::NetWork::UDP);
      // An IP is needed here: the server drops datagrams addressed to a name. Port 7 then makes it
      // echo the datagram instead of relaying it.
      md->DstIP = boost::asio::ip::make_address("127.0.0.1");
      auto pc = co_await ssr->ListenPacketContext(Context::Background(), md);
      CO_ASSERT_TRUE(pc);
      std::string payload(100, 'u');
      auto w = co_await (*pc)->WriteTo(AsBytes(payload), netio::Addr::FromIP("udp", *md->DstIP, 7));
      CO_ASSERT_TRUE(w);
      EXPECT_EQ(*w, 100u);  // more went to the server
      // Larger than the payload because ReadFrom receives the address into the same buffer before
      // stripping it.
      std::vector<std::byte> b(2048);
      auto r = co_await (*pc)->ReadFrom(b);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(AsString(std::span(b).first(r->n)), payload);
      // The echo keeps the address in front of the payload, so the source is the target that was
      // written to and not the server's own port.
      EXPECT_EQ(r->from.String(), "127.0.0.1:7");
      (void)(*pc)->Close();
      server.Stop();
    });
    EXPECT_EQ(server.datagrams, 1);
  }
}

// Hands out scripted datagrams.
class SSRScriptedPackets final : public packet::EnhancePacketConn {
 public:
  // One entry is used up by each read, of either kind. A test must queue as many as it reads,
  // since front() on an empty deque is undefined.
  std::deque<std::string> incoming;
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    auto d = Next();
    // A datagram longer than the buffer is cut to fit and the rest is lost, as with a real UDP
    // socket.
    std::memcpy(p.data(), d.data(), std::min(p.size(), d.size()));
    co_return ReadResult{std::min(p.size(), d.size()), {}};
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override { co_return p.size(); }
  netio::Task<Result<Datagram>> WaitReadFrom() override { co_return Datagram{buf::Buffer::Copy(AsBytes(Next())), {}}; }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 private:
  std::string Next() {
    // Copied before the pop, which destroys the element that front() refers to.
    auto d = incoming.front();
    incoming.pop_front();
    return d;
  }
};

// Feeds the same bytes to ReadFrom and WaitReadFrom, which strip the address in different ways,
// and expects the same source, payload or error from both.
TEST(SSRPacketFraming, OnlyIPSourcesAreAccepted) {
  struct Case {
    std::string datagram;
    const char* from;  // nullptr: "parse addr error"
    const char* payload;
  };
  // The lengths are spelled out because the datagrams hold zero bytes, at which a plain C string
  // would end. Some literals are split after an escape, since a following hex digit such as the
  // "a" of "answer" would otherwise become part of it. The first row is 7 address bytes and 6 of
  // payload, 13 in total.
  const Case cases[] = {
      {std::string("\x01\x7f\x00\x00\x01\x00\x35"
                   "answer",
                   13),
       "127.0.0.1:53", "answer"},
      {std::string("\x04", 1) + std::string(15, '\0') +
           std::string("\x01\x01\xbb"
                       "six",
                       6),
       "[::1]:443", "six"},
      {std::string("\x01\x7f\x00\x00\x01\x00\x35", 7), "127.0.0.1:53", ""},
      {std::string("\x03\x07"
                   "example\x00\x35"
                   "x",
                   12),
       nullptr, nullptr},
      {std::string("\x01\x7f\x00\x00", 4), nullptr, nullptr},
      {std::string("\x04\x00\x00", 3), nullptr, nullptr},
      {std::string("\x09\x00\x00\x00\x00\x00\x00\x00", 8), nullptr, nullptr},
      {std::string(), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto wire = std::make_shared<SSRScriptedPackets>();
    // Queued twice, once for ReadFrom and once for WaitReadFrom.
    wire->incoming = {c.datagram, c.datagram};
    // The server address plays no part here, as SSRPacketConn uses it just for writing.
    SSRPacketConn pc(wire, netio::Addr::FromIP("udp", boost::asio::ip::make_address("127.0.0.1"), 1));
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      std::vector<std::byte> b(64);
      auto r = co_await pc.ReadFrom(b);
      auto d = co_await pc.WaitReadFrom();
      if (c.from == nullptr) {
        CO_ASSERT_FALSE(r);
        CO_ASSERT_FALSE(d);
        EXPECT_EQ(r.error().Message(), "parse addr error");
        EXPECT_EQ(d.error().Message(), "parse addr error");
        // Ends this row's coroutine; the loop goes on with the next row.
        co_return;
      }
      CO_ASSERT_TRUE(r);
      CO_ASSERT_TRUE(d);
      EXPECT_EQ(r->from.String(), c.from);
      EXPECT_EQ(AsString(std::span(b).first(r->n)), c.payload);
      EXPECT_EQ(d->from.String(), c.from);
      EXPECT_EQ(AsString(d->data.Bytes()), c.payload);
    });
  }
}

// The keys differ, so the server can't make out the destination and closes that stream. A second
// client with the right password then has to be served by the same server.
TEST(SSRAdapter, WrongPasswordFailsThatConnectionOnly) {
  SSRTestServer server{.cipher = "aes-256-cfb", .password = "right", .protocol = "auth_aes128_md5"};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto addr = server.Start(co_await boost::asio::this_coro::executor);
    auto bad = co_await SSRTo(server, addr.port, "wrong")->DialContext(Context::Background(), Target("echo.test", 7));
    CO_ASSERT_TRUE(bad);  // nothing comes back before the first read
    std::vector<std::byte> b(16);
    // Waits until the server has given up on the stream and closed it, which ends the read with an
    // error.
    EXPECT_FALSE(co_await (*bad)->Read(b));
    auto good = co_await SSRTo(server, addr.port)->DialContext(Context::Background(), Target("echo.test", 7));
    CO_ASSERT_TRUE(good);
    CO_ASSERT_TRUE(co_await (*good)->Write(AsBytes("served")));
    EXPECT_EQ(co_await ReadN(**good, 6), "served");
    (void)(*good)->Close();
    (void)(*bad)->Close();
    server.Stop();
  });
  // The stream with the wrong password counts once; the good one got as far as the relay and adds
  // nothing.
  EXPECT_EQ(server.failed, 1);
}

// A TCP server that reads a little, answers with the given bytes and hangs up.
netio::Task<void> SSRScriptedAnswer(netio::ConnPtr c, std::string answer) {
  std::vector<std::byte> b(4096);
  (void)co_await c->Read(b);
  // An empty answer stands for a server that closes without a word.
  if (!answer.empty()) (void)co_await c->Write(AsBytes(answer));
  (void)c->Close();
}
// Takes a single connection and ends. The answer is passed by value down to the detached
// coroutine, which can outlive this one.
netio::Task<void> SSRScriptedServe(std::shared_ptr<netio::TcpListener> l, std::string answer) {
  auto a = co_await l->Accept();
  if (a) boost::asio::co_spawn(a->executor, SSRScriptedAnswer(a->conn, answer), boost::asio::detached);
}

TEST(SSRAdapter, GarbageOrClosedServerFailsTheRead) {
  for (std::string answer : {std::string(), std::string(300, '\x5a')}) {
    SCOPED_TRACE(answer.size());
    // Never started: it just supplies the cipher, obfs and protocol names for the client.
    SSRTestServer stack{
        .cipher = "aes-256-cfb", .password = "pw", .obfs = "tls1.2_ticket_auth", .protocol = "auth_chain_a"};
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto l = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
      boost::asio::co_spawn(ex, SSRScriptedServe(l, answer), boost::asio::detached);
      auto conn =
          co_await SSRTo(stack, l->LocalAddr().port)->DialContext(Context::Background(), Target("echo.test", 7));
      // The hang-up may be noticed while dialling or at the first read, so a failure at either
      // point passes.
      bool failed = !conn;
      if (conn) {
        std::vector<std::byte> b(16);
        failed = !co_await (*conn)->Read(b);
        (void)(*conn)->Close();
      }
      EXPECT_TRUE(failed);
      (void)l->Close();
    });
  }
}

TEST(SSRAdapter, DeadServerIsAConnectError) {
  SSRTestServer stack{.cipher = "none", .password = "pw"};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto l = *netio::ListenTCP(co_await boost::asio::this_coro::executor,
                               netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 and closing again gives a port on which nothing listens any more, so the
    // connect is refused.
    uint16_t port = l->LocalAddr().port;
    (void)l->Close();
    auto c = co_await SSRTo(stack, port)->DialContext(Context::Background(), Target("echo.test", 7));
    CO_ASSERT_FALSE(c);
    // Checks just the start of the message, which DialContext writes; the text after it comes from
    // the dialer.
    EXPECT_EQ(c.error().Message().rfind(fmt::format("127.0.0.1:{} connect error: ", port), 0), 0u)
        << c.error().Message();
  });
}

// The plugin instances of one adapter serve dials on strands of a three-thread pool at once.
TEST(SSRAdapter, ConcurrentDialsShareThePlugins) {
  boost::asio::io_context io;
  // Keeps run() from returning in the threads before there is work for them.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  SSRTestServer server{
      .cipher = "aes-128-cfb", .password = "mt", .obfs = "tls1.2_ticket_auth", .protocol = "auth_aes128_md5"};
  auto server_strand = boost::asio::make_strand(io);
  // Start runs on the server's strand, because it opens the sockets and spawns the loops there;
  // the future brings the address back to this thread.
  auto addr = boost::asio::co_spawn(
                  server_strand, [&]() -> netio::Task<netio::Addr> { co_return server.Start(server_strand); },
                  boost::asio::use_future)
                  .get();
  // A single adapter on purpose: the 16 dials below share its cipher, obfs and protocol objects.
  auto ssr = SSRTo(server, addr.port);
  ASSERT_TRUE(ssr);
  std::atomic<int> ok{0};
  std::vector<std::future<void>> clients;
  for (int t = 0; t < 4; ++t) {
    // A strand for each client keeps its own steps in order, while different clients can run on
    // different threads; hence the atomic ok. t is captured by value because the loop changes it.
    clients.push_back(boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [&, t]() -> netio::Task<void> {
          for (int i = 0; i < 4; ++i) {
            auto payload = fmt::format("task {} dial {}", t, i);
            auto c = co_await ssr->DialContext(Context::Background(), Target("echo.test", 7));
            // A failed dial or write isn't reported by itself but leaves ok short of 16.
            if (!c || !co_await (*c)->Write(AsBytes(payload))) continue;
            if (co_await ReadN(**c, payload.size()) == payload) ++ok;
            (void)(*c)->Close();
          }
        },
        boost::asio::use_future));
  }
  // Waits for the clients, which refer to locals of this test, and rethrows an exception from any
  // of them.
  for (auto& c : clients) c.get();
  EXPECT_EQ(ok, 16);
  work.reset();
  // The server's loops are still waiting for input, so run() is stopped rather than left to
  // finish. Stop comes after the joins, when no other thread runs server code.
  io.stop();
  for (auto& t : threads) t.join();
  server.Stop();
}

}  // namespace
}  // namespace zelk::outbound
