// The outbound against Dante's SOCKS server: CONNECT and UDP ASSOCIATE, without and with a
// system user's password, and inside TLS through an nginx front.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/socks5/test_support.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/nginx_stream.h"
#include "kernel/common/testing/proxy_peers.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/utils/hex.h"
#include "kernel/component/tls/engine/test_pki.h"

namespace zelk::outbound::socks5test {
namespace {

// Sends every datagram back to its sender, on a thread of its own.
class DanteUdpEcho {
 public:
  DanteUdpEcho() {
    fd_ = socks5test::LoopbackUdpSocket(&port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        // Waits 50 ms at a time so that the loop notices stop_ even when no datagram comes.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~DanteUdpEcho() {
    stop_ = true;
    // Joined before the descriptor is closed, as the thread goes on polling and reading it until
    // it sees stop_.
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP echo through the adapter and a datagram through its association (when udp is set);
// "" when both came back, else what failed.
std::string DanteRoundTrips(Socks5& s, bool udp) {
  // Both ends live in this one process: the listener and the UDP echo are the targets, and the
  // adapter reaches them through the server. The first failed step ends the task with a short
  // label, so callers can tell a refused login ("dial: ...") from a lost echo.
  return zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system pick a free one, which is read back for the dial.
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    if (!ln) co_return "listen: " + ln.error().Message();
    auto c = co_await s.DialContext(Context::Background(), Target("", "127.0.0.1", (*ln)->LocalAddr().port));
    if (!c) co_return "dial: " + c.error().Message();
    // Accepting after the dial works because the kernel completes connections to a listening
    // socket on its own; the accept then picks up the one the server made.
    auto accepted = co_await (*ln)->Accept();
    if (!accepted) co_return "accept: " + accepted.error().Message();
    // Runs beside this task; awaiting it here would block before the message is written.
    boost::asio::co_spawn(accepted->executor, zelk::testing::Echo(accepted->conn), boost::asio::detached);
    std::string msg = "through dante", back(msg.size(), '\0');
    if (!co_await (*c)->Write(std::as_bytes(std::span(msg)))) co_return "write failed";
    if (!co_await netio::ReadFull(**c, std::as_writable_bytes(std::span(back))) || back != msg) co_return "tcp echo";
    (void)(*c)->Close();
    (void)(*ln)->Close();
    if (!udp) co_return "";

    DanteUdpEcho echo;
    auto to = netio::Addr::FromIP("udp", *netio::ParseIP("127.0.0.1"), echo.Port());
    auto pc =
        co_await s.ListenPacketContext(Context::Background(), Target("", "127.0.0.1", echo.Port(), api::NetWork::UDP));
    if (!pc) co_return "associate: " + pc.error().Message();
    const std::string datagram = "datagram through dante";
    std::array<std::byte, 256> buf;
    // Loopback does not lose datagrams, but the relay may still be settling: ask a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Each attempt sends again and waits up to one second, so a silent relay is given up after
      // about three. The first reply to arrive is the one checked.
      if (!co_await (*pc)->WriteTo(std::as_bytes(std::span(datagram)), to)) co_return "udp write";
      (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      auto got = co_await (*pc)->ReadFrom(buf);
      if (!got) continue;
      (void)(*pc)->Close();
      if (socks5test::Text(std::span(buf).first(got->n)) != datagram) co_return "udp payload";
      // The source is taken from the relay's SOCKS5 header, so it must name the echo socket and
      // not the relay.
      if (got->from.String() != to.String()) co_return "udp source " + got->from.String();
      co_return "";
    }
    (void)(*pc)->Close();
    co_return "no udp reply";
  });
}

// rest is placed right before the closing brace, so it has to begin with a comma unless it is
// empty.
std::string DanteYaml(int port, const std::string& rest = "") {
  return "{name: dante, server: 127.0.0.1, udp: true, port: " + std::to_string(port) + rest + "}";
}

TEST(Socks5Dante, NoAuthTcpUdpAndARefusedTarget) {
  // A missing program skips the test, while one that is installed but does not become ready fails
  // it.
  if (!zelk::testing::HaveProgram(zelk::testing::kDanted)) GTEST_SKIP() << "danted (dante-server) is not installed";
  zelk::testing::DanteServer dante;
  ASSERT_TRUE(dante.Ready());
  auto s = FromYaml(DanteYaml(dante.Port()));
  ASSERT_TRUE(s);
  EXPECT_EQ(DanteRoundTrips(**s, true), "");

  // Dante answers a CONNECT to a closed port with "connection refused": the dial fails rather
  // than hand out a tunnel to nowhere.
  const uint16_t closed = uint16_t(zelk::testing::FreeLoopbackPort());
  auto err = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto c = co_await (*s)->DialContext(Context::Background(), Target("", "127.0.0.1", closed));
    co_return c ? "dialled" : c.error().Message();
  });
  // 5 is the server's reply code for a refused connection, passed on as a number.
  EXPECT_EQ(err, "SOCKS error: 5");
}

TEST(Socks5Dante, UserPassword) {
  if (!zelk::testing::HaveProgram(zelk::testing::kDanted)) GTEST_SKIP() << "danted (dante-server) is not installed";
  // The process id in the name keeps test processes that run side by side from asking for the same
  // user.
  zelk::testing::SystemUser user("zelks" + std::to_string(::getpid()), "s3cret-pw");
  if (!user.Valid()) GTEST_SKIP() << "cannot create a system user for Dante's password check";
  zelk::testing::DanteServer dante(/*userPass=*/true);
  ASSERT_TRUE(dante.Ready());
  auto good = FromYaml(DanteYaml(dante.Port(), ", username: " + user.Name() + ", password: " + user.Password()));
  ASSERT_TRUE(good);
  EXPECT_EQ(DanteRoundTrips(**good, true), "");
  auto wrong = FromYaml(DanteYaml(dante.Port(), ", username: " + user.Name() + ", password: wrong"));
  ASSERT_TRUE(wrong);
  // "dial: " is the label of DanteRoundTrips, the rest the client's own text. UDP is left out
  // since the run ends at the dial.
  EXPECT_EQ(DanteRoundTrips(**wrong, false), "dial: rejected username/password");
  auto none = FromYaml(DanteYaml(dante.Port()));
  ASSERT_TRUE(none);
  // Without a username the client offers method 0 alone. A server that insists on a password
  // accepts none of the offer, which reads differently from a rejected password.
  EXPECT_EQ(DanteRoundTrips(**none, false), "dial: SOCKS need auth");
}

// SHA-256 over the DER bytes as hex: 32 bytes give the 64 digits the fingerprint key expects.
std::string PinOf(const std::string& der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return utils::EncodeHex(std::span<const uint8_t>(digest, sizeof digest));
}

TEST(Socks5Dante, InsideTLS) {
  if (!zelk::testing::HaveProgram(zelk::testing::kDanted)) GTEST_SKIP() << "danted (dante-server) is not installed";
  if (!zelk::testing::HaveNginxStream()) GTEST_SKIP() << "nginx with its stream module is not installed";
  zelk::testing::DanteServer dante;
  ASSERT_TRUE(dante.Ready());
  // Declared before front and so destroyed after it, as front is given this directory and the
  // certificate files made from it.
  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "front");
  zelk::testing::NginxTlsFront front(pki.Dir(), cert, key, dante.Port());
  ASSERT_TRUE(front.Ready());

  // The test CA pinned: the chain is checked for the server name 127.0.0.1.
  auto pinned = FromYaml(DanteYaml(front.Port(), ", tls: true, fingerprint: " + PinOf(pki.CA().DER())));
  ASSERT_TRUE(pinned);
  // With UDP on, the control connection runs through the TLS front, but the datagrams go to the
  // relay over a plain UDP socket.
  EXPECT_EQ(DanteRoundTrips(**pinned, true), "");
  auto skip = FromYaml(DanteYaml(front.Port(), ", tls: true, skip-cert-verify: true"));
  ASSERT_TRUE(skip);
  EXPECT_EQ(DanteRoundTrips(**skip, false), "");

  // Not trusted: the TLS step fails as a connect error of the server.
  auto untrusted = FromYaml(DanteYaml(front.Port(), ", tls: true"));
  ASSERT_TRUE(untrusted);
  auto err = DanteRoundTrips(**untrusted, false);
  // Just the start is compared, which leaves the wording after "x509: " open; the full text is
  // printed on a mismatch.
  EXPECT_TRUE(err.starts_with("dial: 127.0.0.1:" + std::to_string(front.Port()) + " connect error: x509: ")) << err;
}

}  // namespace
}  // namespace zelk::outbound::socks5test
