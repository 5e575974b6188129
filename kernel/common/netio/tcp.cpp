#include "kernel/common/netio/tcp.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/runtime/runtime.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk::netio {
namespace asio = boost::asio;
using asio::ip::tcp;

Task<Result<ConnPtr>> DialTCP(const Addr& to) {
  if (!to.ip) co_return Fail(OpError("dial", "tcp", to.String(), Error("address is not an IP")));
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  const tcp::endpoint peer(*to.ip, to.port);
  auto [ec] = co_await s.async_connect(peer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(OpError("dial", "tcp", to.String(), Error(ec.message())));
  co_return NewTcpConn(std::move(s), peer);
}

namespace {

bool Transparent(int fd, bool v6) {
  int on = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, &len) == 0 && on) return true;
  on = 0;
  len = sizeof on;
  return v6 && ::getsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, &len) == 0 && on;
}

bool PlainTcp(int fd) {
  int protocol = 0;
  socklen_t len = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
}

class TcpListenerImpl final : public TcpListener, public std::enable_shared_from_this<TcpListenerImpl> {
 public:
  TcpListenerImpl(asio::any_io_executor ex, tcp::acceptor acc, bool acceptHere = false)
      : ex_(std::move(ex)), acceptor_(std::move(acc)), accept_here_(acceptHere) {
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    if (!ec) {
      local_ = ToAddr(ep);
      // Bound to one address, every accepted connection has it and the system is not asked;
      // a transparent socket's connections have the addresses their clients dialed.
      if (!ep.address().is_unspecified() && !Transparent(acceptor_.native_handle(), ep.address().is_v6())) {
        bound_ = ep;
      }
    }
    // Set once here, inherited by every accepted plain TCP socket (Linux copies it at
    // accept): a system call fewer per connection.
    if (acceptor_.is_open() && PlainTcp(acceptor_.native_handle())) {
      acceptor_.set_option(tcp::no_delay(true), ec);
      no_delay_ = !ec;
    }
    fd_ = acceptor_.is_open() ? acceptor_.native_handle() : -1;
    // accept4 is called directly and must not block when no client waits.
    if (acceptor_.is_open()) acceptor_.native_non_blocking(true, ec);
  }

  Task<Result<Accepted>> Accept() override {
    // Close closes the acceptor on the executor that accepts, never beside it.
    auto here = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(OpError("accept", "tcp", local_.String(), ErrNetClosing()));
      accepting_on_ = std::move(here);
    }
    // The new connection's strand may be on another I/O thread than the listener's; one that
    // stays here needs none (its thread runs one handler at a time).
    auto strand = accept_here_ ? SerialExecutorHere(ex_) : NewStrandOf(ex_);
    auto [ec, fd, peer] = co_await AcceptSocket();
    {
      // Between accepts a close may run anywhere: the next Accept sees closed_ first. Kept no
      // longer, the strand does not outlive its context in a listener dropped late.
      std::lock_guard lock(mu_);
      accepting_on_.reset();
    }
    if (ec) {
      if (closed_) co_return Fail(OpError("accept", "tcp", local_.String(), ErrNetClosing()));
      // Out of descriptors the error's text comes straight from the system: naming it must
      // not need anything that itself takes a descriptor.
      if (ec.value() == EMFILE || ec.value() == ENFILE) {
        co_return Fail(OpError("accept", "tcp", local_.String(), Error(std::strerror(ec.value()))));
      }
      co_return Fail(OpError("accept", "tcp", local_.String(), Error(ec.message())));
    }
    tcp::socket sock(strand);
    sock.assign(peer.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return Fail(OpError("accept", "tcp", local_.String(), Error(ec.message())));
    }
    MarkFreshSocket(sock);
    co_return Accepted{NewAcceptedTcpConn(std::move(sock), peer, bound_ ? &*bound_ : nullptr, no_delay_), strand};
  }

  Addr LocalAddr() const override { return local_; }

  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    // Stop listening at once, from any thread: a listener that replaces this one may bind the
    // same port right away (both reuse addresses, and only a listening socket conflicts).
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    // The descriptor itself is closed where accepts run (an accept that starts after this
    // sees closed_ and does not touch the acceptor). The listener may be dropped right after
    // Close: the posted close keeps it alive.
    asio::any_io_executor on = acceptor_.get_executor();
    {
      std::lock_guard lock(mu_);
      if (accepting_on_) on = *accepting_on_;
    }
    asio::dispatch(on, [self = shared_from_this(), this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    return {};
  }

 private:
  // accept4 rather than asio's accept: the socket comes non-blocking and close-on-exec in
  // the one call (a program the core starts must not inherit its clients' connections), where
  // asio's would need an ioctl and leave it inheritable. Runs on the executor that Close
  // closes the acceptor on, so the descriptor is never one that a close already gave back.
  //
  // A client that had to be waited for says that clients come one at a time: the next accept
  // then waits first (the wait re-arms the listening socket, which reports a client already
  // queued at once) rather than trying, which would most likely fail first. One that was
  // queued already says a burst: the next one is tried at once.
  struct AcceptedSocket {
    boost::system::error_code ec;
    int fd = -1;
    tcp::endpoint peer;
  };
  Task<AcceptedSocket> AcceptSocket() {
    bool wait = wait_first_;
    bool waited = false;
    for (;;) {
      if (!acceptor_.is_open()) co_return AcceptedSocket{asio::error::bad_descriptor};
      if (wait) {
        auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return AcceptedSocket{ec};
        waited = true;
      }
      AcceptedSocket out;
      socklen_t len = static_cast<socklen_t>(out.peer.capacity());
      out.fd = ::accept4(acceptor_.native_handle(), out.peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (out.fd >= 0) {
        out.peer.resize(len);
        wait_first_ = waited;
        co_return out;
      }
      const int err = errno;
      // A client that gave up while queued, as asio does: the next one is taken.
      wait = !(err == EINTR || err == ECONNABORTED || err == EPROTO);
      if (wait && err != EAGAIN && err != EWOULDBLOCK) {
        co_return AcceptedSocket{boost::system::error_code(err, boost::system::system_category())};
      }
    }
  }

  asio::any_io_executor ex_;
  tcp::acceptor acceptor_;
  Addr local_;
  int fd_ = -1;
  bool accept_here_ = false;
  std::optional<tcp::endpoint> bound_;  // the one local address of accepted connections
  bool no_delay_ = false;               // the listening socket has TCP_NODELAY, which accepted ones inherit
  std::atomic<bool> closed_{false};
  bool wait_first_ = false;                            // the accepting task's own: whether the next accept waits first
  std::mutex mu_;                                      // guards accepting_on_
  std::optional<asio::any_io_executor> accepting_on_;  // the executor of a pending Accept
};

}  // namespace

Result<std::shared_ptr<TcpListener>> ListenTCP(const asio::any_io_executor& ex, const Addr& at) {
  if (!at.ip) return Fail(OpError("listen", "tcp", at.String(), Error("address is not an IP")));
  boost::system::error_code ec;
  tcp::endpoint ep(*at.ip, at.port);
  tcp::acceptor acc(ex);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(OpError("listen", "tcp", at.String(), Error(ec.message())));
  return std::make_shared<TcpListenerImpl>(ex, std::move(acc));
}

Result<std::shared_ptr<TcpListener>> AdoptTCPListener(const asio::any_io_executor& ex, int fd, bool v6,
                                                      bool acceptHere) {
  boost::system::error_code ec;
  tcp::acceptor acc(ex);
  acc.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(OpError("listen", "tcp", "", Error(ec.message())));
  }
  return std::make_shared<TcpListenerImpl>(ex, std::move(acc), acceptHere);
}

}  // namespace zelk::netio
