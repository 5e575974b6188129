// Our Hysteria 2 server on a thread of its own for tests (the peer of the client's and the
// outbound's tests), with a TCP echo target and a UDP echo target beside it; and a lossy UDP
// relay to put in front of it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/utils/random.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/hysteria2/server.h"
#include "kernel/transport/hysteria2/wrapped_packet_conn.h"

namespace zelk::hysteria2::testing {

// A server configuration for the test PKI's leaf (example.test, 127.0.0.1) with the password.
inline ServerConfig TestServerConfig(tls::testing::TestPki& pki, std::string password) {
  ServerConfig c;
  auto tls = std::make_shared<tls::ServerConfig>();
  tls->certificate = pki.Certificate(pki.Leaf("P-256"));
  tls->alpn = {"h3"};
  c.tls = tls;
  // The lambda keeps its own copy of the password, so the configuration can outlive this call. A
  // match gives an engaged optional and anything else gives nullopt.
  c.authenticate = [password](const std::string& auth) {
    return auth == password ? std::optional<std::string>("") : std::nullopt;
  };
  return c;
}

// The clients' packet dialer in tests: plain sockets of the kernel dialer, counted.
class DirectPacketDialer final : public api::Dialer {
 public:
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string, std::string) override {
    co_return Fail(Error("no streams here", ErrorKind::kUnsupported));
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         api::AddrPort remote) override {
    // Counted before the socket is opened, so a failed attempt counts too.
    ++sockets;
    co_return co_await dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
  }
  std::atomic<int> sockets{0};
};

// Counts the datagrams a server socket received.
class CountingPacketConn final : public WrappedPacketConn {
 public:
  explicit CountingPacketConn(netio::PacketConnPtr inner) : WrappedPacketConn(std::move(inner)) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    auto r = co_await inner_->ReadFrom(p);
    // Only successful reads count; an error, such as the one after a close, leaves the number as
    // it was.
    if (r) ++received;
    co_return r;
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    return inner_->WriteTo(p, to);
  }
  std::atomic<uint64_t> received{0};
};

// Any server of the family with Listen(sockets, config), Close and Stats (Hysteria 2's, and
// version 1's in its own tests).
template <class ServerT, class ConfigT>
class BasicTestServer {
 public:
  using Stats_t = std::decay_t<decltype(std::declval<ServerT&>().Stats())>;
  // Listens on `ports` UDP ports of `address` (each a free one); the echo targets are on 127.0.0.1.
  explicit BasicTestServer(ConfigT config, int ports = 1, const std::string& address = "127.0.0.1")
      : strand_(boost::asio::make_strand(io_)) {
    namespace asio = boost::asio;
    std::vector<netio::PacketConnPtr> sockets;
    for (int i = 0; i < ports; ++i) {
      // Port 0 lets the system pick a free port, which is read back at once, so the ports are
      // known before the server thread starts.
      asio::ip::udp::socket s(strand_, {asio::ip::make_address(address), 0});
      // The parameter of the same name hides the member, hence this->.
      this->ports.push_back(s.local_endpoint().port());
      counters.push_back(std::make_shared<CountingPacketConn>(netio::NewUdpConn(std::move(s))));
      // The server and the counters list share one wrapper, so a test can read the count while the
      // server uses the socket.
      sockets.push_back(counters.back());
    }
    asio::ip::udp::socket echo(strand_, {asio::ip::make_address("127.0.0.1"), 0});
    udp_echo_port = echo.local_endpoint().port();
    auto lo = netio::Addr::FromIP("tcp", asio::ip::make_address("127.0.0.1"), 0);
    auto tcp = netio::ListenTCP(strand_, lo);
    // A failed TCP listen is not fatal here: tcp_echo_port stays 0 and no TCP echo runs, while
    // Running reports only on the server itself.
    if (tcp) tcp_echo_port = (*tcp)->LocalAddr().port;
    // The lambda captures nothing and takes everything as parameters, because parameters are moved
    // into the coroutine's frame. Captures would live in the temporary lambda, which is gone
    // before the coroutine first runs.
    auto started = asio::co_spawn(
        strand_,
        [](BasicTestServer* self, std::vector<netio::PacketConnPtr> sockets, ConfigT config, netio::PacketConnPtr udp,
           std::shared_ptr<netio::TcpListener> tcp) -> netio::Task<bool> {
          auto ex = co_await asio::this_coro::executor;
          if (tcp) asio::co_spawn(ex, EchoTCP(tcp), asio::detached);
          asio::co_spawn(ex, EchoUDP(udp), asio::detached);
          self->tcp_ = tcp;
          self->udp_ = udp;
          auto s = co_await ServerT::Listen(std::move(sockets), std::move(config));
          // On failure server_ stays null, which Stats and the destructor both check for.
          if (!s) co_return false;
          self->server_ = *s;
          co_return true;
        }(this, std::move(sockets), std::move(config), netio::NewUdpConn(std::move(echo)), tcp ? *tcp : nullptr),
        asio::use_future);
    // The start-up coroutine is queued first, since run returns at once when it has no work. Later
    // the echo loop's pending receive keeps it running, and On depends on that.
    thread_ = std::thread([this] { io_.run(); });
    // Blocks until Listen has finished, so it must come after the thread has started.
    ok_ = started.get();
  }
  bool Running() const { return ok_; }
  // Runs fn on the server's strand and returns its result.
  template <class F>
  auto On(F fn) {
    // The task sits on the caller's stack and is posted by reference, which holds because get
    // waits for it to run. Never call this from the strand itself: the only thread that could run
    // the task would be the one waiting. An exception from fn reaches the caller through the
    // future.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto f = task.get_future();
    boost::asio::post(strand_, [&task] { task(); });
    return f.get();
  }
  ~BasicTestServer() {
    // The sockets are closed on the strand because the coroutines that use them run there. This
    // has to happen before stop, after which a posted task would never run and On would wait
    // forever.
    On([this] {
      if (server_) (void)server_->Close();
      if (tcp_) (void)tcp_->Close();
      if (udp_) (void)udp_->Close();
      server_.reset();
      return true;
    });
    io_.stop();
    thread_.join();
    counters.clear();  // the sockets go before their io_context
  }

  Stats_t Stats() {
    // Gives zeroed statistics when the server did not start.
    return On([this] { return server_ ? server_->Stats() : Stats_t{}; });
  }

  std::vector<uint16_t> ports;
  // Declared ahead of io_, so member destruction alone would release these after the context; the
  // destructor therefore clears them by hand.
  std::vector<std::shared_ptr<CountingPacketConn>> counters;  // one per port
  uint16_t udp_echo_port = 0;
  uint16_t tcp_echo_port = 0;

 private:
  static netio::Task<void> EchoTCP(std::shared_ptr<netio::TcpListener> l) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      // Each connection echoes in a coroutine of its own, so a slow one does not hold up Accept.
      // The capture stays valid because co_spawn keeps the function object it is given for as long
      // as the coroutine runs.
      boost::asio::co_spawn(
          a->executor,
          [c = a->conn]() -> netio::Task<void> {
            std::vector<std::byte> buf(16384);
            for (;;) {
              auto n = co_await c->Read(buf);
              if (!n) break;
              if (!co_await c->Write(std::span(buf.data(), *n))) break;
            }
            (void)c->Close();
          },
          boost::asio::detached);
    }
  }
  static netio::Task<void> EchoUDP(netio::PacketConnPtr pc) {
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) co_return;
      (void)co_await pc->WriteTo(std::span(buf.data(), r->n), r->from);
    }
  }

  boost::asio::io_context io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::thread thread_;
  std::shared_ptr<ServerT> server_;
  std::shared_ptr<netio::TcpListener> tcp_;
  netio::PacketConnPtr udp_;
  bool ok_ = false;
};

using TestServer = BasicTestServer<Server, ServerConfig>;

// A UDP relay between a client and a server port that drops a share of the datagrams each way.
class LossyRelay {
 public:
  LossyRelay(uint16_t server_port, double loss)
      : client_side_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        server_side_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        server_({boost::asio::ip::make_address("127.0.0.1"), server_port}),
        loss_(static_cast<uint32_t>(loss * 1000)) {
    // Both directions are queued before the thread starts, so run has work from the beginning.
    boost::asio::co_spawn(io_, FromClient(), boost::asio::detached);
    boost::asio::co_spawn(io_, FromServer(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LossyRelay() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return client_side_.local_endpoint().port(); }
  uint64_t Dropped() const { return dropped_; }

 private:
  bool Drop() {
    // With a loss of 0.25, loss_ is 250 and the draws 0 to 249 out of 0 to 999 are dropped. A loss
    // below 0.001 truncates to 0 and drops nothing.
    if (utils::RandomBelow(1000) >= loss_) return false;
    ++dropped_;
    return true;
  }
  netio::Task<void> FromClient() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      // Each datagram overwrites client_, even one that is then dropped, so replies go to the
      // latest sender and the relay serves one client at a time.
      auto [ec, n] = co_await client_side_.async_receive_from(boost::asio::buffer(buf), client_,
                                                              boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      have_client_ = true;
      if (!Drop()) server_side_.send_to(boost::asio::buffer(buf.data(), n), server_);
    }
  }
  netio::Task<void> FromServer() {
    std::vector<uint8_t> buf(65536);
    boost::asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await server_side_.async_receive_from(boost::asio::buffer(buf), from,
                                                              boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      // Datagrams that come before any client is known are discarded without being counted in
      // Dropped.
      if (have_client_ && !Drop()) client_side_.send_to(boost::asio::buffer(buf.data(), n), client_);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket client_side_, server_side_;
  boost::asio::ip::udp::endpoint server_, client_;
  const uint32_t loss_;  // per mille
  bool have_client_ = false;
  // Atomic because tests read it from their own thread; the other relay state is touched only by
  // the relay's thread once it runs.
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace zelk::hysteria2::testing
