#include "kernel/common/netio/socket_conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace zelk::netio {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

int64_t ToNanos(TimePoint t) { return t.time_since_epoch().count(); }
TimePoint FromNanos(int64_t n) { return TimePoint(Duration(n)); }

// One direction (read or write) of a socket: its deadline, the signal that aborts its pending
// operation, and the timer that fires the signal when the deadline passes. Everything but
// `deadline` is touched only on the socket's executor.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}
  std::atomic<int64_t> deadline{0};
  asio::cancellation_signal abort;
  asio::steady_timer timer;
  bool pending = false;
  bool parent_cancelled = false;
};

// Why an aborted operation stopped, in order of precedence.
enum class Outcome { kDone, kRetry, kTimeout, kClosed, kCanceled };

}  // namespace

// Shared by TCP and UDP sockets: runs one socket operation under the direction's deadline.
// `op(token)` starts the operation with the given completion token and is awaited.
template <class Self, class Op>
static auto RunTimed(Self& self, Direction& dir, Op op)
    -> Task<std::pair<error_code, size_t>> {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (self.closed.load()) co_return std::pair{error_code(asio::error::bad_descriptor), size_t{0}};
    int64_t dl = dir.deadline.load();
    if (dl != 0 && FromNanos(dl) <= Clock::now())
      co_return std::pair{error_code(asio::error::timed_out), size_t{0}};
    if (dl != 0) {
      dir.timer.expires_at(FromNanos(dl));
      dir.timer.async_wait([&dir](const error_code& ec) {
        if (!ec && dir.pending) dir.abort.emit(asio::cancellation_type::terminal);
      });
    }
    // Forward a cancellation of the awaiting task to the operation as well.
    auto slot = cs.slot();
    if (slot.is_connected()) {
      slot.assign([&dir](asio::cancellation_type t) {
        dir.parent_cancelled = true;
        dir.abort.emit(t);
      });
    }
    dir.pending = true;
    dir.parent_cancelled = false;
    auto res = co_await op(asio::bind_cancellation_slot(dir.abort.slot(), kToken));
    dir.pending = false;
    error_code ec = std::get<0>(res);
    size_t n = 0;
    if constexpr (std::tuple_size_v<decltype(res)> > 1) n = std::get<1>(res);
    if (slot.is_connected()) slot.clear();
    if (dl != 0) dir.timer.cancel();
    if (ec != asio::error::operation_aborted) co_return std::pair{ec, size_t(n)};
    if (n > 0) co_return std::pair{error_code(), size_t(n)};
    if (self.closed.load()) co_return std::pair{error_code(asio::error::bad_descriptor), size_t{0}};
    if (dir.parent_cancelled) co_return std::pair{ec, size_t{0}};
    int64_t now_dl = dir.deadline.load();
    if (now_dl != 0 && FromNanos(now_dl) <= Clock::now())
      co_return std::pair{error_code(asio::error::timed_out), size_t{0}};
    // The deadline was moved or cleared while waiting: wait again under the new one.
  }
}

static Error SocketError(const error_code& ec, std::string_view op, std::string_view net,
                         const Addr& remote) {
  if (ec == asio::error::eof) return ErrEOF();
  if (ec == asio::error::timed_out) return OpError(op, net, remote.String(), ErrTimeout());
  if (ec == asio::error::bad_descriptor) return OpError(op, net, remote.String(), ErrNetClosing());
  if (ec == asio::error::operation_aborted) {
    return OpError(op, net, remote.String(), Error("operation canceled", ErrorKind::kCanceled));
  }
  ErrorKind kind = ErrorKind::kOther;
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) kind = ErrorKind::kClosed;
  return OpError(op, net, remote.String(), Error(ec.message(), kind));
}

Addr ToAddr(const asio::ip::tcp::endpoint& ep) {
  auto ip = ep.address();
  std::string zone;
  if (ip.is_v6() && ip.to_v6().scope_id() != 0) zone = std::to_string(ip.to_v6().scope_id());
  return Addr::FromIP("tcp", ip, ep.port(), zone);
}

Addr ToAddr(const asio::ip::udp::endpoint& ep) {
  auto ip = ep.address();
  std::string zone;
  if (ip.is_v6() && ip.to_v6().scope_id() != 0) zone = std::to_string(ip.to_v6().scope_id());
  return Addr::FromIP("udp", ip, ep.port(), zone);
}

// ---------------------------------------------------------------------------------------
// TCP

Addr ToAddr(const asio::local::stream_protocol::endpoint& ep) {
  Addr a;
  a.network = "unix";
  a.fqdn = ep.path();
  return a;
}

// A stream socket of either family; TCP and Unix sockets share everything but set-up.
template <class Protocol>
class StreamConn : public Conn {
 public:
  static constexpr bool kTcp = std::is_same_v<Protocol, asio::ip::tcp>;
  explicit StreamConn(typename Protocol::socket s)
      : socket_(std::move(s)), read_(socket_.get_executor()), write_(socket_.get_executor()) {
    error_code ec;
    auto l = socket_.local_endpoint(ec);
    if (!ec) local_ = ToAddr(l);
    auto r = socket_.remote_endpoint(ec);
    if (!ec) remote_ = ToAddr(r);
    if constexpr (kTcp) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // splice(2) and recvmsg on the descriptor must never block the I/O thread.
    socket_.non_blocking(true, ec);
  }

  Task<Result<size_t>> Read(std::span<std::byte> p) override {
    auto [ec, n] = co_await RunTimed(*this, read_, [&](auto token) {
      return socket_.async_read_some(asio::buffer(p.data(), p.size()), token);
    });
    if (ec && n == 0) co_return Fail(SocketError(ec, "read", Net(), remote_));
    co_return n;
  }

  Task<Result<size_t>> WriteSome(std::span<const std::byte> p) override {
    auto [ec, n] = co_await RunTimed(*this, write_, [&](auto token) {
      return socket_.async_write_some(asio::buffer(p.data(), p.size()), token);
    });
    if (ec && n == 0) co_return Fail(SocketError(ec, "write", Net(), remote_));
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    size_t done = 0;
    while (done < p.size()) {
      auto [ec, n] = co_await RunTimed(*this, write_, [&](auto token) {
        return socket_.async_write_some(asio::buffer(p.data() + done, p.size() - done), token);
      });
      done += n;
      if (ec) co_return Fail(SocketError(ec, "write", Net(), remote_));
    }
    co_return done;
  }

  Result<void> Close() override {
    if (closed.exchange(true)) return {};
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), this] {
      error_code ec;
      socket_.close(ec);
      read_.timer.cancel();
      write_.timer.cancel();
    });
    return {};
  }

  Result<void> CloseWrite() override {
    if (closed.load()) return Fail(ErrNetClosing());
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), this] {
      error_code ec;
      if (socket_.is_open()) socket_.shutdown(asio::socket_base::shutdown_send, ec);
    });
    return {};
  }
  bool SupportsCloseWrite() const override { return true; }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  Result<void> SetReadDeadline(TimePoint t) override { return SetDirDeadline(read_, t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return SetDirDeadline(write_, t); }

  int NativeHandle() const override {
    return closed.load() ? -1 : const_cast<typename Protocol::socket&>(socket_).native_handle();
  }

  // Waits until the socket is readable (writable) under that direction's deadline.
  Task<error_code> WaitReady(bool for_read) {
    auto& dir = for_read ? read_ : write_;
    auto [ec, n] = co_await RunTimed(*this, dir, [&](auto token) {
      return socket_.async_wait(for_read ? asio::socket_base::wait_read
                                         : asio::socket_base::wait_write,
                                token);
    });
    (void)n;
    co_return ec;
  }

  std::atomic<bool> closed{false};

 private:
  Result<void> SetDirDeadline(Direction& dir, TimePoint t) {
    if (closed.load()) return Fail(ErrNetClosing());
    dir.deadline.store(ToNanos(t));
    // Wake a pending operation so it re-arms under the new deadline.
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), &dir] {
      if (dir.pending) dir.abort.emit(asio::cancellation_type::terminal);
    });
    return {};
  }

  static const char* Net() { return kTcp ? "tcp" : "unix"; }

  typename Protocol::socket socket_;
  Direction read_;
  Direction write_;
  Addr local_;
  Addr remote_;
};

class TcpConn final : public StreamConn<asio::ip::tcp> {
 public:
  using StreamConn::StreamConn;
};

class UnixConn final : public StreamConn<asio::local::stream_protocol> {
 public:
  using StreamConn::StreamConn;
};

ConnPtr NewTcpConn(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpConn>(std::move(socket));
}

ConnPtr NewUnixConn(asio::local::stream_protocol::socket socket) {
  return std::make_shared<UnixConn>(std::move(socket));
}

TcpConn* AsTcpConn(Conn* c) { return dynamic_cast<TcpConn*>(c); }

namespace {
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
};
constexpr size_t kSpliceChunk = 1 << 20;
}  // namespace

Task<Result<int64_t>> SpliceCopy(TcpConn& dst, TcpConn& src, std::function<void(int64_t)> moved) {
  Pipe pipe;
  if (::pipe2(pipe.fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    co_return Fail(Error("splice: pipe: " + std::string(strerror(errno))));
  }
  ::fcntl(pipe.fds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
  int64_t total = 0;
  for (;;) {
    int in = src.NativeHandle();
    if (in < 0) co_return Fail(OpError("read", "tcp", src.RemoteAddr().String(), ErrNetClosing()));
    ssize_t n = ::splice(in, nullptr, pipe.fds[1], nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return total;  // end of stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        auto ec = co_await src.WaitReady(true);
        if (ec) co_return Fail(SocketError(ec, "read", "tcp", src.RemoteAddr()));
        continue;
      }
      co_return Fail(SocketError(error_code(errno, boost::system::system_category()), "read",
                                 "tcp", src.RemoteAddr()));
    }
    ssize_t left = n;
    while (left > 0) {
      int out = dst.NativeHandle();
      if (out < 0) co_return Fail(OpError("write", "tcp", dst.RemoteAddr().String(), ErrNetClosing()));
      ssize_t m = ::splice(pipe.fds[0], nullptr, out, nullptr, static_cast<size_t>(left),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          auto ec = co_await dst.WaitReady(false);
          if (ec) co_return Fail(SocketError(ec, "write", "tcp", dst.RemoteAddr()));
          continue;
        }
        co_return Fail(SocketError(error_code(errno, boost::system::system_category()), "write",
                                   "tcp", dst.RemoteAddr()));
      }
      left -= m;
      total += m;
      if (moved) moved(m);
    }
  }
}

// ---------------------------------------------------------------------------------------
// UDP

class UdpConn final : public PacketConn {
 public:
  explicit UdpConn(asio::ip::udp::socket s)
      : socket_(std::move(s)), read_(socket_.get_executor()), write_(socket_.get_executor()) {
    error_code ec;
    auto l = socket_.local_endpoint(ec);
    if (!ec) local_ = ToAddr(l);
    socket_.non_blocking(true, ec);
  }

  Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await RunTimed(*this, read_, [&](auto token) {
      return socket_.async_receive_from(asio::buffer(p.data(), p.size()), from, token);
    });
    if (ec) co_return Fail(SocketError(ec, "read", "udp", Addr{}));
    co_return ReadResult{n, ToAddr(from)};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const Addr& to) override {
    if (!to.ip) co_return Fail(OpError("write", "udp", to.String(), Error("address is not an IP")));
    asio::ip::udp::endpoint ep(*to.ip, to.port);
    auto [ec, n] = co_await RunTimed(*this, write_, [&](auto token) {
      return socket_.async_send_to(asio::buffer(p.data(), p.size()), ep, token);
    });
    if (ec) co_return Fail(SocketError(ec, "write", "udp", to));
    co_return n;
  }

  // recvmsg straight into the buffer's free room.
  Task<Result<Addr>> Receive(buf::Buffer& b) {
    for (;;) {
      sockaddr_storage ss{};
      iovec iov{b.FreeBytes().data(), b.FreeLen()};
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = sizeof(ss);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      int fd = closed.load() ? -1 : socket_.native_handle();
      if (fd < 0) co_return Fail(OpError("read", "udp", "", ErrNetClosing()));
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          auto [ec, unused] = co_await RunTimed(*this, read_, [&](auto token) {
            return socket_.async_wait(asio::socket_base::wait_read, token);
          });
          (void)unused;
          if (ec) co_return Fail(SocketError(ec, "read", "udp", Addr{}));
          continue;
        }
        co_return Fail(SocketError(error_code(errno, boost::system::system_category()), "read",
                                   "udp", Addr{}));
      }
      if (auto e = b.Extend(static_cast<size_t>(n)); !e) co_return Fail(std::move(e.error()));
      Addr from;
      if (ss.ss_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        asio::ip::address_v4 ip(ntohl(sin->sin_addr.s_addr));
        from = Addr::FromIP("udp", ip, ntohs(sin->sin_port));
      } else if (ss.ss_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
        asio::ip::address_v6 ip(bytes);
        std::string zone = sin6->sin6_scope_id ? std::to_string(sin6->sin6_scope_id) : "";
        from = Addr::FromIP("udp", ip, ntohs(sin6->sin6_port), zone);
      }
      co_return from;
    }
  }

  Result<void> Close() override {
    if (closed.exchange(true)) return {};
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), this] {
      error_code ec;
      socket_.close(ec);
      read_.timer.cancel();
      write_.timer.cancel();
    });
    return {};
  }

  Addr LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(TimePoint t) override { return SetDirDeadline(read_, t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return SetDirDeadline(write_, t); }
  int NativeHandle() const override {
    return closed.load() ? -1 : const_cast<asio::ip::udp::socket&>(socket_).native_handle();
  }

  std::atomic<bool> closed{false};

 private:
  Result<void> SetDirDeadline(Direction& dir, TimePoint t) {
    if (closed.load()) return Fail(ErrNetClosing());
    dir.deadline.store(ToNanos(t));
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), &dir] {
      if (dir.pending) dir.abort.emit(asio::cancellation_type::terminal);
    });
    return {};
  }

  asio::ip::udp::socket socket_;
  Direction read_;
  Direction write_;
  Addr local_;
};

PacketConnPtr NewUdpConn(asio::ip::udp::socket socket) {
  return std::make_shared<UdpConn>(std::move(socket));
}

UdpConn* AsUdpConn(PacketConn* c) { return dynamic_cast<UdpConn*>(c); }

Task<Result<Addr>> ReceiveInto(UdpConn& c, buf::Buffer& b) { return c.Receive(b); }

}  // namespace zelk::netio
