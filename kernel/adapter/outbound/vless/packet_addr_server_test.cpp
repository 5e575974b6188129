// The packet-address mode end to end against this kernel's VLESS server side: the request
// names the marker host, and every datagram carries its peer both ways.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vless/server.h"

namespace zelk::outbound::vless {
namespace {

using namespace testsupport;

// Answers each datagram with itself, so it comes back from the peer it was sent to.
netio::Task<void> ReflectPacketAddrOn(netio::ConnPtr conn, std::shared_ptr<std::string> seen) {
  auto req = co_await zelk::vless::ReadRequest(conn, [](const utils::UUID&) { return true; });
  if (!req) co_return;
  *seen = socks5::String(zelk::vless::ToSocksAddr(req->Dst)) + (req->Dst.UDP ? " udp" : " tcp");
  auto down = zelk::vless::NewServerConn(conn, *req);
  if (!down) co_return;
  auto pc = std::make_shared<zelk::vless::PacketConn>(*down, netio::Addr());
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (!d || !co_await pc->WriteTo(d->data.Bytes(), netio::Addr())) co_return;
  }
}

netio::Task<void> ReflectPacketAddr(std::shared_ptr<netio::TcpListener> ln, std::shared_ptr<std::string> seen) {
  auto a = co_await ln->Accept();
  if (!a) co_return;
  co_await boost::asio::co_spawn(a->executor, ReflectPacketAddrOn(a->conn, seen), boost::asio::use_awaitable);
}

TEST(VlessPacketAddrServer, DatagramsNameTheirPeers) {
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, LoopbackAt(0));
    CO_ASSERT_TRUE(ln);
    auto seen = std::make_shared<std::string>();
    boost::asio::co_spawn(ex, ReflectPacketAddr(*ln, seen), boost::asio::detached);
    auto adapter = BuildVlessEntry("udp: true, packet-addr: true, port: " + std::to_string((*ln)->LocalAddr().port));
    CO_ASSERT_TRUE(adapter);
    auto first = *netio::ParseAddrPort("udp", "192.0.2.7:53");
    auto pc = co_await (*adapter)->ListenPacketContext(Context(), Destination(first, constant::NetWork::UDP));
    CO_ASSERT_TRUE(pc);
    for (const char* peer : {"192.0.2.7:53", "[2001:db8::9]:5353"}) {
      auto to = *netio::ParseAddrPort("udp", peer);
      std::string msg = std::string("to ") + peer;
      CO_ASSERT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to));
      std::array<std::byte, 128> buf;
      auto back = co_await (*pc)->ReadFrom(buf);
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), back->n), msg);
      EXPECT_EQ(back->from, to);
    }
    EXPECT_EQ(*seen, "sp.packet-addr.v2fly.arpa:443 udp");
    (void)(*pc)->Close();
    (void)(*ln)->Close();
  });
}

}  // namespace
}  // namespace zelk::outbound::vless
