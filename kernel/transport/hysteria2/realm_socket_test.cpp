// Two realm ends punching at each other on loopback, as a client (reading its socket itself)
// and a server (whose datagrams come through its QUIC reader): each learns the other's
// address, and datagrams that are not the attempt's (QUIC's, a stranger's punch) still reach
// the reader. A client with another key is never answered.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/transport/hysteria2/realm_socket.h"

namespace zelk::hysteria2 {
namespace {

namespace asio = boost::asio;
using zelk::testing::RunTask;

netio::Task<netio::PacketConnPtr> LoopbackSocket() {
  auto pc = co_await dialer::ListenPacket(Context::Background(), "udp", "127.0.0.1:0", {});
  EXPECT_TRUE(pc);
  co_return pc ? *pc : nullptr;
}

struct Reader {
  std::vector<std::string> datagrams;
  bool ended = false;
};

// QUIC's place on the server: reads the wrapped socket until it is closed.
netio::Task<void> ReadUntilClosed(netio::PacketConnPtr pc, std::shared_ptr<Reader> out) {
  std::vector<std::byte> buf(2048);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) break;
    out->datagrams.emplace_back(reinterpret_cast<const char*>(buf.data()), r->n);
  }
  out->ended = true;
}

struct Outcome {
  std::optional<netio::Addr> client_reached, server_reached;
  std::string client_addr, server_addr;
  std::vector<std::string> server_read;
};

// The client punches with client_key; the server's attempt knows key.
Outcome PunchOnLoopback(punch::Key key, punch::Key client_key, std::chrono::milliseconds client_timeout) {
  return RunTask([&]() -> netio::Task<Outcome> {
    Outcome o;
    auto a = co_await LoopbackSocket();
    auto b = co_await LoopbackSocket();
    auto client = std::make_shared<RealmControl>(a, true);
    auto server = std::make_shared<RealmControl>(b, false);
    auto served = NewRealmPacketConn(b, server);
    auto reader = std::make_shared<Reader>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, ReadUntilClosed(served, reader), asio::detached);
    o.client_addr = CanonicalUDPAddr(a->LocalAddr()).String();
    o.server_addr = CanonicalUDPAddr(b->LocalAddr()).String();
    punch::Nonce nonce{};
    nonce[0] = 7;
    auto server_done = std::make_shared<std::optional<std::optional<netio::Addr>>>();
    asio::co_spawn(
        ex,
        [](std::shared_ptr<RealmControl> s, punch::Nonce n, punch::Key k, netio::Addr peer,
           std::shared_ptr<std::optional<std::optional<netio::Addr>>> done) -> netio::Task<void> {
          *done = co_await s->Punch(Context::Background(), n, k, {peer}, true, std::chrono::milliseconds(1500));
        }(server, nonce, key, a->LocalAddr(), server_done),
        asio::detached);
    o.client_reached =
        co_await client->Punch(Context::Background(), nonce, client_key, {b->LocalAddr()}, false, client_timeout);
    // What QUIC would send next, through the punched path.
    const std::string quic = "after the punch";
    (void)co_await a->WriteTo(std::as_bytes(std::span(quic)), b->LocalAddr());
    while (!server_done->has_value()) {
      asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    o.server_reached = **server_done;
    (void)served->Close();
    (void)a->Close();
    while (!reader->ended) {
      asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    o.server_read = reader->datagrams;
    co_return o;
  });
}

TEST(RealmSocket, BothEndsLearnTheOtherThroughThePunch) {
  punch::Key key{};
  key[3] = 9;
  auto o = PunchOnLoopback(key, key, std::chrono::milliseconds(1500));
  ASSERT_TRUE(o.client_reached);
  ASSERT_TRUE(o.server_reached);
  EXPECT_EQ(o.client_reached->String(), o.server_addr);
  EXPECT_EQ(o.server_reached->String(), o.client_addr);
  // The punch packets stayed with the control; the datagram after them reached the reader.
  EXPECT_EQ(o.server_read, std::vector<std::string>{"after the punch"});
}

TEST(RealmSocket, AClientWithAnotherKeyIsNotAnswered) {
  punch::Key key{}, wrong{};
  key[3] = 9;
  wrong[3] = 10;
  auto o = PunchOnLoopback(key, wrong, std::chrono::milliseconds(600));
  EXPECT_FALSE(o.client_reached);
  EXPECT_FALSE(o.server_reached);
  // Its hellos are no packets of the attempt: they go on to QUIC, which drops what it cannot read.
  ASSERT_FALSE(o.server_read.empty());
  const std::string& first = o.server_read.front();
  EXPECT_TRUE(punch::LooksLikePunch({reinterpret_cast<const uint8_t*>(first.data()), first.size()}));
  EXPECT_EQ(o.server_read.back(), "after the punch");
}

}  // namespace
}  // namespace zelk::hysteria2
