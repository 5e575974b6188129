// The MASQUE outbound's tunnel life against our own server half: connections that arrive at
// once share one tunnel start, a tunnel the server ends is opened again by the next connection
// on the same IP stack, the stack's packets fit a tunnel whose datagrams are small, a start
// that gets no answer ends at the handshake timeout or with the caller's context, and a tunnel
// goes with its event loop, also when the outbound closes from another thread as the loop ends.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "kernel/adapter/outbound/l3_test_support.h"
#include "kernel/adapter/outbound/masque/masque.h"
#include "kernel/common/runtime/loop_end.h"
#include "kernel/common/testing/loop_end_race.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/masque/tls_config.h"
#include "kernel/transport/quic/testing/test_support.h"
#include "tests/outbound/masque_test_server.h"

namespace zelk::outbound {
namespace {

namespace qt = zelk::quic::testing;
using boost::asio::ip::make_address;
using namespace std::chrono_literals;

std::string Der64(EVP_PKEY* k, bool pub) {
  const int len = pub ? i2d_PUBKEY(k, nullptr) : i2d_PrivateKey(k, nullptr);
  std::vector<unsigned char> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  pub ? i2d_PUBKEY(k, &p) : i2d_PrivateKey(k, &p);
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), len)));
  return out;
}

netio::Task<void> EchoAll(std::shared_ptr<tun::netstack::Listener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, masque::testing::EchoConn(*c),
                          boost::asio::detached);
  }
}

// Writes the text while reading its echo back.
netio::Task<bool> Echoes(api::ConnPtr c, std::string text) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto write = [&]() -> netio::Task<bool> {
    co_return (co_await c->Write(std::as_bytes(std::span(text)))).has_value();
  };
  auto read = [&]() -> netio::Task<std::string> {
    std::string got;
    std::array<std::byte, 16384> b{};
    while (got.size() < text.size()) {
      auto n = co_await c->Read(b);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    co_return got;
  };
  auto [wrote, got] = co_await (write() && read());
  co_return wrote&& got == text;
}

api::MetadataPtr To(const char* ip, uint16_t port) {
  auto m = std::make_shared<api::Metadata>();
  m->DstIP = make_address(ip);
  m->DstPort = port;
  return m;
}

struct Keys {
  ca::EvpPkeyPtr server{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  ca::EvpPkeyPtr client{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  MasqueOption Option(uint16_t port) const {
    MasqueOption o;
    o.Name = "mq";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.PrivateKey = Der64(client.get(), false);
    o.PublicKey = Der64(server.get(), true);
    o.Ip = "10.9.0.2";
    o.UDP = true;
    o.URI = "https://masque.example.test/masque/ip";
    return o;
  }
};

// Our server half on `server`, taking datagrams of up to `datagrams` bytes, its far stack's
// echo on port 7. The far stack takes 1,500-byte packets, so that only the client's stack
// bounds the segments of both directions.
std::shared_ptr<masque::testing::ServerState> StartEchoServer(qt::ServerThread& server, const Keys& keys,
                                                              uint64_t datagrams) {
  tun::netstack::Options so;
  so.local = {{make_address("10.9.0.1"), 32}};
  so.mtu = 1500;
  auto st = std::make_shared<masque::testing::ServerState>();
  st->stack = tun::netstack::Stack::New(so);
  auto tls = std::make_shared<tls::ServerConfig>();
  tls->certificate = *masque::GenerateCert(keys.server.get());
  tls->alpn = {"h3"};
  boost::asio::co_spawn(server.io, EchoAll(*st->stack->ListenTCP(7)), boost::asio::detached);
  quic::Config qc;
  qc.max_datagram_frame_size = datagrams;
  qt::StartServer(
      server, tls, [st](std::shared_ptr<quic::Connection> c) { return masque::testing::ServeConnectIP(c, st); }, qc);
  return st;
}

// That server with an outbound to it; the far stack closes with the rig.
struct EchoRig {
  explicit EchoRig(uint64_t datagrams) : st(StartEchoServer(server, keys, datagrams)) {
    auto m = NewMasque(keys.Option(server.port));
    EXPECT_TRUE(m) << m.error().Message();
    if (m) masq = *m;
  }
  ~EchoRig() { st->stack->Close(); }
  Keys keys;
  qt::ServerThread server;
  std::shared_ptr<masque::testing::ServerState> st;
  std::shared_ptr<Masque> masq;
};

TEST(MasqueOutboundLifecycle, OneStartForConcurrentDialsAndARestartAfterTheServerEndsTheTunnel) {
  Keys keys;
  tun::netstack::Options so;
  so.local = {{make_address("10.9.0.1"), 32}};
  so.mtu = 1500;  // the client's full-sized packets (its stack's 1,280 bytes) go out
  auto st = std::make_shared<masque::testing::ServerState>();
  st->stack = tun::netstack::Stack::New(so);
  st->keepStack = true;
  auto tls = std::make_shared<tls::ServerConfig>();
  tls->certificate = *masque::GenerateCert(keys.server.get());
  tls->alpn = {"h3"};
  // The server's connections, to end them from the test.
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<quic::Connection>, boost::asio::any_io_executor>> conns;
  qt::ServerThread server;
  boost::asio::co_spawn(server.io, EchoAll(*st->stack->ListenTCP(7)), boost::asio::detached);
  quic::Config qc;
  qc.max_datagram_frame_size = 65535;
  qt::StartServer(
      server, tls,
      [&, st](std::shared_ptr<quic::Connection> c) -> netio::Task<void> {
        {
          std::lock_guard lock(mu);
          conns.emplace_back(c, co_await boost::asio::this_coro::executor);
        }
        co_await masque::testing::ServeConnectIP(c, st);
      },
      qc);
  auto m = NewMasque(keys.Option(server.port));
  ASSERT_TRUE(m) << m.error().Message();
  auto masq = *m;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [first, other] = co_await (masq->DialContext(Context::Background(), To("10.9.0.1", 7)) &&
                                    masq->DialContext(Context::Background(), To("10.9.0.1", 7)));
    CO_ASSERT_TRUE(first.has_value());
    CO_ASSERT_TRUE(other.has_value());
    EXPECT_EQ(masq->Tunnels(), 1);
    // More than the QUIC packets of the first flight hold: the datagrams grow with the path.
    std::string big(2 << 20, 'u');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    EXPECT_TRUE(co_await Echoes(*first, big));
    EXPECT_TRUE(co_await Echoes(*other, "second connection"));
    (void)(*first)->Close();
    (void)(*other)->Close();

    // The server ends the tunnel: the outbound notices, and the next dial opens a new one.
    {
      std::lock_guard lock(mu);
      CO_ASSERT_EQ(conns.size(), 1u);
      boost::asio::post(conns[0].second, [c = conns[0].first] { (void)c->CloseWithError(0x100, "bye"); });
    }
    EXPECT_TRUE(co_await qt::WaitUntil([&] { return !masq->Running(); }));
    auto again = co_await masq->DialContext(Context::Background(), To("10.9.0.1", 7));
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(co_await Echoes(*again, "after the restart"));
    EXPECT_EQ(masq->Tunnels(), 2);
    (void)(*again)->Close();
    (void)masq->Close();
    // Once closed, no tunnel is started again.
    auto closed = co_await masq->DialContext(Context::Background(), To("10.9.0.1", 7));
    EXPECT_FALSE(closed.has_value());
  });
  {
    // The connections go on their own strands, before the server's io_context ends.
    std::lock_guard lock(mu);
    for (auto& [c, ex] : conns) boost::asio::post(ex, [c = std::move(c)] {});
    conns.clear();
  }
  std::lock_guard lock(st->mu);
  EXPECT_EQ(st->tunnels, 2);
  st->stack->Close();
}

// A server that takes small datagrams: nothing in the tunnel cuts a packet or tells the stack
// that one was too big, so the stack's own packets must fit, or every full-sized TCP segment
// is dropped at the tunnel and sent again forever.
TEST(MasqueOutboundLifecycle, TcpThroughATunnelOfSmallDatagramsArrivesWhole) {
  EchoRig rig(900);  // the QUIC packets would carry more
  auto& masq = rig.masq;
  ASSERT_TRUE(masq);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto c = co_await masq->DialContext(Context::Background(), To("10.9.0.1", 7));
    CO_ASSERT_TRUE(c.has_value());
    // A few dozen round trips of loopback at most; a flow whose segments are dropped never ends.
    (void)(*c)->SetDeadline(Clock::now() + std::chrono::seconds(30));
    std::string big(256 << 10, 'm');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
    EXPECT_TRUE(co_await Echoes(*c, big));
    (void)(*c)->Close();
    // The datagram frame less its type and length, the quarter stream ID and the context ID.
    EXPECT_LE(masq->StackMTU(), 900u - 3 - 2);
    (void)masq->Close();
  });
  std::lock_guard lock(rig.st->mu);
  EXPECT_GT(rig.st->datagramsIn, 256);  // 256 KiB went in packets of less than 1 KiB each
}

// Datagrams that hold a valid IP packet but not the stack's smallest MTU would leave its TCP
// segments of a few hundred bytes at best: the tunnel is refused with what it could carry.
TEST(MasqueOutboundLifecycle, ATunnelWhoseDatagramsCannotHoldTheSmallestMtuIsRefused) {
  EchoRig rig(500);
  auto& masq = rig.masq;
  ASSERT_TRUE(masq);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto c = co_await masq->DialContext(Context::Background(), To("10.9.0.1", 7));
    CO_ASSERT_FALSE(c.has_value());
    // The datagram frame less its type and length, the quarter stream ID and the context ID.
    EXPECT_EQ(c.error().Message(),
              "connect-ip: the server's datagrams carry IP packets of 495 bytes at most, below the 576 the IP stack "
              "needs");
    EXPECT_FALSE(masq->Running());
    (void)masq->Close();
  });
}

TEST(MasqueOutboundLifecycle, AStartWithoutAnswerEndsAtTheTimeoutOrWithTheCaller) {
  Keys keys;
  // A UDP port that never answers.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {make_address("127.0.0.1"), 0});
  const uint16_t port = silent.local_endpoint().port();
  struct Case {
    int handshakeTimeout;
    std::chrono::milliseconds callerTimeout;
    ErrorKind kind;
  };
  for (const auto& c : std::vector<Case>{{1, std::chrono::milliseconds(0), ErrorKind::kDeadlineExceeded},
                                         {0, std::chrono::milliseconds(300), ErrorKind::kDeadlineExceeded},
                                         {30, std::chrono::milliseconds(300), ErrorKind::kDeadlineExceeded}}) {
    SCOPED_TRACE(c.handshakeTimeout);
    auto o = keys.Option(port);
    o.HandshakeTimeout = c.handshakeTimeout;
    auto m = NewMasque(o);
    ASSERT_TRUE(m);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      Context ctx = Context::Background();
      CancelFunc cancel;
      if (c.callerTimeout.count() > 0) std::tie(ctx, cancel) = WithTimeout(ctx, c.callerTimeout);
      const auto start = std::chrono::steady_clock::now();
      auto r = co_await (*m)->DialContext(ctx, To("10.9.0.1", 7));
      const auto took = std::chrono::steady_clock::now() - start;
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(c.kind)) << r.error().Message();
      // Well before the QUIC layer's own 10 s handshake limit.
      EXPECT_LT(took, std::chrono::seconds(8));
      EXPECT_FALSE((*m)->Running());
      (void)(*m)->Close();
    });
  }
}

// The event loop that ran a tunnel ends before the outbound does: its tasks go with it, and so
// must the tunnel, so that the outbound's later close reaches nothing of that loop.
TEST(MasqueOutboundLifecycle, ATunnelGoesWithTheEventLoopThatRanIt) {
  EchoRig rig(65535);
  auto& masq = rig.masq;
  ASSERT_TRUE(masq);
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> netio::Task<void> {
          auto c = co_await masq->DialContext(Context::Background(), To("10.9.0.1", 7));
          CO_ASSERT_TRUE(c.has_value());
          EXPECT_TRUE(co_await Echoes(*c, "through the tunnel"));
          (void)(*c)->Close();
        },
        [&](std::exception_ptr) { io.stop(); });
    io.run();
    EXPECT_TRUE(masq->Running());
  }
  // The loop's tasks are gone, and the tunnel with them: the next dial would start another.
  // Before, the tunnel lived on in its own context's action, which the close below ran.
  EXPECT_FALSE(masq->Running()) << "the tunnel outlived its event loop";
  (void)masq->Close();
  masq.reset();
}

// Datagrams on the port come back to their sender.
netio::Task<void> EchoDatagrams(netio::PacketConnPtr pc) {
  std::array<std::byte, 2048> b{};
  for (;;) {
    auto r = co_await pc->ReadFrom(b);
    if (!r) co_return;
    (void)co_await pc->WriteTo(std::span(b).first(r->n), r->from);
  }
}

// Our server half whose far stack, kept across tunnels, echoes datagrams on port 9; its
// connections are kept so that the test can end a tunnel as the server would. A silent one
// takes the connection and the client's control stream and answers nothing, so that a start
// waits for its CONNECT-IP answer.
struct DatagramEchoServer {
  Keys keys;
  std::shared_ptr<masque::testing::ServerState> st = std::make_shared<masque::testing::ServerState>();
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<quic::Connection>, boost::asio::any_io_executor>> conns;
  int ended = 0;                    // tunnels the server has left
  std::atomic<bool> asked = false;  // silent: the client's control stream came, its start waits
  qt::ServerThread server;
  netio::PacketConnPtr udp;

  explicit DatagramEchoServer(bool silent = false) {
    tun::netstack::Options so;
    so.local = {{make_address("10.9.0.1"), 32}};
    so.mtu = 1500;
    st->stack = tun::netstack::Stack::New(so);
    st->keepStack = true;
    auto tls = std::make_shared<tls::ServerConfig>();
    tls->certificate = *masque::GenerateCert(keys.server.get());
    tls->alpn = {"h3"};
    if (auto u = st->stack->ListenUDP(9)) udp = *u;
    if (udp) boost::asio::co_spawn(server.io, EchoDatagrams(udp), boost::asio::detached);
    quic::Config qc;
    qc.max_datagram_frame_size = 65535;
    qt::StartServer(
        server, tls,
        [this, silent](std::shared_ptr<quic::Connection> c) -> netio::Task<void> {
          {
            std::lock_guard lock(mu);
            conns.emplace_back(c, co_await boost::asio::this_coro::executor);
          }
          if (silent) {
            if (co_await c->AcceptStream(false)) asked.store(true);
            co_return;
          }
          co_await masque::testing::ServeConnectIP(c, st);
          std::lock_guard lock(mu);
          ++ended;
        },
        qc);
  }
  // The outbound must be closed first, so that nothing waits on the stack.
  ~DatagramEchoServer() {
    {
      // The connections go on their own strands, before the server's io_context ends.
      std::lock_guard lock(mu);
      for (auto& [c, ex] : conns) boost::asio::post(ex, [c = std::move(c)] {});
      conns.clear();
    }
    if (udp) (void)udp->Close();
    st->stack->Close();
  }
  size_t Tunnels() {
    std::lock_guard lock(mu);
    return conns.size();
  }
  int Ended() {
    std::lock_guard lock(mu);
    return ended;
  }
  // An outbound to this server; null when the server or the outbound could not be made.
  std::shared_ptr<Masque> NewOutbound() {
    auto m = NewMasque(keys.Option(server.port));
    EXPECT_TRUE(m) << m.error().Message();
    return m && udp ? *m : nullptr;
  }
  // Ends the newest tunnel from the server's side.
  void EndNewest() {
    std::lock_guard lock(mu);
    if (!conns.empty())
      boost::asio::post(conns.back().second, [c = conns.back().first] { (void)c->CloseWithError(0x100, "bye"); });
  }
};

// One datagram to the far stack's echo and its echo back within 5 s, far beyond a tunnel's
// round trip on loopback.
netio::Task<std::string> EchoesFarStack(Masque& masq, std::string text) {
  co_return co_await outbound::testing::EchoesDatagram(masq, "10.9.0.1", 9, std::move(text), std::chrono::seconds(5));
}

// The same with a tunnel that is idle when its loop ends: its reader of the shared stack waits
// on the stack, which the loop does not own, so the loop's end must reach it; before, the
// tunnel lived on there, and the outbound's next packet or its close posted into the loop
// that was gone. The next loop's tunnel then carries its first datagram.
TEST(MasqueOutboundLifecycle, AnIdleTunnelGoesWithTheEventLoopThatRanIt) {
  DatagramEchoServer server;
  auto masq = server.NewOutbound();
  ASSERT_TRUE(masq);
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, [&]() -> netio::Task<void> { EXPECT_EQ(co_await EchoesFarStack(*masq, "first loop"), ""); },
        [&](std::exception_ptr) { io.stop(); });
    io.run();
    EXPECT_TRUE(masq->Running());
  }
  EXPECT_FALSE(masq->Running()) << "the idle tunnel outlived its event loop";
  // The client's goodbye could not leave with its loop: the server ends the tunnel itself, as
  // its idle timeout would, rather than send the far stack's packets to it.
  server.EndNewest();
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    EXPECT_TRUE(co_await qt::WaitUntil([&] { return server.Ended() == 1; }));
    EXPECT_EQ(co_await EchoesFarStack(*masq, "second loop"), "");
    EXPECT_EQ(masq->Tunnels(), 2);
    (void)masq->Close();
  });
  masq.reset();
}

// The outbound closes from another thread (its own Close, a reload) while the loop that runs
// its tunnel is destroyed: what the tunnel's context posts then must go neither into the
// loop's strand, which may shut down later with nothing to order the post before it, nor into
// the loop's queue as it lets go of its handlers. That is the teardown of a running tunnel,
// and the close of the QUIC connection of a start that waits for the server's answer to its
// CONNECT-IP request. The close is waited for on a flag read without ordering, so the
// sanitizers see the close and the loop's end unordered, as they are in the product.
TEST(MasqueOutboundLifecycle, ACloseFromAnotherThreadAsTheLoopEndsReachesNothingOfIt) {
  using zelk::testing::LoopEnding;
  struct Case {
    bool starting;  // the server never answers the start
    LoopEnding when;
  };
  for (const Case& c : {Case{false, LoopEnding::kStopped}, Case{false, LoopEnding::kEndActionsRun},
                        Case{false, LoopEnding::kQueueLetsGo}, Case{true, LoopEnding::kStopped},
                        Case{true, LoopEnding::kEndActionsRun}}) {
    SCOPED_TRACE(std::string(c.starting ? "a start, " : "a tunnel, ") + zelk::testing::Describe(c.when));
    DatagramEchoServer server(c.starting);
    auto masq = server.NewOutbound();
    ASSERT_TRUE(masq);
    zelk::testing::EndOnAnotherThread closing([&masq] { (void)masq->Close(); });
    {
      boost::asio::io_context io;
      closing.Prepare(io, c.when);
      if (c.starting) {
        boost::asio::co_spawn(
            io,
            [&]() -> netio::Task<void> { (void)co_await masq->DialContext(Context::Background(), To("10.9.0.1", 7)); },
            boost::asio::detached);
        const auto until = Clock::now() + 30s;
        while (!server.asked.load() && Clock::now() < until) io.run_for(5ms);
        ASSERT_TRUE(server.asked.load()) << "the start never reached the server";
      } else {
        boost::asio::co_spawn(
            io, [&]() -> netio::Task<void> { EXPECT_EQ(co_await EchoesFarStack(*masq, "first loop"), ""); },
            [&](std::exception_ptr) { io.stop(); });
        io.run();
        ASSERT_TRUE(masq->Running());
      }
      closing.Arm(io, c.when);
    }
    EXPECT_FALSE(masq->Running()) << "the tunnel outlived its event loop";
    masq.reset();
  }
}

// A tunnel the server ends leaves the shared IP stack with it: its reader must not linger and
// take the first packet the stack makes for the tunnel that follows. A datagram is sent once,
// so one taken by a stale reader never arrives; each round leaves one more stale reader.
TEST(MasqueOutboundLifecycle, TheFirstPacketAfterARestartReachesTheNewTunnel) {
  DatagramEchoServer server;
  auto masq = server.NewOutbound();
  ASSERT_TRUE(masq);
  constexpr int kRounds = 4;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const auto echo = co_await EchoesFarStack(*masq, "datagram " + std::to_string(round));
      EXPECT_EQ(echo, "");
      if (!echo.empty()) break;
      // The server ends this tunnel; the next round starts another on the same stack.
      CO_ASSERT_EQ(server.Tunnels(), static_cast<size_t>(round + 1));
      server.EndNewest();
      EXPECT_TRUE(co_await qt::WaitUntil([&] { return !masq->Running(); }));
    }
    EXPECT_EQ(masq->Tunnels(), kRounds);
  });
  // Here too when a round failed, so that nothing waits on the stack.
  (void)masq->Close();
}

}  // namespace
}  // namespace zelk::outbound
