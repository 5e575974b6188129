// Dialling and listening over loopback UDP sockets: a stream both ways through one
// conversation, how datagrams open conversations, conversations spread over several sockets
// of one port on several threads, and a closed listener.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/loop_end_race.h"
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

// A UDP socket on 127.0.0.1:port (0: any) that shares its port (SO_REUSEPORT), on ex.
netio::PacketConnPtr SharingSocket(const boost::asio::any_io_executor& ex, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  boost::asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.assign(boost::asio::ip::udp::v4(), fd, ec);
  EXPECT_FALSE(ec);
  return netio::NewUdpConn(std::move(s));
}

// Several sockets of one port, each read on a strand of its own I/O thread: the system spreads
// the senders over them, and every conversation is served whole by the socket its datagrams
// reach (its replies leave from the same port), while the table and the accept queue are
// shared.
TEST(MkcpListener, ConversationsOverSeveralSocketsOfOnePort) {
  constexpr size_t kSockets = 4;
  constexpr int kConversations = 12;
  Runtime rt(kSockets);
  rt.Start();
  const auto threads = IoExecutorsOf(rt.Executor());
  ASSERT_EQ(threads.size(), kSockets);
  std::vector<Socket> sockets;
  for (const auto& ex : threads) {
    auto strand = NewStrandHere(ex);
    sockets.push_back(Socket{strand, SharingSocket(strand, sockets.empty() ? 0 : sockets[0].pc->LocalAddr().port)});
  }
  const Config cfg{.Seed = "spread"};
  auto l = Start(sockets, Context::Background(), cfg);
  ASSERT_TRUE(l) << l.error().Message();
  const netio::Addr at = (*l)->Addr();
  for (const auto& s : sockets) EXPECT_EQ(s.pc->LocalAddr().port, at.port);
  boost::asio::co_spawn(NewStrandOf(rt.Executor()), EchoEach(*l), boost::asio::detached);

  int intact = 0;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::shared_ptr<Conn>> conns;
    for (int i = 0; i < kConversations; ++i) {
      auto udp = co_await dialer::DialContext(Context(), "udp", at.String());
      CO_ASSERT_TRUE(udp);
      auto c = co_await Dial(Context(), *udp, cfg);
      CO_ASSERT_TRUE(c);
      conns.push_back(*c);
    }
    std::vector<std::string> sent;
    for (int i = 0; i < kConversations; ++i) {
      std::string msg(40000 + i * 1000, '\0');
      for (size_t k = 0; k < msg.size(); ++k) msg[k] = char((k * 7 + size_t(i)) % 253);
      CO_ASSERT_TRUE(co_await conns[i]->Write(testing::Bytes(msg)));
      sent.push_back(std::move(msg));
    }
    for (int i = 0; i < kConversations; ++i) {
      std::string back(sent[i].size(), '\0');
      auto r = co_await netio::ReadFull(*conns[i], std::as_writable_bytes(std::span(back)));
      if (r && back == sent[i] && conns[i]->RemoteAddr().String() == at.String()) ++intact;
      conns[i]->Terminate();
    }
  });
  (void)(*l)->Close();
  rt.Stop();
  EXPECT_EQ(intact, kConversations);
}

// The listener's context ends on another thread (a reload, the inbound's close) as the loop
// that serves its socket is destroyed, the listener held by its owner: the close that
// the end posts must reach nothing of that loop (ThreadSanitizer sees what it reaches).
TEST(MkcpListener, AContextEndingOnAnotherThreadAsTheLoopEndsReachesNothingOfIt) {
  using zelk::testing::LoopEnding;
  for (const LoopEnding when : {LoopEnding::kStopped, LoopEnding::kEndActionsRun, LoopEnding::kQueueLetsGo}) {
    SCOPED_TRACE(zelk::testing::Describe(when));
    zelk::testing::EndAContextAsTheLoopEnds(
        when, [](boost::asio::io_context& io, const Context& ctx) -> std::shared_ptr<void> {
          auto strand = boost::asio::make_strand(io);
          boost::asio::ip::udp::socket socket(strand, {boost::asio::ip::make_address("127.0.0.1"), 0});
          auto l = Start(strand, ctx, netio::NewUdpConn(std::move(socket)), Config{});
          EXPECT_TRUE(l) << l.error().Message();
          return l ? *l : nullptr;
        });
  }
}

}  // namespace
}  // namespace zelk::mkcp
