// Against shadowsocks-libev: our client side talks to its ss-server, and its ss-local talks to
// our server side, each through a TCP echo and a UDP echo of the test, so both directions of
// both forms meet a real peer from either end.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/rand.h>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/socks5/handshake.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::shadowsocks::core {
namespace {

constexpr const char* kServer = "/usr/bin/ss-server";
constexpr const char* kLocal = "/usr/bin/ss-local";
// Given to the peer with -k and to PickCipher; both ends must derive the same key from it or
// nothing decrypts.
constexpr const char* kPassword = "peer-test-password";

std::vector<std::byte> RandomBytes(size_t n) {
  std::vector<std::byte> b(n);
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n));
  return b;
}

// Runs ss-server on a free loopback port. The members are initialised in the order they are
// declared, and that order matters: the process needs the port, and the readiness check needs the
// started process.
class SsServer {
 public:
  // The -u flag turns on UDP beside TCP, so readiness waits for both sockets; a datagram sent
  // before the UDP side is bound would be lost.
  explicit SsServer(const std::string& method)
      : port_(testing::FreeLoopbackPort()),
        proc_({kServer, "-s", "127.0.0.1", "-p", std::to_string(port_), "-k", kPassword, "-m", method, "-u"}),
        ready_(proc_.Started() && testing::WaitTcpListening(port_) && testing::WaitUdpBound(port_)) {}
  bool Ready() const { return ready_; }
  netio::Addr Addr(const char* net) const { return *netio::ParseAddrPort(net, "127.0.0.1:" + std::to_string(port_)); }

 private:
  int port_;
  testing::PeerProcess proc_;
  bool ready_;
};

// The parameter is the method name, passed unchanged to the peer's -m and to PickCipher.
class PeerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PeerTest, TcpEchoThroughServer) {
  if (!testing::HaveProgram(kServer)) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  SsServer server(GetParam());
  ASSERT_TRUE(server.Ready());
  auto cipher = PickCipher(GetParam(), {}, kPassword);
  ASSERT_TRUE(cipher) << cipher.error().Message();
  // Much more than one AEAD chunk of 16,383 bytes, so the nonce has to advance in step on both
  // sides.
  auto payload = RandomBytes(70000);
  std::vector<std::byte> echoed;
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    auto raw = co_await netio::DialTCP(server.Addr("tcp"));
    CO_ASSERT_TRUE(raw);
    auto conn = (*cipher)->StreamConn(*raw);
    // The echo listener's own address is the target, so ss-server connects back into this test.
    auto target = socks5::ParseAddrToSocksAddr((*ln)->LocalAddr());
    std::vector<std::byte> first = *target;
    first.insert(first.end(), payload.begin(), payload.begin() + 1000);
    // Must come before Accept: the server learns from these bytes where to connect, so waiting for
    // its connection first would never end. The address and the first 1,000 payload bytes travel
    // in one write.
    CO_ASSERT_TRUE(co_await conn->Write(first));
    auto accepted = co_await (*ln)->Accept();
    CO_ASSERT_TRUE(accepted);
    // Echo runs as a coroutine of its own, because this one goes on to write and read the other
    // end.
    boost::asio::co_spawn(accepted->executor, testing::Echo(accepted->conn), boost::asio::detached);
    CO_ASSERT_TRUE(co_await conn->Write(std::span(payload).subspan(1000)));
    std::vector<std::byte> back(payload.size());
    CO_ASSERT_TRUE(co_await netio::ReadFull(*conn, back));
    (void)conn->Close();
    (void)(*ln)->Close();
    // Compared after the task: if a check inside ends the coroutine early, echoed stays empty and
    // the comparison fails too.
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
    // Port 0 lets the system choose, so the echo socket and the client socket get ports of their
    // own.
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
    // Sent to ss-server and not to the echo socket; the real target is the address inside the
    // encrypted datagram.
    CO_ASSERT_TRUE(co_await pc->WriteTo(dgram, server.Addr("udp")));
    std::vector<std::byte> buf(65536);
    auto in = co_await echo->ReadFrom(buf);
    CO_ASSERT_TRUE(in);
    // The sender seen here is the socket ss-server uses towards the target, so the answer passes
    // through the server again.
    CO_ASSERT_TRUE(co_await echo->WriteTo(std::span(buf).first(in->n), in->from));
    auto d = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(d);
    auto bytes = d->data.Bytes();
    // The answer carries a SOCKS address in front, for IPv4 7 bytes, which is skipped before the
    // payload is compared.
    auto alen = socks5::SplitAddrLen(bytes);
    CO_ASSERT_TRUE(alen);
    echoed.assign(bytes.begin() + long(*alen), bytes.end());
  });
  EXPECT_EQ(echoed, payload);
}

using boost::asio::ip::udp;

// Binds a loopback socket, with port 0 for any free one. A failed bind gives nullptr, which Listen
// takes as a reason to try another port; a failed open throws.
netio::PacketConnPtr BindUdp(boost::asio::any_io_executor ex, uint16_t port) {
  udp::socket s(ex);
  s.open(udp::v4());
  boost::system::error_code ec;
  s.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return nullptr;
  return netio::NewUdpConn(std::move(s));
}

// Our server side, as an inbound runs it: a TCP listener and a UDP socket on one port.
struct OurServer {
  std::shared_ptr<netio::TcpListener> tcp;
  netio::PacketConnPtr udp;
  uint16_t port = 0;
};

// A port free for both forms: the TCP listener picks it, the UDP socket takes the same number
// (another listener's port on the UDP side makes it try again).
OurServer Listen(boost::asio::any_io_executor ex) {
  // Bounded, so a machine short of ports fails the test instead of hanging it.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    if (!ln) continue;
    uint16_t port = (*ln)->LocalAddr().port;
    // Both sockets stay open from here on, so no other process can take the port before ss-local
    // is started against it.
    if (auto pc = BindUdp(ex, port)) return {*ln, pc, port};
    (void)(*ln)->Close();
  }
  // An empty tcp pointer tells the caller that no attempt succeeded.
  return {};
}

// Expects an address whose text form is an IP and a port, as the loopback targets of these tests
// are; the parsed result is dereferenced directly.
netio::Addr TcpAddr(std::span<const std::byte> socks) { return *netio::ParseAddrPort("tcp", socks5::String(socks)); }

// One stream: the target's SOCKS address leads the decrypted bytes, the rest is relayed.
netio::Task<void> ServeStream(CipherPtr cipher, netio::ConnPtr raw) {
  // The same wrapper as on the client side: for these methods a stream is read and written alike
  // at both ends.
  auto conn = cipher->StreamConn(raw);
  // Takes just the address off the stream, so the relay below starts at the first payload byte.
  auto target = co_await socks5::ReadAddr0(*conn);
  if (!target) {
    // Records the failure without leaving the function; the plain ASSERT macros use return, which
    // a coroutine does not allow.
    ADD_FAILURE() << "reading the target: " << target.error().Message();
    (void)conn->Close();
    co_return;
  }
  auto up = co_await netio::DialTCP(TcpAddr(*target));
  if (!up) {
    (void)conn->Close();
    co_return;
  }
  co_await net::Relay(conn, *up);
}

// Datagrams: each carries its target's SOCKS address; the answer goes back under the address
// it came from. One exchange at a time is enough for the test.
netio::Task<void> ServeDatagrams(CipherPtr cipher, netio::PacketConnPtr raw) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto pc = cipher->PacketConn(raw);
  // One outgoing socket serves every target, which works because each answer is awaited before the
  // next datagram is read.
  auto up = BindUdp(ex, 0);
  std::vector<std::byte> buf(65536), reply(65536);
  for (;;) {
    auto in = co_await pc->ReadFrom(buf);
    // The normal way out: the test closes the UDP socket and the pending read fails.
    if (!in) co_return;
    auto dgram = std::span(buf).first(in->n);
    auto alen = socks5::SplitAddrLen(dgram);
    // An address that cannot be split and one that gives no UDP endpoint both end up as nullopt,
    // so one check covers them.
    auto to = alen ? socks5::UDPAddr(dgram.first(*alen)) : std::nullopt;
    if (!to) {
      ADD_FAILURE() << "datagram without a target";
      continue;
    }
    if (!co_await up->WriteTo(dgram.subspan(*alen), *to)) co_return;
    auto back = co_await up->ReadFrom(reply);
    if (!back) co_return;
    // The SOCKS address of whoever answered goes in front, the same layout as in the request, and
    // in->from leads back to ss-local.
    std::vector<std::byte> out = *socks5::ParseAddrToSocksAddr(back->from);
    out.insert(out.end(), reply.begin(), reply.begin() + long(back->n));
    if (!co_await pc->WriteTo(out, in->from)) co_return;
  }
}

// ss-local with its SOCKS5 side (TCP and UDP) on a port of its own, and our server behind it.
class SsLocal {
 public:
  // The -s and -p options name our server, -b and -l the SOCKS5 side. Readiness waits for that TCP
  // side, which the tests dial first even for UDP.
  SsLocal(const std::string& method, uint16_t server_port)
      : port_(testing::FreeLoopbackPort()),
        proc_({kLocal, "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b", "127.0.0.1", "-l",
               std::to_string(port_), "-k", kPassword, "-m", method, "-u"}),
        ready_(proc_.Started() && testing::WaitTcpListening(port_)) {}
  bool Ready() const { return ready_; }
  netio::Addr Addr() const { return *netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port_)); }

 private:
  int port_;
  testing::PeerProcess proc_;
  bool ready_;
};

TEST_P(PeerTest, SsLocalTcpIntoOurServer) {
  if (!testing::HaveProgram(kLocal)) GTEST_SKIP() << "ss-local (shadowsocks-libev) is not installed";
  auto cipher = PickCipher(GetParam(), {}, kPassword);
  ASSERT_TRUE(cipher) << cipher.error().Message();
  auto payload = RandomBytes(70000);
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = Listen(ex);
    CO_ASSERT_TRUE(server.tcp);
    auto echo = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(echo);
    // Started after Listen, since it needs the port our server already holds.
    SsLocal local(GetParam(), server.port);
    CO_ASSERT_TRUE(local.Ready());
    auto client = co_await netio::DialTCP(local.Addr());
    CO_ASSERT_TRUE(client);
    auto target = *socks5::ParseAddrToSocksAddr((*echo)->LocalAddr());
    // ss-local answers CONNECT itself, so the handshake completes although our server has not
    // accepted yet; its connection waits in the listen backlog.
    CO_ASSERT_TRUE(co_await socks5::ClientHandshake(*client, target, socks5::kCmdConnect, std::nullopt));
    CO_ASSERT_TRUE(co_await (*client)->Write(payload));
    auto in = co_await server.tcp->Accept();
    CO_ASSERT_TRUE(in);
    // Has to run beside this coroutine: ServeStream is what dials the echo listener, so the Accept
    // that follows depends on it.
    boost::asio::co_spawn(in->executor, ServeStream(*cipher, in->conn), boost::asio::detached);
    auto far = co_await (*echo)->Accept();
    CO_ASSERT_TRUE(far);
    boost::asio::co_spawn(far->executor, testing::Echo(far->conn), boost::asio::detached);
    std::vector<std::byte> back(payload.size());
    CO_ASSERT_TRUE(co_await netio::ReadFull(**client, back));
    EXPECT_EQ(back, payload);
    (void)(*client)->Close();
    (void)server.tcp->Close();
    (void)server.udp->Close();
    (void)(*echo)->Close();
  });
}

TEST_P(PeerTest, SsLocalUdpIntoOurServer) {
  if (!testing::HaveProgram(kLocal)) GTEST_SKIP() << "ss-local (shadowsocks-libev) is not installed";
  auto cipher = PickCipher(GetParam(), {}, kPassword);
  ASSERT_TRUE(cipher) << cipher.error().Message();
  auto payload = RandomBytes(1200);
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = Listen(ex);
    CO_ASSERT_TRUE(server.tcp);
    // Spawned first, so that the server is reading before ss-local forwards anything; it ends when
    // server.udp is closed below.
    boost::asio::co_spawn(ex, ServeDatagrams(*cipher, server.udp), boost::asio::detached);
    auto echo = BindUdp(ex, 0);
    auto client = BindUdp(ex, 0);
    // BindUdp reports a failed bind as a null pointer, so both sockets are checked before use.
    CO_ASSERT_TRUE(echo && client);
    SsLocal local(GetParam(), server.port);
    CO_ASSERT_TRUE(local.Ready());
    // The association lives as long as its TCP connection.
    auto control = co_await netio::DialTCP(local.Addr());
    CO_ASSERT_TRUE(control);
    // All zeros tell the proxy that the client does not announce its own address. The reply holds
    // the endpoint to which datagrams must be sent.
    auto relay = co_await socks5::ClientHandshake(*control, *socks5::ParseAddr("0.0.0.0:0"), socks5::kCmdUDPAssociate,
                                                  std::nullopt);
    CO_ASSERT_TRUE(relay);
    auto relay_addr = socks5::UDPAddr(*relay);
    CO_ASSERT_TRUE(relay_addr);
    auto target = *socks5::ParseAddrToSocksAddr(echo->LocalAddr());
    // SOCKS5 puts three bytes, two reserved and one for fragments, before the address. ss-local
    // drops them and encrypts the address and payload, the form ServeDatagrams splits.
    auto dgram = socks5::EncodeUDPPacket(target, payload);
    CO_ASSERT_TRUE(dgram);
    CO_ASSERT_TRUE(co_await client->WriteTo(*dgram, *relay_addr));
    std::vector<std::byte> buf(65536);
    auto at_echo = co_await echo->ReadFrom(buf);
    CO_ASSERT_TRUE(at_echo);
    // The target sees the bare payload, with the address already removed by our server.
    EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + long(at_echo->n)), payload);
    // The sender here is the outgoing socket of ServeDatagrams, which is waiting for this answer.
    CO_ASSERT_TRUE(co_await echo->WriteTo(std::span(buf).first(at_echo->n), at_echo->from));
    auto answer = co_await client->ReadFrom(buf);
    CO_ASSERT_TRUE(answer);
    auto decoded = socks5::DecodeUDPPacket(std::span(buf).first(answer->n));
    CO_ASSERT_TRUE(decoded);
    // The answer names its source, and since the echo socket replied itself, that must be the
    // original target.
    EXPECT_EQ(socks5::String(decoded->addr), socks5::String(target));
    EXPECT_EQ(std::vector<std::byte>(decoded->payload.begin(), decoded->payload.end()), payload);
    (void)(*control)->Close();
    (void)server.tcp->Close();
    (void)server.udp->Close();
    (void)echo->Close();
    (void)client->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Methods, PeerTest,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305", "aes-128-cfb", "aes-256-ctr", "chacha20",
                                           "chacha20-ietf", "rc4-md5"),
                         [](const auto& info) {
                           // GoogleTest accepts letters, digits and underscores in these names, so
                           // "aes-128-gcm" becomes aes_128_gcm.
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace zelk::shadowsocks::core
