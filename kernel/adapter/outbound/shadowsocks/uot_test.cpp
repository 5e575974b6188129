// UDP over TCP through our outbound into a Shadowsocks server side of the test (ss-server
// knows no UDP over TCP), which serves the stream with the UDP-over-TCP server.
#include "kernel/adapter/outbound/shadowsocks/test_support.h"
#include "kernel/transport/socks5/read.h"
#include "kernel/transport/uot/addr.h"
#include "kernel/transport/uot/server.h"

namespace zelk::outbound::shadowsocks {
namespace {

using namespace sstest;  // NOLINT: test helpers

netio::Task<void> UotServeOne(netio::ConnPtr raw, zelk::shadowsocks::CipherPtr cipher, std::string* marker) {
  auto conn = cipher->StreamConn(std::move(raw));
  auto dst = co_await socks5::ReadAddr0(*conn);
  if (!dst) {
    (void)conn->Close();
    co_return;
  }
  std::string hostport = socks5::String(*dst);
  *marker = hostport;
  int version = uot::VersionOfMarker(hostport.substr(0, hostport.rfind(':')));
  if (version == 0) {
    (void)conn->Close();
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  (void)co_await uot::Serve(conn, version, UdpSocket(ex));
}

// Serves each stream whose destination is a UDP-over-TCP marker; records the marker seen.
netio::Task<void> UotShadowsocksServer(std::shared_ptr<netio::TcpListener> ln, zelk::shadowsocks::CipherPtr cipher,
                                       std::string* marker) {
  for (;;) {
    auto a = co_await ln->Accept();
    if (!a) co_return;
    boost::asio::co_spawn(a->executor, UotServeOne(a->conn, cipher, marker), boost::asio::detached);
  }
}

class UotThroughOutbound : public ::testing::TestWithParam<int> {};

TEST_P(UotThroughOutbound, DatagramsInsideTheStream) {
  const int version = GetParam();
  auto cipher = zelk::shadowsocks::PickCipher("aes-256-gcm", {}, kPassword);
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
  EXPECT_EQ(marker, std::string(uot::MarkerHost(version)) + ":0");
}

INSTANTIATE_TEST_SUITE_P(Versions, UotThroughOutbound, ::testing::Values(1, 2));

}  // namespace
}  // namespace zelk::outbound::shadowsocks
