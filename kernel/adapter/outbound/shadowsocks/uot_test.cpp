// UDP over TCP through our outbound into a Shadowsocks server side of the test (ss-server
// knows no UDP over TCP), which serves the stream with the UDP-over-TCP server.
#include <algorithm>

#include "kernel/adapter/outbound/shadowsocks/test_support.h"
#include "kernel/transport/socks5/read.h"
#include "kernel/transport/uot/addr.h"
#include "kernel/transport/uot/server.h"

namespace zelk::outbound::shadowsocks {
namespace {

using namespace sstest;  // NOLINT: test helpers

// Plays the server's part on one stream: decrypts it, reads the destination header, and takes the
// UDP-over-TCP version from the marker in it. The marker is recorded before it is judged, so a
// wrong destination shows up in the test's comparison.
netio::Task<void> UotServeOne(netio::ConnPtr raw, zelk::shadowsocks::core::CipherPtr cipher, std::string* marker) {
  auto conn = cipher->StreamConn(std::move(raw));
  auto dst = co_await socks5::ReadAddr0(*conn);
  if (!dst) {
    (void)conn->Close();
    co_return;
  }
  std::string hostport = socks5::String(*dst);
  *marker = hostport;
  // Cuts at the last colon, as the marker arrives with ":0" behind it. Version 0 means that the
  // host is no marker, and the stream is closed.
  int version = uot::VersionOfMarker(hostport.substr(0, hostport.rfind(':')));
  if (version == 0) {
    (void)conn->Close();
    co_return;
  }
  // Every stream gets its own loopback UDP socket, from which its datagrams go to the echo.
  auto ex = co_await boost::asio::this_coro::executor;
  (void)co_await uot::Serve(conn, version, UdpSocket(ex));
}

// Serves each stream whose destination is a UDP-over-TCP marker; records the marker seen.
netio::Task<void> UotShadowsocksServer(std::shared_ptr<netio::TcpListener> ln,
                                       zelk::shadowsocks::core::CipherPtr cipher, std::string* marker) {
  for (;;) {
    auto a = co_await ln->Accept();
    if (!a) co_return;
    // The marker pointer leads to a local of the test body, which is declared outside RunTask and
    // so outlives the run.
    boost::asio::co_spawn(a->executor, UotServeOne(a->conn, cipher, marker), boost::asio::detached);
  }
}

class UotThroughOutbound : public ::testing::TestWithParam<int> {};

// Sends the datagrams one at a time. The largest, 9000 bytes, is more than a usual Ethernet packet
// holds, yet has to come back as one datagram.
TEST_P(UotThroughOutbound, DatagramsInsideTheStream) {
  const int version = GetParam();
  auto cipher = zelk::shadowsocks::core::PickCipher("aes-256-gcm", {}, kPassword);
  ASSERT_TRUE(cipher);
  std::string marker;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    boost::asio::co_spawn(ex, UotShadowsocksServer(*ln, *cipher, &marker), boost::asio::detached);
    auto ss = Adapter((*ln)->LocalAddr().port, "aes-256-gcm",
                      R"(,"udp-over-tcp":true,"udp-over-tcp-version":)" + std::to_string(version));
    CO_ASSERT_TRUE(ss && ss->SupportUOT());
    co_await UdpRoundTrips(ss, {1, 1200, 9000});
    (void)(*ln)->Close();
  });
  // Checks that the outbound asked for the marker of the configured version with port 0, and not
  // for the echo's address.
  EXPECT_EQ(marker, std::string(uot::MarkerHost(version)) + ":0");
}

// Writers of one packet connection that run at once (as the tunnel's do) never mix their
// frames inside the stream: every datagram comes back whole.
TEST_P(UotThroughOutbound, ConcurrentWritersKeepFramesWhole) {
  const int version = GetParam();
  auto cipher = zelk::shadowsocks::core::PickCipher("chacha20-ietf-poly1305", {}, kPassword);
  ASSERT_TRUE(cipher);
  std::string marker;
  constexpr int kWriters = 8, kEach = 6;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    boost::asio::co_spawn(ex, UotShadowsocksServer(*ln, *cipher, &marker), boost::asio::detached);
    auto ss = Adapter((*ln)->LocalAddr().port, "chacha20-ietf-poly1305",
                      R"(,"udp-over-tcp":true,"udp-over-tcp-version":)" + std::to_string(version));
    auto echo = UdpSocket(ex);
    boost::asio::co_spawn(ex, UdpEcho(echo), boost::asio::detached);
    auto target = echo->LocalAddr();
    auto pc = co_await ss->ListenPacketContext(Context::Background(), UdpTo(target));
    CO_ASSERT_TRUE(pc);
    // The writers all start on one packet connection before anything is read. Their arguments are
    // passed as parameters, since captures would not outlive the temporary lambda.
    for (int w = 0; w < kWriters; ++w) {
      boost::asio::co_spawn(
          ex,
          [](api::PacketConnPtr pc, netio::Addr to, int w) -> netio::Task<void> {
            // Lengths tell the datagrams apart: writer 3's datagram 2 has 1000 + 291 + 2 = 1293
            // bytes. The step of 97 is larger than kEach, so no two writers share a length. Each
            // write is awaited before the next, which keeps one writer's datagrams in order.
            for (int i = 0; i < kEach; ++i) {
              // A datagram that says who wrote it: its bytes all equal the writer's number.
              std::vector<std::byte> d(size_t(1000 + 97 * w + i), std::byte(w));
              if (!co_await pc->WriteTo(d, to)) co_return;
            }
          }(*pc, target, w),
          boost::asio::detached);
    }
    // Counts the datagrams back from each writer, and so also gives the index of the one expected
    // next.
    std::vector<int> got(kWriters, 0);
    std::vector<std::byte> buf(16384);
    // Reads 8 * 6 = 48 datagrams in whatever order the writers interleave. A lost one ends the
    // test at the read deadline.
    for (int n = 0; n < kWriters * kEach; ++n) {
      (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
      auto r = co_await (*pc)->ReadFrom(buf);
      CO_ASSERT_TRUE(r);
      int w = int(buf[0]);
      // Must precede the use of got[w]: a mixed-up frame could start with any byte and index past
      // the vector.
      CO_ASSERT_TRUE(w >= 0 && w < kWriters);
      // Repeats the writer's length formula with the count so far, so a datagram that is cut,
      // joined or out of its writer's order fails here; the byte check below catches foreign bytes
      // within the right length.
      size_t want = size_t(1000 + 97 * w + got[w]);
      EXPECT_EQ(r->n, want);
      EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + long(r->n), [&](std::byte b) { return b == std::byte(w); }));
      ++got[w];
    }
    EXPECT_EQ(got, std::vector<int>(kWriters, kEach));
    (void)(*pc)->Close();
    (void)echo->Close();
    (void)(*ln)->Close();
  });
}

// Runs both tests with each protocol version that the outbound accepts.
INSTANTIATE_TEST_SUITE_P(Versions, UotThroughOutbound, ::testing::Values(1, 2));

}  // namespace
}  // namespace zelk::outbound::shadowsocks
