// Against trojan-gfw's server, over our TLS client: a TCP connect and a UDP associate, each
// echoed by the test.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/trojan/trojan.h"

namespace zelk::trojan {
namespace {

// The test skips itself when no program is found at this path.
constexpr const char* kServer = "/usr/bin/trojan";
constexpr const char* kPassword = "trojan-peer-password";

// Runs the server as a child process for the length of a test. The process handle is a member, so
// the object has to outlive each connection made to it.
class TrojanServer {
 public:
  // The port is picked first because the config text needs it. ready_ turns true only if the
  // process started and its port then accepted TCP; when the start fails, && skips the wait.
  explicit TrojanServer(tls::testing::TestPki& pki) : port_(testing::FreeLoopbackPort()) {
    auto [cert, key] = pki.Files(pki.Leaf("P-256"), "trojan");
    auto config = pki.Write("trojan.json",
                            R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(port_) +
                                R"(,"remote_addr":"127.0.0.1","remote_port":9,"password":[")" + kPassword +
                                R"("],"log_level":5,"ssl":{"cert":")" + cert + R"(","key":")" + key + R"("}})");
    proc_ = std::make_unique<testing::PeerProcess>(std::vector<std::string>{kServer, "-c", config});
    ready_ = proc_->Started() && testing::WaitTcpListening(port_);
  }
  bool Ready() const { return ready_; }
  netio::Addr Addr() const { return *netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port_)); }

 private:
  int port_;
  std::unique_ptr<testing::PeerProcess> proc_;
  bool ready_ = false;
};

// Connects over TCP, then runs the TLS handshake on that stream. The config comes from the same
// TestPki that issued the server's certificate. An error from either step is passed on unchanged.
netio::Task<Result<netio::ConnPtr>> DialTLS(tls::testing::TestPki& pki, netio::Addr to) {
  auto raw = co_await netio::DialTCP(to);
  if (!raw) co_return Fail(raw.error());
  auto cfg = pki.Config();
  auto conn = co_await tls::Client(*raw, cfg, std::move(*tls::StandardClientHello(*cfg)));
  if (!conn) co_return Fail(conn.error());
  co_return netio::ConnPtr(*conn);
}

TEST(TrojanPeer, ConnectAndAssociate) {
  if (!testing::HaveProgram(kServer)) GTEST_SKIP() << "trojan (trojan-gfw) is not installed";
  tls::testing::TestPki pki;
  TrojanServer server(pki);
  ASSERT_TRUE(server.Ready());
  auto key = NewKey(kPassword);
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // TCP: the header and the first bytes in one write, then an echo.
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    // The CO_ASSERT forms are needed inside the lambda: gtest's own ASSERT macros use a plain
    // return, which a coroutine may not contain.
    CO_ASSERT_TRUE(ln);
    auto conn = co_await DialTLS(pki, server.Addr());
    CO_ASSERT_TRUE(conn);
    // The target is the test's own listener, so the server connects back into this process and the
    // test holds both ends.
    auto target = *socks5::ParseAddrToSocksAddr((*ln)->LocalAddr());
    // Success here means only that the header was written. WriteHeader reads nothing back, so a
    // refusal by the server could show up no earlier than the echo.
    CO_ASSERT_TRUE(co_await WriteHeader(**conn, key, CommandTCP, target));
    std::string msg = "through trojan";
    auto back = co_await testing::EchoThrough(**conn, **ln, msg);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, msg);
    (void)(*conn)->Close();
    (void)(*ln)->Close();

    // UDP: a datagram to an echo socket and its answer, framed both ways.
    using boost::asio::ip::udp;
    udp::socket s(ex);
    s.open(udp::v4());
    // Port 0 lets the system choose a free port; LocalAddr later supplies the real one for the
    // header and the frames.
    s.bind({boost::asio::ip::address_v4::loopback(), 0});
    auto echo = netio::NewUdpConn(std::move(s));
    auto uconn = co_await DialTLS(pki, server.Addr());
    CO_ASSERT_TRUE(uconn);
    auto uaddr = *socks5::ParseAddrToSocksAddr(echo->LocalAddr());
    CO_ASSERT_TRUE(co_await WriteHeader(**uconn, key, CommandUDP, uaddr));
    PacketConn pc(*uconn);
    // 3000 bytes is below kMaxPayload, so WritePacket sends a single frame and the echo socket
    // should receive one datagram of the same size.
    std::vector<std::byte> dgram(3000, std::byte{0x5A});
    CO_ASSERT_TRUE(co_await pc.WriteTo(dgram, echo->LocalAddr()));
    // No UDP payload can reach 65536 bytes, so the size check below can't be upset by truncation.
    std::vector<std::byte> buf(65536);
    auto in = co_await echo->ReadFrom(buf);
    CO_ASSERT_TRUE(in);
    EXPECT_EQ(in->n, dgram.size());
    // The answer goes to in->from, the server's UDP socket, and not to pc, which has only the TLS
    // stream.
    CO_ASSERT_TRUE(co_await echo->WriteTo(std::span(buf).first(in->n), in->from));
    auto d = co_await pc.WaitReadFrom();
    CO_ASSERT_TRUE(d);
    // The answer's frame must name the echo socket as its source, which shows that the server
    // fills in the sender's address.
    EXPECT_EQ(d->from.String(), echo->LocalAddr().String());
    EXPECT_EQ(std::vector<std::byte>(d->data.Bytes().begin(), d->data.Bytes().end()), dgram);
    (void)pc.Close();
    (void)echo->Close();
  });
}

}  // namespace
}  // namespace zelk::trojan
