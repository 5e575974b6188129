// The mieru handler behind a real session: a CONNECT's metadata (name or IP destination, the
// mieru user, the listener's name) and a UDP ASSOCIATE whose datagrams reach the tunnel and
// whose replies come back, until a datagram with a broken SOCKS5 header ends the stream.
#include "kernel/listener/mieru/handle.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/run_task.h"  // CO_ASSERT
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/transport/mieru/associate.h"

namespace zelk::listener::mieru {
namespace {

namespace proto = zelk::mieru;
using boost::asio::ip::make_address;

proto::ServerProfile Server() {
  proto::ServerProfile p;
  p.users = {{"alice", "pw"}};
  return p;
}

proto::ClientProfile Client() {
  proto::ClientProfile c;
  c.username = "alice";
  c.password = "pw";
  return c;
}

struct Served {
  bool handled = false;  // Handle returned
};

netio::Task<void> Serve(netio::ConnPtr raw, std::shared_ptr<listener::testing::FakeTunnel> tunnel,
                        std::shared_ptr<Served> served) {
  auto a = co_await proto::ServerOpen(raw, Server());
  if (!a) co_return;
  co_await Handle(a->session, tunnel, a->request, {zelk::listener::inbound::WithInName("min")});
  served->handled = true;
  (void)a->session->Close();  // as the server library does once the handler returns
}

// A session to the handler for the command and target; the client's session.
netio::Task<Result<proto::SessionPtr>> Open(std::shared_ptr<listener::testing::FakeTunnel> tunnel,
                                            std::shared_ptr<Served> served, uint8_t command, std::string target) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto l = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", make_address("127.0.0.1"), 0));
  boost::asio::co_spawn(
      ex,
      [](std::shared_ptr<netio::TcpListener> l, std::shared_ptr<listener::testing::FakeTunnel> tunnel,
         std::shared_ptr<Served> served) -> netio::Task<void> {
        auto a = co_await l->Accept();
        (void)l->Close();
        if (a) boost::asio::co_spawn(a->executor, Serve(a->conn, tunnel, served), boost::asio::detached);
      }(l, tunnel, served),
      boost::asio::detached);
  auto raw = co_await netio::DialTCP(l->LocalAddr());
  if (!raw) co_return Fail(raw.error());
  co_return co_await proto::ClientOpen(*raw, Client(), command, *socks5::ParseAddr(target));
}

TEST(MieruHandle, ConnectMetadata) {
  struct {
    std::string target, host, ip;
  } cases[] = {{"example.org:443", "example.org", ""},
               {"[::ffff:10.1.2.3]:80", "", "10.1.2.3"},
               {"[2001:db8::7]:8080", "", "2001:db8::7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Sessions and the tunnel's replies on one loop, which outlives what either holds.
    listener::testing::Loop loop;
    auto tunnel = std::make_shared<listener::testing::FakeTunnel>(loop.Executor());
    auto served = std::make_shared<Served>();  // the server's task may end after the test's
    loop.Run([&]() -> netio::Task<void> {
      auto s = co_await Open(tunnel, served, proto::kCommandConnect, c.target);
      CO_ASSERT_TRUE(s.has_value());
      const std::string hi = "hello";
      CO_ASSERT_TRUE((co_await (*s)->Write(std::as_bytes(std::span(hi)))).has_value());
      std::array<std::byte, 16> b{};
      auto n = co_await (*s)->Read(b);
      CO_ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), *n), hi);  // the tunnel echoes
      (void)(*s)->Close();
    }());
    auto conns = tunnel->TCPConns();
    ASSERT_EQ(conns.size(), 1u);
    const auto& m = *conns[0].metadata;
    EXPECT_EQ(m.Type, api::Type::Mieru);
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP ? m.DstIP->to_string() : "", c.ip);
    EXPECT_EQ(m.InUser, "alice");
    EXPECT_EQ(m.InName, "min");
    EXPECT_EQ(m.SrcIP ? m.SrcIP->to_string() : "", "127.0.0.1");
  }
}

TEST(MieruHandle, UdpAssociateUntilABrokenHeader) {
  listener::testing::Loop loop;
  auto tunnel = std::make_shared<listener::testing::FakeTunnel>(loop.Executor());
  auto served = std::make_shared<Served>();
  loop.Run([&]() -> netio::Task<void> {
    auto s = co_await Open(tunnel, served, proto::kCommandUDPAssociate, "0.0.0.0:0");
    CO_ASSERT_TRUE(s.has_value());
    proto::AssociatePacketConn pc(*s);
    const std::string q = "query";
    const auto to = netio::Addr::FromIP("udp", make_address("10.0.0.9"), 53);
    CO_ASSERT_TRUE((co_await pc.WriteTo(std::as_bytes(std::span(q)), to)).has_value());
    std::array<std::byte, 64> b{};
    auto r = co_await pc.ReadFrom(b);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r->n), q);
    EXPECT_EQ(r->from.String(), "10.0.0.9:53");
    // Reserved bytes that are not zero: the handler stops reading the session.
    proto::FramedPacketConn raw(*s);
    const std::byte broken[] = {std::byte{1}, std::byte{1}, std::byte{0}, std::byte{1}, std::byte{10},
                                std::byte{0}, std::byte{0}, std::byte{9}, std::byte{0}, std::byte{53}};
    CO_ASSERT_TRUE((co_await raw.WriteTo(broken, to)).has_value());
    auto end = co_await pc.ReadFrom(b);
    EXPECT_FALSE(end.has_value());
    EXPECT_TRUE(served->handled);
    (void)(*s)->Close();
  }());
  auto packets = tunnel->UDPPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, "query");
  EXPECT_EQ(packets[0].metadata->Type, api::Type::Mieru);
  EXPECT_EQ(packets[0].metadata->InName, "min");
  EXPECT_EQ(packets[0].metadata->RemoteAddress(), "10.0.0.9:53");
}

}  // namespace
}  // namespace zelk::listener::mieru
