// Dialling and listening over loopback UDP sockets: a stream both ways through one
// conversation, how datagrams open conversations, and a closed listener.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/transport/mkcp/dial.h"
#include "kernel/transport/mkcp/listener.h"
#include "kernel/transport/mkcp/test_support.h"

namespace zelk::mkcp {
namespace {

using namespace std::chrono_literals;

netio::Task<void> EchoEach(std::shared_ptr<Listener> l) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    boost::asio::co_spawn(ex, zelk::testing::Echo(*c), boost::asio::detached);
  }
}

TEST(MkcpListener, DialledConversationEchoes) {
  const Config configs[] = {Config{}, Config{.Seed = "loopback", .Header = "wechat-video"}};
  for (const auto& cfg : configs) {
    SCOPED_TRACE(cfg.Header);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto pc = co_await dialer::ListenPacket(Context(), "udp", "127.0.0.1:0", {});
      CO_ASSERT_TRUE(pc);
      auto l = co_await Listen(Context(), *pc, cfg);
      CO_ASSERT_TRUE(l);
      const netio::Addr at = (*l)->Addr();
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, EchoEach(*l), boost::asio::detached);

      auto udp = co_await dialer::DialContext(Context(), "udp", at.String());
      CO_ASSERT_TRUE(udp);
      auto c = co_await Dial(Context(), *udp, cfg);
      CO_ASSERT_TRUE(c);
      std::string msg(120000, '\0');
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = char(i * 31 % 251);
      CO_ASSERT_TRUE(co_await (*c)->Write(testing::Bytes(msg)));
      std::string back(msg.size(), '\0');
      auto r = co_await netio::ReadFull(**c, std::as_writable_bytes(std::span(back)));
      CO_ASSERT_TRUE(r);
      EXPECT_TRUE(back == msg);
      EXPECT_EQ((*c)->RemoteAddr().String(), at.String());

      (void)(*l)->Close();
      (*c)->Terminate();
    });
  }
}

// The datagram of one segment as a dialler with cfg sends it.
std::vector<std::byte> DatagramOf(const Config& cfg, Segment s) {
  auto rec = std::make_shared<testing::RecordingTransport>();
  PacketWriter w(*NewSecurity(cfg), NewPacketHeader(cfg.Header), rec);
  auto framed = w.Frame(s);
  EXPECT_TRUE(w.Seal(framed));
  auto b = framed.Bytes();
  return {b.begin(), b.end()};
}

TEST(MkcpListener, ConversationsByAddressAndNumber) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    const Config cfg{.Header = "utp"};
    auto pc = co_await dialer::ListenPacket(Context(), "udp", "127.0.0.1:0", {});
    CO_ASSERT_TRUE(pc);
    auto l = co_await Listen(Context(), *pc, cfg);
    CO_ASSERT_TRUE(l);
    const netio::Addr at = (*l)->Addr();
    auto one = co_await dialer::ListenPacket(Context(), "udp", "127.0.0.1:0", {});
    auto two = co_await dialer::ListenPacket(Context(), "udp", "127.0.0.1:0", {});
    CO_ASSERT_TRUE(one && two);

    auto send = [&](netio::PacketConn& from, uint16_t conv, uint8_t cmd) -> netio::Task<void> {
      auto d = DatagramOf(cfg, CmdOnlySegment{.conv = conv, .cmd = cmd});
      EXPECT_TRUE(co_await from.WriteTo(d, at));
    };
    // A close command opens nothing; a ping does; the same number from another address is
    // another conversation; so is another number from the same address.
    co_await send(**one, 3, kCommandClose);
    co_await send(**one, 1, kCommandPing);
    co_await send(**one, 1, kCommandPing);
    co_await send(**one, 2, kCommandPing);
    co_await send(**two, 1, kCommandPing);
    std::vector<std::pair<uint16_t, uint16_t>> accepted;  // conversation, sender port
    for (int i = 0; i < 3; ++i) {
      auto c = co_await (*l)->Accept();
      CO_ASSERT_TRUE(c);
      auto mc = std::dynamic_pointer_cast<Conn>(*c);
      CO_ASSERT_TRUE(mc);
      accepted.emplace_back(mc->Conversation(), mc->RemoteAddr().port);
      EXPECT_EQ(mc->LocalAddr().port, at.port);
    }
    const uint16_t p1 = (*one)->LocalAddr().port, p2 = (*two)->LocalAddr().port;
    EXPECT_EQ(accepted, (std::vector<std::pair<uint16_t, uint16_t>>{{1, p1}, {2, p1}, {1, p2}}));

    // Closed: waiting Accepts fail, later datagrams are ignored.
    auto ex = co_await boost::asio::this_coro::executor;
    bool failed = false;
    boost::asio::co_spawn(
        ex,
        [&]() -> netio::Task<void> {
          auto c = co_await (*l)->Accept();
          failed = !c && c.error().Message() == "use of closed network connection";
        },
        boost::asio::detached);
    co_await net::testconn::Sleep(20ms);
    EXPECT_TRUE((*l)->Close());
    EXPECT_TRUE((*l)->Close());
    co_await net::testconn::Sleep(20ms);
    EXPECT_TRUE(failed);
    auto late = co_await (*l)->Accept();
    EXPECT_FALSE(late);
    (void)(*one)->Close();
    (void)(*two)->Close();
  });
}

}  // namespace
}  // namespace zelk::mkcp
