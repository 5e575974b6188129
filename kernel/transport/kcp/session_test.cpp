/*
 * Runs real sessions over loopback UDP. A dialled client writes a block, a listener's session
 * echoes it, and the client compares what comes back, once for each mix of cipher and FEC
 * settings. Both ends get the same PacketFormat, as nothing in the test negotiates it. A second
 * test covers a listener closed while Accept is waiting.
 */
#include "kernel/transport/kcp/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/kcp/listener.h"

namespace zelk::kcp {
namespace {

namespace asio = boost::asio;

struct Format {
  const char* name;
  const char* cipher;  // nullptr: no cipher layer
  int data, parity;
};

class SessionEcho : public ::testing::TestWithParam<Format> {};

// Takes the listener by value, so that it lives as long as this detached task. A failed read or
// write ends the loop, which is how the task finishes once a session closes.
netio::Task<void> EchoOne(std::shared_ptr<Listener> l) {
  auto s = co_await l->Accept();
  if (!s) co_return;
  std::vector<std::byte> buf(8192);
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n || !co_await (*s)->Write(std::span(buf).first(*n))) break;
  }
  (void)(*s)->Close();
}

// A dialled session and the listener's session echo 200 KB back over loopback UDP.
TEST_P(SessionEcho, EchoesThroughListener) {
  const auto& f = GetParam();
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto lo = asio::ip::make_address("127.0.0.1");
    PacketFormat format{.data_shards = f.data, .parity_shards = f.parity};
    if (f.cipher) {
      std::vector<std::byte> key(32, std::byte{3});
      format.cipher = *NewPacketCipher(f.cipher, key);
    }
    // Port 0 lets the system pick a free port; the client learns it from LocalAddr below.
    auto server_socket = netio::NewUdpConn(asio::ip::udp::socket(ex, {lo, 0}));
    auto listener = ServeConn(ex, server_socket, format);
    CO_ASSERT_TRUE(listener.has_value());
    asio::co_spawn(ex, EchoOne(*listener), asio::detached);

    auto client = DialWithConn(ex, netio::NewUdpConn(asio::ip::udp::socket(ex, {lo, 0})), server_socket->LocalAddr(),
                               0x1234, format);
    client->SetNoDelay(1, 10, 2, 1);
    CO_ASSERT_TRUE(client->SetMtu(1350));
    std::vector<std::byte> sent(200000);
    // 251 is prime, so the pattern does not line up with power-of-two blocks: byte 8192 is 160,
    // not 0, and a lost or swapped block would show in the comparison.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = std::byte(i % 251);
    // The send window is empty, so the whole block is accepted before a single echoed byte is
    // read; writing first and reading afterwards cannot deadlock here.
    CO_ASSERT_TRUE((co_await client->Write(sent)).has_value());
    // The deadline turns a stalled transfer into a failed read instead of a test that hangs.
    std::vector<std::byte> got(sent.size());
    (void)client->SetReadDeadline(Clock::now() + std::chrono::seconds(20));
    auto r = co_await netio::ReadFull(*client, got);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(client->Conv(), 0x1234u);
    (void)client->Close();
    // A closed session refuses the write even though its window may have room.
    EXPECT_FALSE((co_await client->Write(sent)).has_value());
    (*listener)->Close();
    (void)server_socket->Close();
  });
}

// "plain" builds no cipher object at all, while "none" goes through NewPacketCipher under that
// name, so the two take different paths in the session.
INSTANTIATE_TEST_SUITE_P(Formats, SessionEcho,
                         ::testing::Values(Format{"plain", nullptr, 0, 0}, Format{"fec", nullptr, 10, 3},
                                           Format{"aes_fec", "aes", 10, 3}, Format{"none", "none", 0, 0},
                                           Format{"gcm_fec", "aes-128-gcm", 4, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Closing the listener fails a pending Accept; the socket stays its owner's.
TEST(Listener, CloseEndsAccept) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto socket = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
    auto l = ServeConn(ex, socket, {});
    CO_ASSERT_TRUE(l.has_value());
    // The test task is itself suspended in Accept, so Close has to come from a task of its own;
    // the capture keeps the listener alive for it.
    asio::co_spawn(
        ex,
        [l = *l]() -> netio::Task<void> {
          l->Close();
          co_return;
        },
        asio::detached);
    auto a = co_await (*l)->Accept();
    EXPECT_FALSE(a.has_value());
    (void)socket->Close();
  });
}

}  // namespace
}  // namespace zelk::kcp
