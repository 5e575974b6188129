// Both versions over a path that loses 5% of the UDP datagrams each way (and reorders them):
// our server listens in the peer's network namespace, the client in ours, and a 1 MiB relay
// and UDP packets on QUIC streams still arrive whole.
#include <gtest/gtest.h>

#include "kernel/common/testing/netns.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/quic/impaired_path.h"
#include "kernel/transport/tuic/test_peer.h"
#include "kernel/transport/tuic/v4/client.h"
#include "kernel/transport/tuic/v5/client.h"

namespace zelk::tuic {
namespace {

using zelk::testing::RunTask;
using namespace zelk::tuic::testing;
namespace qt = zelk::quic::testing;

// Opens one QUIC connection from our end of the path. The socket is bound to the executor of the
// calling coroutine, and port 0 lets the system pick a free local port. `pki` is borrowed and must
// outlive the call.
netio::Task<Result<std::shared_ptr<quic::Connection>>> DialPeer(tls::testing::TestPki* pki, uint16_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto pc = netio::NewUdpConn(
      boost::asio::ip::udp::socket(ex, {boost::asio::ip::make_address(qt::ImpairedPath::kOurAddress), 0}));
  auto tls = pki->Config("example.test");
  tls->NextProtos = {"h3"};
  quic::Config config;
  config.max_datagram_frame_size = 1400;
  co_return co_await quic::Dial(
      pc, netio::Addr::FromIP("udp", boost::asio::ip::make_address(qt::ImpairedPath::kPeerAddress), port), tls, config);
}

api::MetadataPtr Target(const std::string& host, uint16_t port) {
  auto m = std::make_shared<api::Metadata>();
  m->Host = host;
  m->DstPort = port;
  return m;
}

// Runs one echo relay through `tcp`, then twenty packets through `udp`. The two clients are
// separate, as in the pool, where each serves one kind of traffic.
netio::Task<void> RelayAndPackets(types::ClientPtr tcp, types::ClientPtr udp) {
  auto c = co_await tcp->DialContext(Context::Background(), Target("echo.test", 7));
  if (!c) ADD_FAILURE() << c.error().Message();
  CO_ASSERT_TRUE(c.has_value());
  const auto data = qt::TestBytes(1 << 20);
  const auto bytes = std::as_bytes(std::span(data));
  // The echo comes back while we write: read it on the side.
  std::vector<std::byte> back(bytes.size());
  auto ex = co_await boost::asio::this_coro::executor;
  // The lambda captures nothing: its arguments are copied into the coroutine's own frame, while
  // captures would be gone with the temporary lambda. Holding the connection by value keeps it
  // alive for the writer.
  boost::asio::co_spawn(
      ex,
      [](netio::ConnPtr c, std::span<const std::byte> out) -> netio::Task<void> { (void)co_await c->Write(out); }(
                                                               *c, bytes),
      boost::asio::detached);
  size_t got = 0;
  // A read may return any part of the stream, so the loop counts bytes until the full 1 MiB
  // (1048576) is back.
  while (got < back.size()) {
    auto n = co_await (*c)->Read(std::span(back).subspan(got));
    if (!n) ADD_FAILURE() << n.error().Message() << " after " << got;
    CO_ASSERT_TRUE(n.has_value());
    got += *n;
  }
  EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin()));
  (void)(*c)->Close();

  auto pc = co_await udp->ListenPacket(Context::Background(), Target("dns.test", 53));
  if (!pc) ADD_FAILURE() << pc.error().Message();
  CO_ASSERT_TRUE(pc.has_value());
  const auto to = netio::Addr::FromFqdn("udp", "dns.test", 53);
  for (int i = 0; i < 20; ++i) {
    // Each packet is filled with its own number, so packet 7 is 300 bytes of value 7. Since the
    // next one is sent only after the answer, a late or repeated answer shows up as a wrong first
    // byte.
    std::vector<std::byte> q(300, std::byte(i));
    CO_ASSERT_TRUE((co_await (*pc)->WriteTo(q, to)).has_value());
    // Larger than the 300 bytes sent, so an answer with extra bytes would fail the size check
    // instead of being cut to fit.
    std::vector<std::byte> a(1000);
    auto r = co_await (*pc)->ReadFrom(a);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->n, q.size());
    EXPECT_EQ(a[0], std::byte(i));
  }
  (void)(*pc)->Close();
}

TEST(TuicLossyPath, BothVersionsCarryARelayAndPacketsAcrossFivePercentLoss) {
  if (!qt::InOwnNetworkNamespace()) return;
  qt::ImpairedPath path({.loss_percent = 5});
  ASSERT_TRUE(path.Ready()) << path.Problem();
  // The server's socket is made in the peer's namespace and keeps it after the thread went back.
  auto server = zelk::testing::InNamedNetns(path.PeerNamespaceName(), [] {
    return std::make_unique<TuicServerThread>(nullptr, qt::ImpairedPath::kPeerAddress);
  });
  ASSERT_TRUE(server);
  const uint64_t dropped_before = path.Dropped();
  // The lambda holds a bare pointer into `server`, which is declared outside both blocks below and
  // so outlives the clients that dial with it.
  auto dial = [pki = &server->pki, port = server->port](Context) { return DialPeer(pki, port); };
  {
    auto o = std::make_shared<v5::ClientOption>();
    o->Uuid = kUser;
    o->Password = kPassword;
    // QUIC resends lost stream data but not lost datagrams. Over this path native datagrams would
    // leave some of the twenty reads waiting for an answer that never comes.
    o->UdpRelayMode = types::UdpRelayMode::Stream;
    RunTask([&]() -> netio::Task<void> {
      co_await RelayAndPackets(v5::Client::New(o, false, dial), v5::Client::New(o, true, dial));
    });
  }
  {
    auto o = std::make_shared<v4::ClientOption>();
    // The version 4 option takes the value derived from the token, not the token itself.
    o->Token = v4::GenTKN(kToken);
    o->UdpRelayMode = types::UdpRelayMode::Stream;
    RunTask([&]() -> netio::Task<void> {
      co_await RelayAndPackets(v4::Client::New(o, false, dial), v4::Client::New(o, true, dial));
    });
  }
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "the path at the end:\n" << path.Describe();
  EXPECT_GT(path.Dropped(), dropped_before);  // the path did lose datagrams
}

}  // namespace
}  // namespace zelk::tuic
