// Path MTU probing over a path that loses some of the probes.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic {
namespace {

namespace asio = boost::asio;
using zelk::testing::RunTask;

// Receive buffers deep enough that a loaded host does not drop a probe on its way to the
// server on top of those the relay drops: one loss more would step the size down.
constexpr int kDeepBuffer = 4 << 20;

// SO_RCVBUF is capped by net.core.rmem_max (about 208 KiB on a stock host); with the network
// administration right (the CI runs as root) the forced form is not.
void Deepen(int fd) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kDeepBuffer, sizeof kDeepBuffer) == 0) return;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kDeepBuffer, sizeof kDeepBuffer), 0);
}

// A UDP relay between a client and a server on this host that drops the client's first
// `drops` datagrams of `size` bytes: the probes of that size, as a loaded host may lose them.
class ProbeDroppingRelay {
 public:
  ProbeDroppingRelay(uint16_t serverPort, size_t size, int drops)
      : client_side_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        server_side_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        server_({asio::ip::make_address("127.0.0.1"), serverPort}),
        size_(size),
        drops_left_(drops) {
    Deepen(client_side_.native_handle());
    Deepen(server_side_.native_handle());
    asio::co_spawn(io_, FromClient(), asio::detached);
    asio::co_spawn(io_, FromServer(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ProbeDroppingRelay() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return client_side_.local_endpoint().port(); }
  int Dropped() const { return dropped_.load(); }

 private:
  static asio::awaitable<size_t> Receive(asio::ip::udp::socket& s, std::vector<uint8_t>& buf,
                                         asio::ip::udp::endpoint& from) {
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    co_return ec ? 0 : n;
  }
  asio::awaitable<void> FromClient() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const size_t n = co_await Receive(client_side_, buf, client_);
      if (n == 0) co_return;
      if (n == size_ && drops_left_ > 0) {
        --drops_left_;
        ++dropped_;
        continue;
      }
      server_side_.send_to(asio::buffer(buf.data(), n), server_);
    }
  }
  asio::awaitable<void> FromServer() {
    std::vector<uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    for (;;) {
      const size_t n = co_await Receive(server_side_, buf, from);
      if (n == 0) co_return;
      client_side_.send_to(asio::buffer(buf.data(), n), client_);
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket client_side_, server_side_;
  asio::ip::udp::endpoint server_, client_;
  const size_t size_;
  int drops_left_;  // on the relay's thread
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// Two lost probes of the largest size are not taken for the path's limit: the third gets
// through and the connection sends datagrams of that size.
TEST(PathMtu, ALostProbeIsSentAgainBeforeASmallerSizeIsTried) {
  constexpr size_t kLargest = 1452;  // the first size probed
  tls::testing::TestPki pki;
  testing::ServerThread st;
  testing::StartServer(st, testing::ServerTls(pki), [](auto conn) { return testing::EchoStreams(conn, nullptr); });
  {
    const auto fd = st.socket->NativeHandle();
    ASSERT_TRUE(fd);
    Deepen(fd.Get());
  }
  ProbeDroppingRelay relay(st.port, kLargest, 2);
  const auto payload = testing::TestBytes(200000);
  RunTask([&]() -> netio::Task<void> {
    auto conn = co_await testing::DialLocal(pki, relay.Port());
    if (!conn) ADD_FAILURE() << conn.error().Message();
    CO_ASSERT_TRUE(conn.has_value());
    // Traffic behind the probes gets them declared lost, one after the other.
    for (int round = 0; round < 20 && (*conn)->GetStats().max_datagram_size < kLargest; ++round) {
      auto echoed = co_await testing::EchoThrough(**conn, payload);
      if (!echoed) ADD_FAILURE() << echoed.error().Message();
      CO_ASSERT_TRUE(echoed.has_value());
    }
    EXPECT_EQ(relay.Dropped(), 2);
    EXPECT_EQ((*conn)->GetStats().max_datagram_size, kLargest);
    (void)(*conn)->CloseWithError(0, "");
  });
}

}  // namespace
}  // namespace zelk::quic
