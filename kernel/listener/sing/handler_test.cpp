// The common handler over real loopback streams, with a tunnel that records what reaches it
// and echoes it back.
#include "kernel/listener/sing/handler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/tcp_pair.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/transport/mux/client.h"
#include "kernel/transport/uot/conn.h"
#include "kernel/transport/vmess/codec/packet_addr.h"

namespace zelk::listener::sing {
namespace {

using listener::testing::FakeTunnel;
using listener::testing::Loop;

// A view over the caller's characters, not a copy, so the string has to outlive the write that is
// awaiting it.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }
std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// For well-formed literals, since the parse result is dereferenced without a check.
netio::Addr Tcp(std::string_view hostport) { return *netio::ParseAddrPort("tcp", hostport); }
netio::Addr Udp(std::string_view hostport) { return *netio::ParseAddrPort("udp", hostport); }

class HandlerTest : public ::testing::Test {
 protected:
  // The kind and the name are what later tests look for: Vmess returns as the metadata's Type and
  // as the network of a flow's key, and listener-name is the InName of streams and flows that
  // bring no option of their own.
  HandlerTest() {
    ListenerConfig c;
    c.Tunnel = tunnel_;
    c.Type = api::Type::Vmess;
    c.Additions = {inbound::WithInName("listener-name")};
    handler_ = ListenerHandler::New(std::move(c));
  }
  // Serves the accepted end of a pair to `destination` in the background; the dialled end.
  netio::Task<netio::ConnPtr> Serve(netio::Addr source, netio::Addr destination, ConnInfo info = {}) {
    auto [client, server] = co_await zelk::testing::TcpPair();
    // Detached because Serve has to return while the handler is still busy. co_spawn keeps the
    // lambda until its coroutine ends, so the captured copies, handler included, stay valid after
    // Serve's own parameters are gone.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [h = handler_, server, source, destination, info]() -> netio::Task<void> {
          (void)co_await h->NewConnection(server, source, destination, info);
        },
        boost::asio::detached);
    co_return client;
  }

  // Declared before the tunnel, whose initialiser takes its executor; members are destroyed in
  // reverse, so the handler and this reference to the tunnel go before the loop does.
  Loop loop_;
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>(loop_.Executor());
  ListenerHandlerPtr handler_;
};

// Also checks the source: it is given as an IPv4-mapped IPv6 address and has to be reported as
// plain IPv4.
TEST_F(HandlerTest, StreamMetadataTakesConnectionOptionsLast) {
  auto echoed = loop_.Run([&]() -> netio::Task<std::string> {
    // Sets the same InName as the listener's option, so the value seen at the end shows which of
    // the two was applied last.
    ConnInfo info{{inbound::WithInName("per-conn")}, "alice"};
    auto c = co_await Serve(Tcp("[::ffff:10.1.2.3]:4000"), netio::Addr::FromFqdn("tcp", "example.test", 443), info);
    (void)co_await c->Write(Bytes("ping"));
    // As long as "ping", so ReadFull completes only when the whole echo is back.
    std::array<std::byte, 4> b{};
    (void)co_await netio::ReadFull(*c, b);
    (void)c->Close();
    co_return Text(b);
  }());
  EXPECT_EQ(echoed, "ping");
  // An ASSERT, because indexing the recorded streams below needs at least one to be there.
  ASSERT_TRUE(tunnel_->WaitTCP(1));
  const auto& m = *tunnel_->TCPConns()[0].metadata;
  EXPECT_EQ(m.Type, api::Type::Vmess);
  EXPECT_EQ(m.Host, "example.test");
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_FALSE(m.RawDstAddr);  // a name has no raw address
  ASSERT_TRUE(m.RawSrcAddr);
  EXPECT_EQ(m.RawSrcAddr->String(), "10.1.2.3:4000");  // unmapped
  EXPECT_EQ(m.InName, "per-conn");
  EXPECT_EQ(m.InUser, "alice");
}

// The loop check pairs a stream's source with its raw destination, or with its inbound address
// where it has none (a name). Both must be where the connection arrived: with an IP target as
// the raw destination, a client whose port equalled the local port of one of our own DIRECT
// streams to that target was refused as a loop.
TEST_F(HandlerTest, TheLoopCheckMeetsWhereAStreamArrivedNotItsTarget) {
  for (const netio::Addr& target : {Tcp("127.0.0.1:443"), netio::Addr::FromFqdn("tcp", "example.test", 443)}) {
    SCOPED_TRACE(target.String());
    // The tunnel keeps the records of earlier rounds, so this is 0 for the IP target and 1 for the
    // name. It serves as the index of the new record, and one more is the count to wait for.
    const size_t before = tunnel_->TCPConns().size();
    auto arrived = loop_.Run([&]() -> netio::Task<std::string> {
      auto c = co_await Serve(Tcp("127.0.0.1:4000"), target);
      // The dialled end's remote address is the accepted end's local one, which is exactly where
      // the stream arrived.
      const std::string at = c->RemoteAddr().String();
      (void)co_await c->Write(Bytes("ping"));
      std::array<std::byte, 4> b{};
      (void)co_await netio::ReadFull(*c, b);
      (void)c->Close();
      co_return at;
    }());
    ASSERT_TRUE(tunnel_->WaitTCP(before + 1));
    const auto& m = *tunnel_->TCPConns()[before].metadata;
    // The target's port stays in the metadata for both kinds of target; only the raw and inbound
    // addresses follow the arrival.
    EXPECT_EQ(m.DstPort, 443);
    ASSERT_TRUE(m.InIP);
    EXPECT_EQ(fmt::format("{}:{}", api::IPString(m.InIP), m.InPort), arrived);
    if (target.ip) {
      ASSERT_TRUE(m.RawDstAddr);
      EXPECT_EQ(m.RawDstAddr->String(), arrived);
    } else {
      EXPECT_FALSE(m.RawDstAddr);
    }
  }
}

TEST_F(HandlerTest, OrdinaryHostIsNotSpecial) {
  EXPECT_FALSE(ListenerHandler::IsSpecialFqdn("example.test"));
  EXPECT_TRUE(ListenerHandler::IsSpecialFqdn(uot::kMarkerV1));
  EXPECT_TRUE(ListenerHandler::IsSpecialFqdn(mux::kMarkerHost));
  // Calls the parser directly, because NewConnection would hand an ordinary host to the tunnel and
  // the error would never show.
  auto r = loop_.Run([&]() -> netio::Task<Result<void>> {
    auto [client, server] = co_await zelk::testing::TcpPair();
    co_return co_await handler_->ParseSpecialFqdn(server, Tcp("127.0.0.1:1"), netio::Addr::FromFqdn("tcp", "x.test", 1),
                                                  {});
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not special fqdn");
}

// Both versions: datagrams reach the tunnel as UDP to their destinations, never as a stream to
// the marker, and the replies come back through the stream.
TEST_F(HandlerTest, UDPOverTCPBecomesDatagrams) {
  for (int version : {uot::kVersion1, uot::kVersion2}) {
    SCOPED_TRACE(version);
    auto reply = loop_.Run([&]() -> netio::Task<std::string> {
      auto c =
          co_await Serve(Tcp("127.0.0.1:5000"), netio::Addr::FromFqdn("tcp", std::string(uot::MarkerHost(version)), 0));
      auto pc = uot::NewClientConn(c, version, Udp("10.9.9.9:53"));
      // ASSERT macros contain a plain return and cannot be used in a coroutine, so failures come
      // back as text and show up in the comparison with the expected reply.
      if (!pc) co_return "client: " + pc.error().Message();
      (void)co_await (*pc)->WriteTo(Bytes("query"), Udp("10.9.9.9:53"));
      auto d = co_await (*pc)->WaitReadFrom();
      (void)(*pc)->Close();
      if (!d) co_return "read: " + d.error().Message();
      co_return Text(d->data.Bytes()) + " from " + d->from.String();
    }());
    EXPECT_EQ(reply, "query from 10.9.9.9:53");
  }
  // One datagram for each of the two versions.
  ASSERT_TRUE(tunnel_->WaitUDP(2));
  EXPECT_TRUE(tunnel_->TCPConns().empty());
  auto udp = tunnel_->UDPPackets();
  for (const auto& u : udp) {
    EXPECT_EQ(u.metadata->NetWork, api::NetWork::UDP);
    EXPECT_EQ(u.metadata->DstIP->to_string(), "10.9.9.9");
    // Serve was called without a ConnInfo, so the listener's own name applies.
    EXPECT_EQ(u.metadata->InName, "listener-name");
  }
}

// A flow to the packet-address marker: each datagram names its own destination, and each
// reply its source.
TEST_F(HandlerTest, PacketAddressFlowsCarryTheirOwnDestinations) {
  auto reply = loop_.Run([&]() -> netio::Task<std::string> {
    auto c = co_await Serve(Tcp("127.0.0.1:5000"), netio::Addr::FromFqdn("tcp", std::string(uot::kMarkerV2), 0));
    // The connection is fixed to the packet-address marker as its single destination, which leaves
    // the payload of each datagram as the place for its real address.
    auto pc = uot::NewLazyConn(c, {.IsConnect = true, .Destination = vmess::codec::PacketAddrDestination()});
    if (!pc) co_return pc.error().Message();
    std::string out;
    for (const char* to : {"10.2.2.2:53", "10.3.3.3:123"}) {
      auto d = vmess::codec::EncodePacketAddr(Udp(to), Bytes("q"));
      (void)co_await (*pc)->WriteTo(*d, vmess::codec::PacketAddrDestination());
      // Waiting for each reply before the next send keeps the recorded datagrams in sending order,
      // which the index checks at the end rely on.
      auto r = co_await (*pc)->WaitReadFrom();
      if (!r) co_return "read: " + r.error().Message();
      auto peer = vmess::codec::DecodePacketAddr(r->data.Bytes());
      if (!peer) co_return peer.error().Message();
      // The decoder returns the peer and the offset at which the payload starts; cutting there
      // leaves just the "q" that was sent.
      out += peer->first.String() + "=" + Text(r->data.Bytes().subspan(peer->second)) + ";";
    }
    (void)(*pc)->Close();
    co_return out;
  }());
  EXPECT_EQ(reply, "10.2.2.2:53=q;10.3.3.3:123=q;");
  ASSERT_TRUE(tunnel_->WaitUDP(2));
  EXPECT_EQ(tunnel_->UDPPackets()[0].metadata->DstIP->to_string(), "10.2.2.2");
  EXPECT_EQ(tunnel_->UDPPackets()[1].metadata->DstIP->to_string(), "10.3.3.3");
}

// Two flows of one client address get two keys; a reply after a flow ended fails.
TEST_F(HandlerTest, FlowsHaveOwnKeysAndEndCleanly) {
  // With the echo off, the replies in this test are the ones it writes itself through the recorded
  // packets.
  tunnel_->SetEchoUDP(false);
  for (int i = 0; i < 2; ++i) {
    loop_.Run([&]() -> netio::Task<void> {
      auto c = co_await Serve(Tcp("127.0.0.1:5000"), netio::Addr::FromFqdn("tcp", std::string(uot::kMarkerV1), 0));
      auto pc = uot::NewClientConn(c, uot::kVersion1, Udp("10.0.0.1:7"));
      (void)co_await (*pc)->WriteTo(Bytes("a"), Udp("10.0.0.1:7"));
      (void)co_await (*pc)->WriteTo(Bytes("b"), Udp("10.0.0.1:7"));
    }());
  }
  ASSERT_TRUE(tunnel_->WaitUDP(4));
  auto udp = tunnel_->UDPPackets();
  EXPECT_EQ(udp[0].packet->LocalAddr(), udp[1].packet->LocalAddr());
  EXPECT_NE(udp[0].packet->LocalAddr(), udp[2].packet->LocalAddr());
  EXPECT_EQ(udp[0].packet->LocalAddr().network, "Vmess");
  // The client streams closed when their tasks ended: the flows are over.
  auto late = loop_.Run([&]() -> netio::Task<std::string> {
    // The handler notices the closed stream in its own time, and until it clears the slot a write
    // may succeed or fail with some other error. Only the exact message ends the wait, which lasts
    // for 100 pauses of 20 ms, about 2 s.
    for (int tries = 0; tries < 100; ++tries) {
      auto w = co_await udp[0].packet->WriteBack(Bytes("late"), Udp("10.0.0.1:7"));
      if (!w && w.error().Message() == "writeBack to closed connection") co_return w.error().Message();
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return "still open";
  }());
  EXPECT_EQ(late, "writeBack to closed connection");
  // This packet belongs to the same ended flow, yet the address error is expected, because
  // WriteBack checks the address before it looks for the writer.
  auto missing = loop_.Run(udp[1].packet->WriteBack(Bytes("x"), netio::Addr{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "address is invalid");
}

// Dials every session straight into the handler as a stream to the multiplex marker.
class HandlerDialer final : public api::Dialer {
 public:
  explicit HandlerDialer(ListenerHandlerPtr h) : h_(std::move(h)) {}
  // Ignores the network and address asked for: each call makes a new loopback pair and serves its
  // accepted end as a multiplexed session.
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string, std::string) override {
    auto [client, server] = co_await zelk::testing::TcpPair();
    ++sessions;
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [h = h_, server, ended = ended_]() -> netio::Task<void> {
          (void)co_await h->NewConnection(server, *netio::ParseAddrPort("tcp", "127.0.0.1:6000"),
                                          netio::Addr::FromFqdn("tcp", std::string(mux::kMarkerHost), mux::kMarkerPort),
                                          {});
          // Reached only after NewConnection has returned, so a session that hangs leaves this
          // count behind sessions.
          ++*ended;
        },
        boost::asio::detached);
    co_return client;
  }
  // Whether every session the handler served has ended, within 5 s.
  bool WaitSessionsEnded() const {
    // Polls up to 250 times with 20 ms pauses. It blocks the calling thread, so call it from the
    // test body and not from a task on the loop that has to finish the sessions.
    for (int i = 0; i < 250 && *ended_ < sessions; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return *ended_ == sessions;
  }
  std::atomic<int> sessions{0};
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string, std::string, api::AddrPort) override {
    co_return Fail(Error("no udp"));
  }

 private:
  ListenerHandlerPtr h_;
  // Shared with the spawned tasks, so a session that ends after the dialer is gone still has a
  // counter to increment.
  std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(HandlerTest, MultiplexedStreamsComeBackAsConnections) {
  auto dialer = std::make_shared<HandlerDialer>(handler_);
  auto client = mux::Client::New({.dialer = dialer, .protocol = "smux"});
  ASSERT_TRUE(client);
  auto echoed = loop_.Run([&]() -> netio::Task<std::string> {
    std::string out;
    // Each stream sends its own host name, so an echo delivered to the wrong stream would change
    // the joined text. The first is closed before the second is opened, which gives the records
    // below their order.
    for (const char* host : {"one.test", "two.test"}) {
      auto s = co_await (*client)->DialContext(Context::Background(), netio::Addr::FromFqdn("tcp", host, 80));
      if (!s) co_return s.error().Message();
      (void)co_await (*s)->Write(Bytes(host));
      // Sized to the host name, 8 bytes for "one.test", so ReadFull stops exactly at the end of
      // the echo.
      std::string b(std::string_view(host).size(), '\0');
      (void)co_await netio::ReadFull(**s, std::as_writable_bytes(std::span(b)));
      out += b + ";";
      (void)(*s)->Close();
    }
    co_return out;
  }());
  EXPECT_EQ(echoed, "one.test;two.test;");
  ASSERT_TRUE(tunnel_->WaitTCP(2));
  EXPECT_EQ(tunnel_->TCPConns()[0].metadata->Host, "one.test");
  EXPECT_EQ(tunnel_->TCPConns()[1].metadata->Host, "two.test");
  // Closing the client's connections ends the handler's sessions.
  (*client)->Reset();
  EXPECT_TRUE(dialer->WaitSessionsEnded());
}

}  // namespace
}  // namespace zelk::listener::sing
