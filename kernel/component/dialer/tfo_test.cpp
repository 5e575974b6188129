/*
 * Runs the lazy Fast Open connection against a real loopback server. EchoServer answers from its
 * own thread while the client side runs as a task under RunTask, which hands the observed values
 * back to be checked. The tests cover data carried by the opening, a read that precedes the first
 * write, closing before any write, an empty first write and a refused connect.
 */
#include "kernel/component/dialer/tfo.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"

namespace zelk::dialer {
namespace {

// Client and server Fast Open on (3); false when the switch cannot be set here.
bool EnableFastOpen() {
  {
    std::ofstream out("/proc/sys/net/ipv4/tcp_fastopen");
    out << "3";
  }
  std::ifstream in("/proc/sys/net/ipv4/tcp_fastopen");
  int v = 0;
  in >> v;
  // Bit 1 enables the client side and bit 2 the server side, so both must be set. Reading the
  // value back matters because the write fails silently without the right to change it; an
  // unreadable file leaves 0 and gives false.
  return (v & 3) == 3;
}

// A loopback server that accepts Fast Open, answers each connection's first bytes with
// "echo:" and those bytes, then closes it.
class EchoServer {
 public:
  explicit EchoServer(int connections) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int qlen = 16;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // The bind used port 0, so the kernel's choice has to be read back before Address can name it.
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        // Bounds the wait for a connection that never comes, so that the join in the destructor is
        // not held up by it.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return;
        const int c = ::accept(fd_, nullptr, nullptr);
        char buf[512];
        // A single recv, so a test's first bytes must fit in 512 and arrive together. A connection
        // opened without data keeps the thread here until the first real write.
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) {
          std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n));
          ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    // The thread still uses fd_, so it has to end before the descriptor is closed.
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

using net::testconn::AsBytes;

// Nothing here tests for a count of zero: the loop relies on Read reporting the end of the stream
// as an error, which the server's close brings about.
netio::Task<std::string> ReadAll(netio::Conn& c) {
  std::string out;
  std::array<std::byte, 256> buf{};
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// TCPI_OPT_SYN_DATA says that the peer acknowledged data carried in the SYN. The socket is reached
// through Upstream, which is null until the opening, so this gives a meaningful answer only after
// a successful write and before Close.
bool SentWithSyn(const netio::Conn& c) {
  auto up = c.Upstream();
  if (!up) return false;
  auto lease = up->NativeHandle();
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(lease.Get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return (info.tcpi_options & TCPI_OPT_SYN_DATA) != 0;
}

TEST(FastOpenTest, FirstWriteOpensTheConnectionAndCarriesTheData) {
  const bool fastOpen = EnableFastOpen();
  EchoServer server(2);
  const std::string payload(100, 'x');
  struct Seen {
    bool lazy = false;
    std::string remoteBefore;
    size_t written = 0;
    std::string reply;
    bool synData = false;
  };
  // Called twice, matching the two connections the server accepts. Each call makes a new
  // connection, and what the first leaves behind is the kernel's cookie for this server.
  auto once = [&] {
    return zelk::testing::RunTask([&]() -> netio::Task<Seen> {
      Seen s;
      auto conn = co_await DialContext(Context(), "tcp", server.Address(), {WithTFO(true)});
      if (!conn) co_return s;
      // Sampled before the write, since a successful opening turns both conditions false and fills
      // in the remote address.
      s.lazy = (*conn)->NeedHandshake() && (*conn)->Upstream() == nullptr;
      s.remoteBefore = (*conn)->RemoteAddr().String();
      auto w = co_await (*conn)->Write(AsBytes(payload));
      s.written = w ? *w : 0;
      s.reply = co_await ReadAll(**conn);
      s.synData = SentWithSyn(**conn);
      (void)(*conn)->Close();
      co_return s;
    });
  };
  Seen first = once();  // fetches the server's cookie
  Seen second = once();
  EXPECT_TRUE(first.lazy);
  EXPECT_EQ(first.remoteBefore, "");
  EXPECT_EQ(first.written, 100u);
  EXPECT_EQ(first.reply, "echo:" + payload);
  EXPECT_EQ(second.reply, "echo:" + payload);
  // Only the second connection is held to this, as the first may have had no cookie. The replies
  // must match either way, because the data follows the handshake when it cannot go with it.
  if (fastOpen) {
    EXPECT_TRUE(second.synData) << "the second connection had a cookie: data goes in the SYN";
  } else {
    std::cout << "tcp_fastopen cannot be switched on here: the data followed the handshake\n";
  }
}

TEST(FastOpenTest, ReadBeforeTheFirstWriteWaitsForTheOpening) {
  EchoServer server(1);
  auto reply = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto conn = co_await DialContext(Context(), "tcp", server.Address(), {WithTFO(true)});
    if (!conn) co_return "dial: " + conn.error().Message();
    auto ex = co_await boost::asio::this_coro::executor;
    netio::ConnPtr c = *conn;
    // The writer runs on the same executor and sleeps 200 ms, so ReadAll starts first and suspends
    // with no connection yet. The late write then opens it, wakes the read and draws the echo.
    boost::asio::co_spawn(
        ex,
        [c]() -> netio::Task<void> {
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
          co_await t.async_wait(boost::asio::use_awaitable);
          (void)co_await c->Write(AsBytes("late"));
        },
        boost::asio::detached);
    std::string got = co_await ReadAll(*c);
    (void)c->Close();
    co_return got;
  });
  EXPECT_EQ(reply, "echo:late");
}

TEST(FastOpenTest, CloseWakesAWaitingReadAndLaterCallsFail) {
  auto seen = zelk::testing::RunTask([]() -> netio::Task<std::pair<std::string, std::string>> {
    // Port 9 is never contacted: no write comes before Close, and the write after it fails on
    // closed_ before dialing.
    auto c = dialTFO(SocketDialer{}, "tcp", boost::asio::ip::make_address("127.0.0.1"), 9);
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [c]() -> netio::Task<void> {
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
          co_await t.async_wait(boost::asio::use_awaitable);
          (void)c->Close();
        },
        boost::asio::detached);
    std::array<std::byte, 8> buf{};
    // Ends when Close cancels the opening context after about 50 ms, not at its 5 s expiry.
    auto r = co_await c->Read(buf);
    auto w = co_await c->Write(AsBytes("x"));
    co_return std::pair(r ? "data" : r.error().Message(), w ? "written" : w.error().Message());
  });
  EXPECT_EQ(seen.first, "unexpected EOF");
  EXPECT_EQ(seen.second, "use of closed network connection");
}

TEST(FastOpenTest, EmptyFirstWriteIsAPlainConnectAndARefusalIsTheWriteError) {
  EchoServer server(1);
  auto seen = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto conn = co_await DialContext(Context(), "tcp", server.Address(), {WithTFO(true)});
    if (!conn) co_return "dial failed";
    // Opens the connection and reports 0 bytes. The server sees no data from it, so "after"
    // becomes the first bytes it echoes.
    auto w = co_await (*conn)->Write({});
    const bool dialed = !(*conn)->NeedHandshake();
    (void)co_await (*conn)->Write(AsBytes("after"));
    std::string reply = co_await ReadAll(**conn);
    (void)(*conn)->Close();
    // Joins the count, the state and the reply into one string; 99 marks a failed write, which
    // could not be mistaken for the expected 0.
    co_return std::to_string(w ? *w : 99) + (dialed ? " dialed " : " lazy ") + reply;
  });
  EXPECT_EQ(seen, "0 dialed echo:after");

  auto refused = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    // Port 1 on loopback: nobody listens.
    auto conn = co_await DialContext(Context(), "tcp", "127.0.0.1:1", {WithTFO(true)});
    // Dialing succeeds even towards a closed port, since nothing is sent yet; the refusal surfaces
    // at the write.
    if (!conn) co_return "dial failed";
    auto w = co_await (*conn)->Write(AsBytes("x"));
    const bool lazy = (*conn)->NeedHandshake();
    (void)(*conn)->Close();
    // The + binds tighter than the ?:, so the suffix is added to the error message only. The
    // connection stays lazy because a failed Dial never sets conn_.
    co_return w ? "written" : w.error().Message() + (lazy ? " (still lazy)" : "");
  });
  EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;
  EXPECT_NE(refused.find("(still lazy)"), std::string::npos) << refused;
}

}  // namespace
}  // namespace zelk::dialer
