#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/uot/conn.h"
#include "kernel/transport/uot/server.h"

namespace zelk::uot {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;

netio::PacketConnPtr UotTestSocket(const boost::asio::any_io_executor& ex) {
  boost::asio::ip::udp::socket s(ex);
  s.open(boost::asio::ip::udp::v4());
  s.bind({boost::asio::ip::address_v4::loopback(), 0});
  return netio::NewUdpConn(std::move(s));
}

netio::Task<void> UotEchoOnce(netio::PacketConnPtr pc) {
  std::vector<std::byte> b(65536);
  for (int i = 0; i < 2; ++i) {
    auto r = co_await pc->ReadFrom(b);
    if (!r) co_return;
    (void)co_await pc->WriteTo(std::span(b).first(r->n), r->from);
  }
}

TEST(Uot, AddrFramesAsDocumented) {
  std::vector<std::byte> out;
  ASSERT_TRUE(AppendAddr(out, *netio::ParseAddrPort("udp", "1.2.3.4:53")));
  ASSERT_TRUE(AppendAddr(out, netio::Addr::FromFqdn("udp", "ab", 443)));
  EXPECT_EQ(out.size(), 7u + 6u);
  EXPECT_EQ(AsString(out), std::string("\0\1\2\3\4\0\x35"
                                       "\2\2ab\1\xbb",
                                       13));
  auto a = ParseAddr(out);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->addr.String(), "1.2.3.4:53");
  auto b = ParseAddr(std::span(out).subspan(7));
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->addr.String(), "ab:443");
  EXPECT_FALSE(ParseAddr(std::span(out).first(3)).value());  // incomplete: wait for more
  std::byte bad[] = {std::byte{9}, std::byte{0}};
  EXPECT_FALSE(ParseAddr(bad));
  auto req = EncodeRequest({false, *netio::ParseAddrPort("udp", "1.2.3.4:53")});
  ASSERT_TRUE(req);
  EXPECT_EQ(AsString(*req), std::string("\0\1\1\2\3\4\0\x35", 8));
  EXPECT_EQ(VersionOfMarker(MarkerHost(2)), 2);
  EXPECT_EQ(VersionOfMarker(MarkerHost(1)), 1);
  EXPECT_EQ(VersionOfMarker("example.com"), 0);
}

class UotRelay : public ::testing::TestWithParam<int> {};

// Two datagrams through our client, our server and a UDP echo, back with the echo's address;
// version 2 writes nothing before the first datagram.
TEST_P(UotRelay, DatagramsRoundTrip) {
  const int version = GetParam();
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [client, server] = co_await testing::TcpPair();
    auto echo = UotTestSocket(ex);
    boost::asio::co_spawn(ex, UotEchoOnce(echo), boost::asio::detached);
    auto target = echo->LocalAddr();
    std::shared_ptr<Conn> pc;
    if (version == 1) {
      pc = NewConn(client, {false, target});
    } else {
      auto lazy = NewLazyConn(client, {false, target});
      CO_ASSERT_TRUE(lazy);
      pc = *lazy;
      EXPECT_TRUE(pc->RequestPending());
      (void)server->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
      std::byte one[1];
      auto early = co_await server->Read(one);
      CO_ASSERT_FALSE(early);
      EXPECT_TRUE(early.error().IsTimeout());
      (void)server->SetReadDeadline(netio::kNoDeadline);
    }
    boost::asio::co_spawn(ex, Serve(server, version, UotTestSocket(ex)), boost::asio::detached);
    for (std::string msg : {std::string("first datagram"), std::string(3000, 'x')}) {
      CO_ASSERT_TRUE(co_await pc->WriteTo(AsBytes(msg), target));
      auto d = co_await pc->WaitReadFrom();
      CO_ASSERT_TRUE(d);
      EXPECT_TRUE(AsString(d->data.Bytes()) == msg) << d->data.Len();
      EXPECT_EQ(d->from.String(), target.String());
    }
    EXPECT_FALSE(pc->RequestPending());
    (void)pc->Close();
    (void)echo->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Versions, UotRelay, ::testing::Values(1, 2));

TEST(Uot, TruncatedFrameIsUnexpectedEof) {
  testing::RunTask([&]() -> netio::Task<void> {
    auto [client, server] = co_await testing::TcpPair();
    auto pc = NewConn(client, {});
    CO_ASSERT_TRUE(
        co_await server->Write(AsBytes(std::string("\0\1\2\3\4\0\x35\0\x10"
                                                   "abc",
                                                   12))));
    (void)server->Close();
    auto d = co_await pc->WaitReadFrom();
    CO_ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(ErrorKind::kUnexpectedEof)) << d.error().Message();
    auto big = co_await pc->WriteTo(std::vector<std::byte>(70000), *netio::ParseAddrPort("udp", "1.2.3.4:5"));
    CO_ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Message(), "uot: datagram too large");
  });
}

}  // namespace
}  // namespace zelk::uot
