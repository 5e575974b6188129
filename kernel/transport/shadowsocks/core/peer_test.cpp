// Against shadowsocks-libev's ss-server: our client side talks to it through a TCP echo and a
// UDP echo of the test, so both directions of both forms meet a real peer.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::shadowsocks {
namespace {

constexpr const char* kServer = "/usr/bin/ss-server";
constexpr const char* kPassword = "peer-test-password";

std::vector<std::byte> RandomBytes(size_t n) {
  std::vector<std::byte> b(n);
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n));
  return b;
}

class SsServer {
 public:
  explicit SsServer(const std::string& method)
      : port_(testing::FreeLoopbackPort()),
        proc_({kServer, "-s", "127.0.0.1", "-p", std::to_string(port_), "-k", kPassword, "-m", method,
               "-u"}),
        ready_(proc_.Started() && testing::WaitTcpListening(port_)) {}
  bool Ready() const { return ready_; }
  netio::Addr Addr(const char* net) const {
    return *netio::ParseAddrPort(net, "127.0.0.1:" + std::to_string(port_));
  }

 private:
  int port_;
  testing::PeerProcess proc_;
  bool ready_;
};

class PeerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PeerTest, TcpEchoThroughServer) {
  if (!testing::HaveProgram(kServer)) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  SsServer server(GetParam());
  ASSERT_TRUE(server.Ready());
  auto cipher = PickCipher(GetParam(), {}, kPassword);
  ASSERT_TRUE(cipher) << cipher.error().Message();
  auto payload = RandomBytes(70000);
  std::vector<std::byte> echoed;
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    auto raw = co_await netio::DialTCP(server.Addr("tcp"));
    CO_ASSERT_TRUE(raw);
    auto conn = (*cipher)->StreamConn(*raw);
    auto target = socks5::ParseAddrToSocksAddr((*ln)->LocalAddr());
    std::vector<std::byte> first = *target;
    first.insert(first.end(), payload.begin(), payload.begin() + 1000);
    CO_ASSERT_TRUE(co_await conn->Write(first));
    auto accepted = co_await (*ln)->Accept();
    CO_ASSERT_TRUE(accepted);
    boost::asio::co_spawn(accepted->executor, testing::Echo(accepted->conn), boost::asio::detached);
    CO_ASSERT_TRUE(co_await conn->Write(std::span(payload).subspan(1000)));
    std::vector<std::byte> back(payload.size());
    CO_ASSERT_TRUE(co_await netio::ReadFull(*conn, back));
    (void)conn->Close();
    (void)(*ln)->Close();
    echoed = back;
  });
  EXPECT_EQ(echoed, payload);
}

TEST_P(PeerTest, UdpEchoThroughServer) {
  if (!testing::HaveProgram(kServer)) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  SsServer server(GetParam());
  ASSERT_TRUE(server.Ready());
  auto cipher = PickCipher(GetParam(), {}, kPassword);
  ASSERT_TRUE(cipher);
  auto payload = RandomBytes(1200);
  std::vector<std::byte> echoed;
  testing::RunTask([&]() -> netio::Task<void> {
    using boost::asio::ip::udp;
    auto ex = co_await boost::asio::this_coro::executor;
    auto bound = [&] {
      udp::socket s(ex);
      s.open(udp::v4());
      s.bind({boost::asio::ip::address_v4::loopback(), 0});
      return netio::NewUdpConn(std::move(s));
    };
    auto echo = bound();
    auto pc = (*cipher)->PacketConn(bound());
    std::vector<std::byte> dgram = *socks5::ParseAddrToSocksAddr(echo->LocalAddr());
    dgram.insert(dgram.end(), payload.begin(), payload.end());
    CO_ASSERT_TRUE(co_await pc->WriteTo(dgram, server.Addr("udp")));
    std::vector<std::byte> buf(65536);
    auto in = co_await echo->ReadFrom(buf);
    CO_ASSERT_TRUE(in);
    CO_ASSERT_TRUE(co_await echo->WriteTo(std::span(buf).first(in->n), in->from));
    auto d = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(d);
    auto bytes = d->data.Bytes();
    auto alen = socks5::SplitAddrLen(bytes);
    CO_ASSERT_TRUE(alen);
    echoed.assign(bytes.begin() + long(*alen), bytes.end());
  });
  EXPECT_EQ(echoed, payload);
}

INSTANTIATE_TEST_SUITE_P(Methods, PeerTest,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                                           "aes-128-cfb", "aes-256-ctr", "chacha20", "chacha20-ietf",
                                           "rc4-md5"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace zelk::shadowsocks
