// CONNECT-IP over HTTP/3 between our client and our own server half: the request as the
// service expects it, the full tunnel's routes in a capsule, and TCP and UDP of a user-space IP
// stack carried through the tunnel to a server inside the far side's stack.
#include "kernel/transport/masque/h2_tunnel.h"
#include "kernel/transport/masque/h3_tunnel.h"
#include "kernel/transport/masque/l4_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/masque/uri.h"
#include "kernel/transport/quic/testing/test_support.h"
#include "tests/outbound/masque_test_server.h"

namespace zelk::masque {
namespace {

namespace qt = zelk::quic::testing;
using boost::asio::ip::make_address;

quic::Config DatagramsOn() {
  quic::Config c;
  c.max_datagram_frame_size = 1400;
  return c;
}

std::shared_ptr<tun::netstack::Stack> StackAt(const char* address) {
  tun::netstack::Options o;
  // A prefix of 32 bits covers the stack's own address alone, so the other stack is not a
  // neighbour on its subnet.
  o.local = {{make_address(address), 32}};
  o.mtu = 1100;  // an IP packet and its datagram framing fit a QUIC packet of 1,280 bytes
  return tun::netstack::Stack::New(o);
}

// The client stack's packets into the tunnel and the tunnel's into the stack.
netio::Task<void> PumpOut(std::shared_ptr<tun::netstack::Stack> stack, std::shared_ptr<IpConn> tunnel) {
  std::vector<buf::Buffer> packets;
  for (;;) {
    packets.clear();
    // Fails once the stack is closed, which is how the tests end this pump.
    auto n = co_await stack->ReadPackets(packets, 64);
    if (!n) co_return;
    for (auto& p : packets) {
      auto b = p.Bytes();
      auto w = co_await tunnel->WritePacket(std::span(reinterpret_cast<uint8_t*>(b.data()), b.size()));
      if (!w && w.error().Is(ErrorKind::kClosed)) co_return;  // a datagram that did not go is lost, as on a link
    }
  }
}
netio::Task<void> PumpIn(std::shared_ptr<tun::netstack::Stack> stack, std::shared_ptr<IpConn> tunnel) {
  for (;;) {
    // Ends with the tunnel, not with the stack, so a test has to close both to stop the two pumps.
    auto p = co_await tunnel->ReadPacket();
    if (!p) co_return;
    std::vector<std::byte> copy(reinterpret_cast<const std::byte*>(p->data()),
                                reinterpret_cast<const std::byte*>(p->data()) + p->size());
    stack->Write(copy);
  }
}

// An echo of the far stack: TCP on port 7, UDP on port 53.
netio::Task<void> EchoTCP(std::shared_ptr<tun::netstack::Listener> l) {
  // Accepts one connection and no more; a second dial to this port in the same test would find no
  // echo.
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::array<std::byte, 4096> b{};
  for (;;) {
    auto n = co_await (*c)->Read(b);
    if (!n || !co_await (*c)->Write(std::span(b).first(*n))) break;
  }
  (void)(*c)->Close();
}
netio::Task<void> EchoUDP(netio::PacketConnPtr pc) {
  // Larger than the stacks' MTU of 1,100, so a datagram sent in one packet fits whole.
  std::array<std::byte, 2048> b{};
  for (;;) {
    auto r = co_await pc->ReadFrom(b);
    // Answers the sender with exactly the r->n bytes received, which keeps one reply for each
    // datagram.
    if (!r || !co_await pc->WriteTo(std::span(b).first(r->n), r->from)) co_return;
  }
}

// TCP and UDP from the near stack to the far stack's echoes through the tunnel.
netio::Task<void> Exchange(std::shared_ptr<tun::netstack::Stack> near) {
  std::array<std::byte, 4096> b{};
  auto c = co_await near->DialTCP(netio::Addr::FromIP("tcp", make_address("10.9.0.1"), 7));
  // The CO_ form is needed because the plain ASSERT macros use return, which a coroutine does not
  // allow.
  CO_ASSERT_TRUE(c.has_value());
  // Far more than one packet: at an MTU of 1,100 the 20,000 bytes need at least 19 packets in each
  // direction.
  std::string sent(20000, 't');
  // A changing pattern, 'a' to 'z' and over again, lets the comparison notice pieces that arrive
  // out of order, which a single repeated letter would hide.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  CO_ASSERT_TRUE((co_await (*c)->Write(std::as_bytes(std::span(sent)))).has_value());
  std::string got;
  // TCP keeps no message borders, so the echo comes back in pieces. An early end leaves the loop,
  // and the comparison below then reports the shortfall.
  while (got.size() < sent.size()) {
    auto n = co_await (*c)->Read(b);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  EXPECT_EQ(got, sent);
  (void)(*c)->Close();

  // Port 0 lets the stack choose a free local port; the echo learns it from the datagram's source
  // address.
  auto pc = near->ListenUDP(0);
  CO_ASSERT_TRUE(pc.has_value());
  const std::string q = "a datagram through the tunnel";
  const auto to = netio::Addr::FromIP("udp", make_address("10.9.0.1"), 53);
  CO_ASSERT_TRUE((co_await (*pc)->WriteTo(std::as_bytes(std::span(q)), to)).has_value());
  // Reuses the TCP buffer, so only the first r->n bytes belong to the reply.
  auto r = co_await (*pc)->ReadFrom(b);
  CO_ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r->n), q);
  // Shows that the reply came from the far stack's UDP echo, with its address and port unchanged
  // by the tunnel.
  EXPECT_EQ(r->from.String(), "10.9.0.1:53");
  (void)(*pc)->Close();
}

TEST(MasqueH3Tunnel, CarriesTcpAndUdpOfAnIPStack) {
  tls::testing::TestPki pki;
  auto far = StackAt("10.9.0.1");
  auto st = std::make_shared<testing::ServerState>();
  // Set before the server starts, because ServeConnectIP reads the pointer without taking the
  // lock.
  st->stack = far;
  // Both echoes are bound before the client dials, so its first packets find an open port.
  auto listener = far->ListenTCP(7);
  ASSERT_TRUE(listener);
  auto udp = far->ListenUDP(53);
  ASSERT_TRUE(udp);
  qt::ServerThread server;
  // Spawned on the server's io_context, so the echoes run beside ServeConnectIP and not on the
  // client's side.
  boost::asio::co_spawn(server.io, EchoTCP(*listener), boost::asio::detached);
  boost::asio::co_spawn(server.io, EchoUDP(*udp), boost::asio::detached);
  // The handler passes st on as an argument, so the coroutine owns its own reference and does not
  // depend on the lambda's capture.
  qt::StartServer(
      server, qt::ServerTls(pki), [st](std::shared_ptr<quic::Connection> c) { return testing::ServeConnectIP(c, st); },
      DatagramsOn());
  auto near = StackAt("10.9.0.2");
  // Capturing by reference is fine here because RunTask returns only after the task is done, while
  // the locals are still in scope.
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto conn = co_await qt::DialLocal(pki, server.port, DatagramsOn());
    CO_ASSERT_TRUE(conn.has_value());
    auto tunnel = co_await ConnectTunnel(*conn, "https://masque.example.test/masque/ip");
    CO_ASSERT_TRUE(tunnel.has_value());
    auto ex = co_await boost::asio::this_coro::executor;
    // The pumps have to run before Exchange: without them the first TCP packet would never leave
    // the near stack.
    boost::asio::co_spawn(ex, PumpOut(near, tunnel->conn), boost::asio::detached);
    boost::asio::co_spawn(ex, PumpIn(near, tunnel->conn), boost::asio::detached);

    co_await Exchange(near);

    // Closing ends the pumps (their task would hold the test's io_context otherwise).
    (void)tunnel->conn->Close();
    // Releases PumpOut, which waits on the stack; closing the tunnel above releases PumpIn.
    near->Close();
    EXPECT_TRUE((*conn)->CloseWithError(0, ""));
  });
  EXPECT_EQ(st->Field(":method"), "CONNECT");
  EXPECT_EQ(st->Field(":protocol"), "cf-connect-ip");
  EXPECT_EQ(st->Field(":authority"), "masque.example.test");
  EXPECT_EQ(st->Field(":path"), "/masque/ip");
  EXPECT_EQ(st->Field("capsule-protocol"), "?1");
  // Field gives an empty string for an absent field, so this holds when the client sends no user
  // agent.
  EXPECT_EQ(st->Field("user-agent"), "");
  // Taken only after the Field calls, since Field locks the same mutex and std::mutex must not be
  // locked twice by one thread.
  std::lock_guard lock(st->mu);
  ASSERT_FALSE(st->capsules.empty());
  // The route advertisement has to be the first capsule the client sends.
  EXPECT_EQ(st->capsules[0].type, static_cast<uint64_t>(CapsuleType::RouteAdvertisement));
  EXPECT_EQ(*DecodeRouteAdvertisement(st->capsules[0].value), FullTunnelRoutes());
  // A loose lower bound: the 20,000 bytes of Exchange alone take at least 19 packets of 1,100
  // bytes.
  EXPECT_GT(st->datagramsIn, 10);
}

TEST(MasqueH3Tunnel, RefusalsOfTheDial) {
  // 403 is a plain refusal. 201 lies in the success range, yet the client must still refuse it,
  // and it words that error differently.
  for (int status : {403, 201}) {
    SCOPED_TRACE(status);
    tls::testing::TestPki pki;
    auto st = std::make_shared<testing::ServerState>();
    // Needed although no tunnel comes about, as the server starts reading from the stack after any
    // response it manages to send.
    st->stack = StackAt("10.9.0.1");
    st->status = status;
    qt::ServerThread server;
    qt::StartServer(
        server, qt::ServerTls(pki),
        [st](std::shared_ptr<quic::Connection> c) { return testing::ServeConnectIP(c, st); }, DatagramsOn());
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto conn = co_await qt::DialLocal(pki, server.port, DatagramsOn());
      CO_ASSERT_TRUE(conn.has_value());
      auto tunnel = co_await ConnectTunnel(*conn, "https://masque.example.test/");
      CO_ASSERT_FALSE(tunnel.has_value());
      if (status == 403) {
        EXPECT_EQ(tunnel.error().Message(), "failed to dial connect-ip: connect-ip: server responded with 403");
      } else {
        EXPECT_EQ(tunnel.error().Message(), "failed to dial connect-ip: 201 Created");
      }
      EXPECT_TRUE((*conn)->CloseWithError(0, ""));
    });
  }
  // Templates with variables and URIs that are not https fail before any request.
  EXPECT_EQ(ParseTunnelURI("https://h/.well-known/masque/ip/{target}/{ipproto}/").error().Message(),
            "connect-ip: IP flow forwarding not supported");
  EXPECT_EQ(ParseTunnelURI("http://h/").error().Message(), "connect-ip: failed to parse URI: the scheme must be https");
  // The brackets of an IPv6 literal are dropped from host and the query stays in path.
  // AuthorityWithPort puts the brackets back and adds 443 when the URI names no port.
  auto u = ParseTunnelURI("https://[2001:db8::1]/ip?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "2001:db8::1");
  EXPECT_EQ(u->path, "/ip?x=1");
  EXPECT_EQ(AuthorityWithPort(*u), "[2001:db8::1]:443");
  EXPECT_EQ(AuthorityWithPort(*ParseTunnelURI("https://h:8443")), "h:8443");
}

// A server whose datagrams cannot hold the smallest IP packet (68 bytes): no tunnel.
TEST(MasqueH3Tunnel, DatagramsTooSmallForAnIPPacketAreRefused) {
  tls::testing::TestPki pki;
  auto st = std::make_shared<testing::ServerState>();
  st->stack = StackAt("10.9.0.1");
  qt::ServerThread server;
  quic::Config small;
  // Only the server's limit is small; the client keeps 1,400. The refusal thus comes from what the
  // client may send: 60 less 5 bytes of framing leaves 55, below the 68 required.
  small.max_datagram_frame_size = 60;
  qt::StartServer(
      server, qt::ServerTls(pki), [st](std::shared_ptr<quic::Connection> c) { return testing::ServeConnectIP(c, st); },
      small);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto conn = co_await qt::DialLocal(pki, server.port, DatagramsOn());
    CO_ASSERT_TRUE(conn.has_value());
    auto tunnel = co_await ConnectTunnel(*conn, "https://masque.example.test/");
    CO_ASSERT_FALSE(tunnel.has_value());
    // 60 less the frame's type and length, the quarter stream ID and the context ID.
    EXPECT_EQ(tunnel.error().Message(),
              "failed to dial connect-ip: the server's datagrams carry IP packets of 55 bytes at most");
    EXPECT_TRUE((*conn)->CloseWithError(0, ""));
  });
}

TEST(MasqueH2Tunnel, CarriesTcpAndUdpOfAnIPStack) {
  auto far = StackAt("10.9.0.1");
  auto st = std::make_shared<testing::ServerState>();
  st->stack = far;
  auto listener = far->ListenTCP(7);
  ASSERT_TRUE(listener);
  auto udp = far->ListenUDP(53);
  ASSERT_TRUE(udp);
  qt::ServerThread server;  // its io runs the far side
  // Port 0 takes a free loopback port, which the client reads back through LocalAddr. No TLS is
  // involved on this path.
  auto tcp = *netio::ListenTCP(server.io.get_executor(), netio::Addr::FromIP("tcp", make_address("127.0.0.1"), 0));
  boost::asio::co_spawn(server.io, EchoTCP(*listener), boost::asio::detached);
  boost::asio::co_spawn(server.io, EchoUDP(*udp), boost::asio::detached);
  boost::asio::co_spawn(
      server.io,
      [](std::shared_ptr<netio::TcpListener> l, std::shared_ptr<testing::ServerState> st) -> netio::Task<void> {
        // One connection is enough for the test, so the listener is closed right after this
        // accept, whether it succeeded or not.
        auto a = co_await l->Accept();
        (void)l->Close();
        if (a) boost::asio::co_spawn(a->executor, testing::ServeConnectIPOverH2(a->conn, st), boost::asio::detached);
      }(tcp, st),
      boost::asio::detached);
  // Started after the coroutines are spawned, because io.run() returns at once on an io_context
  // that has no work.
  server.thread = std::thread([&io = server.io] { io.run(); });
  auto near = StackAt("10.9.0.2");
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto conn = co_await netio::DialTCP(tcp->LocalAddr());
    CO_ASSERT_TRUE(conn.has_value());
    auto tunnel = co_await ConnectTunnelH2(*conn, "https://masque.example.test/masque/ip");
    CO_ASSERT_TRUE(tunnel.has_value());
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, PumpOut(near, tunnel->conn), boost::asio::detached);
    boost::asio::co_spawn(ex, PumpIn(near, tunnel->conn), boost::asio::detached);
    co_await Exchange(near);
    (void)tunnel->conn->Close();
    near->Close();
    // ConnectTunnelH2 hands back the session beside the tunnel, and the test closes it separately,
    // after the tunnel.
    tunnel->session->Close();
  });
  // ServeConnectIPOverH2 also closes this stack when its tunnel ends, on the server's thread, so
  // either call may come first.
  far->Close();
  EXPECT_EQ(st->Field(":method"), "CONNECT");
  // Here the authority carries the port, unlike the HTTP/3 request, which names the bare host.
  EXPECT_EQ(st->Field(":authority"), "masque.example.test:443");
  // A classic CONNECT has no path, and the /masque/ip of the URI is not sent; the protocol goes in
  // a header field, checked next.
  EXPECT_EQ(st->Field(":path"), "");
  EXPECT_EQ(st->Field("cf-connect-proto"), "cf-connect-ip");
  EXPECT_EQ(st->Field("pq-enabled"), "false");
  EXPECT_EQ(st->Field("user-agent"), "");
  std::lock_guard lock(st->mu);
  EXPECT_GT(st->datagramsIn, 10);
}

// A loopback TCP echo; its port.
uint16_t StartEcho(boost::asio::io_context& io, std::shared_ptr<netio::TcpListener>* keep) {
  *keep = *netio::ListenTCP(io.get_executor(), netio::Addr::FromIP("tcp", make_address("127.0.0.1"), 0));
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<netio::TcpListener> l) -> netio::Task<void> {
        for (;;) {
          auto a = co_await l->Accept();
          // The caller holds the listener through keep, and closing it there makes the accept fail
          // and ends this loop.
          if (!a) co_return;
          // Each connection gets its own echo, as the client under test holds two streams open at
          // once.
          boost::asio::co_spawn(a->executor, testing::EchoConn(a->conn), boost::asio::detached);
        }
      }(*keep),
      boost::asio::detached);
  return (*keep)->LocalAddr().port;
}

TEST(MasqueL4Client, StreamsShareOneConnectionAndRefusalsAreReported) {
  tls::testing::TestPki pki;
  qt::ServerThread server;
  std::shared_ptr<netio::TcpListener> echo;
  const uint16_t echoPort = StartEcho(server.io, &echo);
  // No datagram configuration is passed, since the layer-4 mode carries its bytes in stream
  // frames.
  qt::StartServer(server, qt::ServerTls(pki), [](std::shared_ptr<quic::Connection> c) { return testing::ServeL4(c); });
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    const uint16_t port = server.port;
    // The client calls this function whenever it needs a QUIC connection, so Dials() can show
    // whether streams share one. The Context is not used by the local dial.
    L4Client client([&pki, port](Context) { return qt::DialLocal(pki, port); }, Context::Background());
    const std::string target = "127.0.0.1:" + std::to_string(echoPort);
    // Two dials at once on a fresh client dial QUIC once.
    auto ex = co_await boost::asio::this_coro::executor;
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs both dials concurrently and resumes when both are done, so the second
    // starts while the first has no connection yet.
    auto [first, other] = co_await (client.DialContext(Context::Background(), "tcp", target) &&
                                    client.DialContext(Context::Background(), "tcp", target));
    CO_ASSERT_TRUE(first.has_value());
    CO_ASSERT_TRUE(other.has_value());
    EXPECT_EQ(client.Dials(), 1);
    // Both connections are used in turn while both are open, which shows that the shared QUIC
    // connection keeps their bytes apart.
    for (auto* c : {&*first, &*other}) {
      const std::string hi = "through the layer-4 mode";
      CO_ASSERT_TRUE((co_await (*c)->Write(std::as_bytes(std::span(hi)))).has_value());
      std::string got;
      std::array<std::byte, 256> b{};
      while (got.size() < hi.size()) {
        auto n = co_await (*c)->Read(b);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      EXPECT_EQ(got, hi);
      (void)(*c)->Close();
    }
    // Binding a free port and closing it again gives an address where nothing listens, so the
    // server's TCP dial fails and it answers 502.
    std::shared_ptr<netio::TcpListener> closed =
        *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", make_address("127.0.0.1"), 0));
    const std::string nowhere = "127.0.0.1:" + std::to_string(closed->LocalAddr().port);
    (void)closed->Close();
    auto refused = co_await client.DialContext(Context::Background(), "tcp", nowhere);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "CONNECT rejected with status 502");
    // A rejected CONNECT costs only its own stream: the client keeps the QUIC connection and has
    // not dialled again.
    EXPECT_EQ(client.Dials(), 1);
    client.Close();
  });
  (void)echo->Close();
}

}  // namespace
}  // namespace zelk::masque
