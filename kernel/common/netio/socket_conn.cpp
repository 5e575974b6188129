#include "kernel/common/netio/socket_conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kernel/common/netio/datagram_batch.h"
#include "kernel/common/netio/pipe_pool.h"
#include "kernel/common/netio/reset_close.h"
#include "kernel/common/netio/strand_check.h"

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
  // Whether an operation is in flight.
  bool pending = false;
  // The same flag shared with the deadline timer's handler, which may run after the socket is
  // gone (its expiry was queued before the close): it reads the flag, and touches the
  // direction itself only while an operation, and so the socket, is alive. Made at the first
  // arming: most sockets never arm a timer, and would pay an allocation each for nothing.
  std::shared_ptr<bool> timer_sees_pending;

  void SetPending(bool p) {
    pending = p;
    if (timer_sees_pending) *timer_sees_pending = p;
  }
  bool parent_cancelled = false;
  // The deadline the timer waits for (0: none). It stays armed from one operation to the next
  // while the deadline stands (a handshake's reads share one), and is cancelled when the
  // deadline is lifted: each arming and cancelling may cost the reactor a system call.
  int64_t armed = 0;
};

// Arms the direction's timer for `dl`. When it fires while an operation waits, the operation
// is aborted, unless the deadline was moved later meanwhile: then the timer waits again for
// the new one. So a deadline that only ever moves later (a UDP flow re-arms it per datagram)
// costs no abort, timer change or new wait per move.
void ArmTimer(Direction& dir, int64_t dl) {
  dir.timer.expires_at(FromNanos(dl));
  if (!dir.timer_sees_pending) dir.timer_sees_pending = std::make_shared<bool>(dir.pending);
  dir.timer.async_wait([&dir, pending = dir.timer_sees_pending](const error_code& ec) {
    if (ec || !*pending) return;
    const int64_t now = dir.deadline.load();
    if (now != 0 && now > dir.armed && FromNanos(now) > Clock::now()) {
      ArmTimer(dir, now);
      return;
    }
    dir.abort.emit(asio::cancellation_type::terminal);
  });
  dir.armed = dl;
}

// After a deadline change, on the socket's executor: a pending operation is woken so that it
// re-arms under the new deadline, unless its timer already waits for an earlier time (it
// moves on by itself when it fires); with none pending, a lifted deadline stops the timer.
void Rearm(Direction& dir) {
  const int64_t dl = dir.deadline.load();
  if (dir.pending) {
    if (dl != 0 && dir.armed != 0 && dl >= dir.armed) return;
    dir.abort.emit(asio::cancellation_type::terminal);
  } else if (dl == 0 && dir.armed != 0) {
    dir.timer.cancel();
    dir.armed = 0;
  }
}

// Stores the new deadline; true when nothing else is to be done: it moved later, and any
// waiting operation's timer, armed for an earlier time, moves on by itself.
bool StoreDeadline(Direction& dir, TimePoint t) {
  const int64_t dl = ToNanos(t);
  const int64_t before = dir.deadline.exchange(dl);
  return before != 0 && dl >= before;
}

bool DeadlinePassed(const Direction& dir) {
  int64_t dl = dir.deadline.load();
  return dl != 0 && FromNanos(dl) <= Clock::now();
}

// The second half of a close that BeginClose let through, on the socket's executor; `keep`
// holds the connection until then. A leased descriptor stays open until its last lease ends;
// waiters wake now.
// `release` gives the descriptor back (closes the socket).
template <class Socket, class Release>
void CloseOnExecutor(std::shared_ptr<const void> keep, Socket& socket, Direction& read, Direction& write,
                     bool release_now, Release release) {
  asio::dispatch(socket.get_executor(), [keep = std::move(keep), &socket, &read, &write, release_now, release] {
    error_code ec;
    if (release_now) {
      release();
    } else {
      socket.cancel(ec);
    }
    read.timer.cancel();
    write.timer.cancel();
  });
}

}  // namespace

// Shared by TCP and UDP sockets: runs one socket operation under the direction's deadline.
// `op(token)` starts the operation with the given completion token and is awaited.
template <class Self, class Op>
static auto RunTimed(Self& self, Direction& dir, Op op) -> Task<std::pair<error_code, size_t>> {
  if constexpr (std::is_base_of_v<PacketConn, Self>) {
    ZELK_ASSERT_ON_RUNTIME_OF(self.Executor(), "socket operation");
  } else {
    ZELK_ASSERT_ON_STRAND(self.Executor(), "socket operation");
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (self.IsClosed()) co_return std::pair{error_code(asio::error::bad_descriptor), size_t{0}};
    int64_t dl = dir.deadline.load();
    if (DeadlinePassed(dir)) co_return std::pair{error_code(asio::error::timed_out), size_t{0}};
    // A timer that still waits for an earlier time moves on to this deadline by itself.
    if (dl != 0 && (dir.armed == 0 || dl < dir.armed || FromNanos(dir.armed) <= Clock::now())) {
      ArmTimer(dir, dl);
    } else if (dl == 0 && dir.armed != 0) {
      dir.timer.cancel();
      dir.armed = 0;
    }
    // Forward a cancellation of the awaiting task to the operation as well.
    auto slot = cs.slot();
    if (slot.is_connected()) {
      slot.assign([&dir](asio::cancellation_type t) {
        dir.parent_cancelled = true;
        dir.abort.emit(t);
      });
    }
    dir.SetPending(true);
    dir.parent_cancelled = false;
    auto res = co_await op(asio::bind_cancellation_slot(dir.abort.slot(), kToken));
    dir.SetPending(false);
    error_code ec = std::get<0>(res);
    size_t n = 0;
    if constexpr (std::tuple_size_v < decltype(res) >> 1) n = std::get<1>(res);
    if (slot.is_connected()) slot.clear();
    if (ec != asio::error::operation_aborted) co_return std::pair{ec, size_t(n)};
    if (n > 0) co_return std::pair{error_code(), size_t(n)};
    if (self.IsClosed()) co_return std::pair{error_code(asio::error::bad_descriptor), size_t{0}};
    if (dir.parent_cancelled) co_return std::pair{ec, size_t{0}};
    if (DeadlinePassed(dir)) co_return std::pair{error_code(asio::error::timed_out), size_t{0}};
    // The deadline was moved or cleared while waiting: wait again under the new one.
  }
}

static Error SocketError(const error_code& ec, std::string_view op, std::string_view net, const Addr& remote) {
  if (ec == asio::error::eof) return ErrEOF();
  if (ec == asio::error::timed_out) return OpError(op, net, remote.String(), ErrTimeout());
  if (ec == asio::error::bad_descriptor) return OpError(op, net, remote.String(), ErrNetClosing());
  if (ec == asio::error::operation_aborted) {
    return OpError(op, net, remote.String(), Error("operation canceled", ErrorKind::kCanceled));
  }
  // A peer gone away is the error of every reset client: its text is looked up once, not
  // translated by strerror at each of them.
  if (ec == asio::error::connection_reset) {
    static const std::string reset = ec.message();
    return OpError(op, net, remote.String(), Error(reset, ErrorKind::kClosed));
  }
  if (ec == asio::error::broken_pipe) {
    static const std::string broken = ec.message();
    return OpError(op, net, remote.String(), Error(broken, ErrorKind::kClosed));
  }
  return OpError(op, net, remote.String(), Error(ec.message()));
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
class StreamConn : public Conn, public HandleGuard {
 public:
  static constexpr bool kTcp = std::is_same_v<Protocol, asio::ip::tcp>;
  explicit StreamConn(typename Protocol::socket s, const typename Protocol::endpoint* peer = nullptr,
                      const typename Protocol::endpoint* local = nullptr, bool no_delay_set = false,
                      bool bytes_likely = false, bool local_on_demand = false)
      : HandleGuard(s.is_open() ? s.native_handle() : -1),
        ex_(s.get_executor()),
        socket_(std::move(s)),
        read_(socket_.get_executor()),
        write_(socket_.get_executor()),
        local_on_demand_(local_on_demand && !local) {
    error_code ec;
    if (local) {
      local_ = ToAddr(*local);
    } else if (local_on_demand_) {
      // Asked at the first LocalAddr.
    } else if (auto l = socket_.local_endpoint(ec); !ec) {
      local_ = ToAddr(l);
    }
    if (peer) {
      remote_ = ToAddr(*peer);
    } else if (auto r = socket_.remote_endpoint(ec); !ec) {
      remote_ = ToAddr(r);
    }
    if constexpr (kTcp) {
      if (!no_delay_set) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    // splice(2) and recvmsg on the descriptor must never block the I/O thread. A dialer that
    // said so already saves the call.
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    read_now_ = bytes_likely;
  }

  Task<Result<size_t>> Read(std::span<std::byte> p) override {
    // Nothing can follow the peer's end of stream, and the reactor, having seen the
    // socket drained, would wait for a readiness edge that never comes again.
    if (read_ended_ && !IsClosed()) co_return Fail(ErrEOF());
    if (std::exchange(read_now_, false)) {
      if (auto now = ReadNow(p)) co_return std::move(*now);
    }
    auto [ec, n] = co_await RunTimed(
        *this, read_, [&](auto token) { return socket_.async_read_some(asio::buffer(p.data(), p.size()), token); });
    if (ec == asio::error::eof) read_ended_ = true;
    if (ec && n == 0) co_return Fail(SocketError(ec, "read", Net(), remote_));
    co_return n;
  }

  Task<Result<void>> WaitReadable() override {
    if (read_ended_ && !IsClosed()) co_return Result<void>{};  // a read answers at once
    if (auto ec = co_await WaitReady(true)) co_return Fail(SocketError(ec, "read", Net(), remote_));
    co_return Result<void>{};
  }

  Task<Result<size_t>> WriteSome(std::span<const std::byte> p) override {
    if (const size_t now = SendNow(p); now > 0) co_return now;
    auto [ec, n] = co_await RunTimed(
        *this, write_, [&](auto token) { return socket_.async_write_some(asio::buffer(p.data(), p.size()), token); });
    if (ec && n == 0) co_return Fail(SocketError(ec, "write", Net(), remote_));
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    size_t done = SendNow(p);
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
    bool release_now = false;
    if (BeginClose(release_now)) {
      CloseOnExecutor(shared_from_this(), socket_, read_, write_, release_now, [this] { CloseSocket(); });
    }
    return {};
  }

  Result<void> CloseWithReset() override {
    if constexpr (kTcp) reset_.store(true, std::memory_order_release);
    return Close();
  }

  Result<void> CloseWrite() override {
    if (IsClosed()) return Fail(ErrNetClosing());
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), this] {
      error_code ec;
      if (socket_.is_open()) socket_.shutdown(asio::socket_base::shutdown_send, ec);
    });
    return {};
  }
  bool SupportsCloseWrite() const override { return true; }

  Addr LocalAddr() const override {
    if (!local_on_demand_ || local_state_.load(std::memory_order_acquire) == kLocalKnown) return local_;
    // The first to finish asking keeps its answer; one asking meanwhile returns its own.
    Addr asked = AskLocal();
    uint8_t unknown = kLocalUnknown;
    if (local_state_.compare_exchange_strong(unknown, kLocalWriting, std::memory_order_acq_rel)) {
      local_ = asked;
      local_state_.store(kLocalKnown, std::memory_order_release);
    }
    return asked;
  }
  Addr RemoteAddr() const override { return remote_; }

  Result<void> SetReadDeadline(TimePoint t) override { return SetDirDeadline(read_, t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return SetDirDeadline(write_, t); }

  // The lease keeps the connection alive too.
  HandleLease NativeHandle() const override {
    return Lease(std::shared_ptr<const HandleGuard>(shared_from_this(), this));
  }

  std::optional<Result<size_t>> ReadAtOnce(std::span<std::byte> p) { return ReadNow(p); }

  Task<Result<void>> WaitReadableUntried() {
    if (read_ended_ && !IsClosed()) co_return Result<void>{};  // a read answers at once
    auto [ec, n] = co_await RunTimed(
        *this, read_, [&](auto token) { return socket_.async_wait(asio::socket_base::wait_read, token); });
    (void)n;
    if (ec) co_return Fail(SocketError(ec, "read", Net(), remote_));
    read_now_ = true;
    co_return Result<void>{};
  }

  // Waits until the socket is readable (writable) under that direction's deadline.
  Task<error_code> WaitReady(bool for_read) {
    if (for_read) {
      // A peek of one byte rather than a wait: the reactor tries it at once and then waits
      // on the registration it has, where a wait operation would modify the registration
      // (one more system call) every time. The end of stream counts as readable.
      auto [ec, n] = co_await RunTimed(*this, read_, [&](auto token) {
        return socket_.async_receive(asio::buffer(&peek_, 1), asio::socket_base::message_peek, token);
      });
      if (!ec && n == 1) read_now_ = true;  // the read that follows finds the bytes there
      if (ec != asio::error::eof) co_return ec;
      read_ended_ = true;  // the reactor saw the socket drained: the next read must not wait
      co_return error_code();
    }
    auto [ec, n] = co_await RunTimed(
        *this, write_, [&](auto token) { return socket_.async_wait(asio::socket_base::wait_write, token); });
    (void)n;
    co_return ec;
  }

  // The direction's deadline has passed (for loops that only wait when the socket is not ready).
  bool Expired(bool for_read) const { return DeadlinePassed(for_read ? read_ : write_); }

  const asio::any_io_executor& Executor() const { return ex_; }

 private:
  void ReleaseDescriptor() const override {
    auto self = std::const_pointer_cast<Conn>(shared_from_this());
    asio::dispatch(Executor(), [self] { static_cast<StreamConn*>(self.get())->CloseSocket(); });
  }

  // On the executor, once no lease is out. A socket closed as failed whose peer has what was
  // written is reset by its close here; otherwise it leaves the reactor and is reset apart
  // from this connection once its peer has it.
  void CloseSocket() {
    error_code ec;
    if (reset_.load(std::memory_order_acquire) && socket_.is_open() &&
        !ArmResetIfAcknowledged(socket_.native_handle())) {
      const int fd = socket_.release(ec);
      if (!ec) {
        ResetOnceAcknowledged(fd, ex_);
        return;
      }
    }
    socket_.close(ec);
  }

  Result<void> SetDirDeadline(Direction& dir, TimePoint t) {
    if (IsClosed()) return Fail(ErrNetClosing());
    if (StoreDeadline(dir, t)) return {};
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), &dir] { Rearm(dir); });
    return {};
  }

  static const char* Net() { return kTcp ? "tcp" : "unix"; }

  // The socket's own address from the system, from any thread: the lease keeps the descriptor
  // from being closed (and its number reused) meanwhile. None once the connection is closed.
  Addr AskLocal() const {
    auto fd = NativeHandle();
    if (!fd) return {};
    typename Protocol::endpoint ep;
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    if (::getsockname(fd.Get(), ep.data(), &len) != 0) return {};
    ep.resize(len);
    return ToAddr(ep);
  }

  // A read or send tried at once, where the socket most likely has the bytes or the room: it
  // goes on without the reactor, whose operation would complete through the thread's queue (a
  // hop that costs the scheduler a poll of the reactor). Only with nothing in flight in that
  // direction, so that bytes keep their order; a socket that would block goes the reactor's
  // way. After kNowInARow of them the next goes through the queue too, so one busy connection
  // cannot keep its thread from the others.
  static constexpr unsigned kNowInARow = 16;
  bool CanTryNow(const Direction& dir) {
    if (IsClosed() || dir.pending || DeadlinePassed(dir) || !socket_.is_open()) return false;
    if (++now_in_a_row_ <= kNowInARow) return true;
    now_in_a_row_ = 0;
    return false;
  }
  std::optional<Result<size_t>> ReadNow(std::span<std::byte> p) {
    ZELK_ASSERT_ON_STRAND(ex_, "socket operation");
    if (p.empty() || !CanTryNow(read_)) return std::nullopt;
    const ssize_t n = ::recv(socket_.native_handle(), p.data(), p.size(), MSG_DONTWAIT);
    if (n == 0) {
      read_ended_ = true;
      return Fail(ErrEOF());
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
      // The failing recv took the error off the socket: the reactor's read would see an end.
      return Fail(SocketError(error_code(errno, boost::system::system_category()), "read", Net(), remote_));
    }
    read_now_ = static_cast<size_t>(n) == p.size();  // a full buffer: more is likely waiting
    return static_cast<size_t>(n);
  }
  size_t SendNow(std::span<const std::byte> p) {
    ZELK_ASSERT_ON_STRAND(ex_, "socket operation");
    if (p.empty() || !CanTryNow(write_)) return 0;
    const ssize_t n = ::send(socket_.native_handle(), p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  const asio::any_io_executor ex_;
  typename Protocol::socket socket_;
  Direction read_;
  Direction write_;
  bool read_ended_ = false;         // a read saw the peer's end of stream; touched on the strand only
  bool read_now_ = false;           // bytes are most likely waiting: the next read tries at once
  unsigned now_in_a_row_ = 0;       // reads and sends done at once since the last through the queue
  char peek_ = 0;                   // where WaitReady's peek puts the byte it leaves in the socket
  std::atomic<bool> reset_{false};  // closed as failed: the peer gets a reset, not a FIN
  // local_ is asked of the system at the first LocalAddr. Not a once_flag: its completion
  // wakes any waiter with a system call.
  const bool local_on_demand_;
  static constexpr uint8_t kLocalUnknown = 0, kLocalWriting = 1, kLocalKnown = 2;
  mutable std::atomic<uint8_t> local_state_{kLocalUnknown};
  mutable Addr local_;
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

ConnPtr NewTcpConn(asio::ip::tcp::socket socket) { return std::make_shared<TcpConn>(std::move(socket)); }

ConnPtr NewTcpConn(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
  return std::make_shared<TcpConn>(std::move(socket), &peer);
}

ConnPtr NewTcpConn(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                   const asio::ip::tcp::endpoint& local) {
  return std::make_shared<TcpConn>(std::move(socket), &peer, &local);
}

ConnPtr NewDialedTcpConn(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
  return std::make_shared<TcpConn>(std::move(socket), &peer, nullptr, false, false, true);
}

ConnPtr NewAcceptedTcpConn(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                           const asio::ip::tcp::endpoint* local, bool listener_no_delay) {
  // A client of the local listeners speaks first, and its first bytes mostly arrive with the
  // connection.
  return std::make_shared<TcpConn>(std::move(socket), &peer, local, listener_no_delay, true);
}

namespace {
// The record is reached through the socket's protected state.
struct SocketRecord : asio::ip::tcp::socket {
  static void MarkFresh(asio::ip::tcp::socket& s) {
    auto& state = (s.*&SocketRecord::impl_).get_implementation().state_;
    state |= asio::detail::socket_ops::user_set_non_blocking;
    state &= ~asio::detail::socket_ops::possible_dup;
  }
};
}  // namespace

void MarkFreshSocket(asio::ip::tcp::socket& s) { SocketRecord::MarkFresh(s); }

ConnPtr NewUnixConn(asio::local::stream_protocol::socket socket) {
  return std::make_shared<UnixConn>(std::move(socket));
}

std::shared_ptr<TcpConn> AsTcpConn(const ConnPtr& c) {
  auto* t = dynamic_cast<TcpConn*>(c.get());
  return t ? std::shared_ptr<TcpConn>(c, t) : nullptr;
}

std::optional<Result<size_t>> ReadAtOnce(TcpConn& c, std::span<std::byte> p) { return c.ReadAtOnce(p); }

Task<Result<void>> WaitReadableUntried(TcpConn& c) { return c.WaitReadableUntried(); }

namespace {

// Asking for more than a pipe holds is harmless: splice moves what fits.
constexpr size_t kSpliceChunk = 1 << 20;

// One non-blocking splice(2): the count moved, or -errno.
ssize_t SpliceOnce(int in, int out, size_t len) {
  ssize_t n = ::splice(in, nullptr, out, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  return n < 0 ? -errno : n;
}

Error SpliceError(error_code ec, std::string_view op, const Addr& remote) { return SocketError(ec, op, "tcp", remote); }
Error SpliceError(int err, std::string_view op, const Addr& remote) {
  return SpliceError(error_code(err, boost::system::system_category()), op, remote);
}

}  // namespace

Task<Result<SpliceResult>> SpliceCopy(std::shared_ptr<TcpConn> dst, std::shared_ptr<TcpConn> src,
                                      std::function<void(int64_t)> moved) {
  ZELK_ASSERT_ON_STRAND(src->Executor(), "splice read");
  ZELK_ASSERT_ON_STRAND(dst->Executor(), "splice write");
  SpliceResult out;
  // Held only while bytes pass: an idle connection gives it back to the thread's pool, which
  // closes it instead when bytes are left in it (an error on the way out).
  Pipe pipe;
  struct GiveBack {
    Pipe& p;
    ~GiveBack() {
      if (p) ThisThreadPipes().Give(std::move(p));
    }
  } give_back{pipe};
  for (;;) {
    // A source that never runs dry never waits, so its deadline is checked here as well.
    if (src->Expired(true)) co_return Fail(SpliceError(asio::error::timed_out, "read", src->RemoteAddr()));
    if (!pipe) {
      auto p = ThisThreadPipes().Take();
      if (!p) {
        out.no_pipe = true;
        co_return out;
      }
      pipe = std::move(*p);
    }
    ssize_t n;
    {
      auto in = src->NativeHandle();
      if (!in) co_return Fail(OpError("read", "tcp", src->RemoteAddr().String(), ErrNetClosing()));
      n = SpliceOnce(in.Get(), pipe.WriteEnd(), kSpliceChunk);
    }
    if (n == 0) co_return out;  // end of stream
    if (n == -EINTR) continue;
    if (n == -EAGAIN) {
      ThisThreadPipes().Give(std::move(pipe));
      auto ec = co_await src->WaitReady(true);
      if (ec) co_return Fail(SocketError(ec, "read", "tcp", src->RemoteAddr()));
      continue;
    }
    if (n < 0) co_return Fail(SpliceError(static_cast<int>(-n), "read", src->RemoteAddr()));
    // A read that half fills the pipe says the source keeps it busy: a larger pipe moves more
    // per system call.
    if (static_cast<size_t>(n) * 2 >= pipe.Capacity()) pipe.GrowOnce();
    for (ssize_t left = n; left > 0;) {
      if (dst->Expired(false)) co_return Fail(SpliceError(asio::error::timed_out, "write", dst->RemoteAddr()));
      ssize_t m;
      {
        auto to = dst->NativeHandle();
        if (!to) co_return Fail(OpError("write", "tcp", dst->RemoteAddr().String(), ErrNetClosing()));
        m = SpliceOnce(pipe.ReadEnd(), to.Get(), static_cast<size_t>(left));
      }
      if (m == -EINTR) continue;
      if (m == -EAGAIN) {
        auto ec = co_await dst->WaitReady(false);
        if (ec) co_return Fail(SocketError(ec, "write", "tcp", dst->RemoteAddr()));
        continue;
      }
      if (m < 0) co_return Fail(SpliceError(static_cast<int>(-m), "write", dst->RemoteAddr()));
      left -= m;
      out.moved += m;
      if (moved) moved(m);
    }
  }
}

// ---------------------------------------------------------------------------------------
// UDP

class UdpConn final : public PacketConn, public HandleGuard {
 public:
  explicit UdpConn(asio::ip::udp::socket s)
      : HandleGuard(s.is_open() ? s.native_handle() : -1),
        ex_(s.get_executor()),
        socket_(std::move(s)),
        read_(socket_.get_executor()),
        write_(socket_.get_executor()) {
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
    // A datagram nearly always goes out at once: straight to the socket, without a round
    // through the reactor; only a full send buffer waits for the socket.
    ZELK_ASSERT_ON_RUNTIME_OF(ex_, "udp write");
    if (!IsClosed() && !DeadlinePassed(write_)) {
      ssize_t sent = -1;
      int err = EAGAIN;
      if (auto fd = NativeHandle()) {
        sent = ::sendto(fd.Get(), p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(), ep.size());
        err = sent < 0 ? errno : 0;
      }
      if (sent >= 0) co_return static_cast<size_t>(sent);
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
        co_return Fail(SocketError(error_code(err, boost::system::system_category()), "write", "udp", to));
    }
    auto [ec, n] = co_await RunTimed(
        *this, write_, [&](auto token) { return socket_.async_send_to(asio::buffer(p.data(), p.size()), ep, token); });
    if (ec) co_return Fail(SocketError(ec, "write", "udp", to));
    co_return n;
  }

  // One sendmmsg for what the send buffer takes at once. What it does not take goes one by one
  // through WriteTo, which waits for room and reports a failing datagram's own error.
  Task<Result<size_t>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams, const Addr& to) override {
    if (!to.ip) co_return Fail(OpError("write", "udp", to.String(), Error("address is not an IP")));
    ZELK_ASSERT_ON_RUNTIME_OF(ex_, "udp write");
    size_t sent = 0;
    if (!IsClosed() && !DeadlinePassed(write_)) {
      if (auto fd = NativeHandle()) {
        if (!segment_) segment_ = SegmentingWanted(fd.Get());
        sent = SendDatagrams(fd.Get(), datagrams, &to, &*segment_).value_or(0);
      }
    }
    for (; sent < datagrams.size(); ++sent) {
      auto n = co_await WriteTo(datagrams[sent], to);
      if (!n) {
        if (sent == 0) co_return Fail(std::move(n.error()));
        break;
      }
    }
    co_return sent;
  }

  // recvmsg straight into the buffer's free room.
  Task<Result<Addr>> Receive(buf::Buffer& b) {
    ZELK_ASSERT_ON_RUNTIME_OF(ex_, "udp receive");
    for (;;) {
      sockaddr_storage ss{};
      iovec iov{b.FreeBytes().data(), b.FreeLen()};
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = sizeof(ss);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n;
      int err = 0;
      {
        auto fd = NativeHandle();
        if (!fd) co_return Fail(OpError("read", "udp", "", ErrNetClosing()));
        n = ::recvmsg(fd.Get(), &msg, MSG_DONTWAIT);
        if (n < 0) err = errno;
      }
      if (n < 0) {
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          auto [ec, unused] = co_await RunTimed(
              *this, read_, [&](auto token) { return socket_.async_wait(asio::socket_base::wait_read, token); });
          (void)unused;
          if (ec) co_return Fail(SocketError(ec, "read", "udp", Addr{}));
          continue;
        }
        co_return Fail(SocketError(error_code(err, boost::system::system_category()), "read", "udp", Addr{}));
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
    bool release_now = false;
    if (BeginClose(release_now)) {
      CloseOnExecutor(shared_from_this(), socket_, read_, write_, release_now, [this] {
        error_code ec;
        socket_.close(ec);
      });
    }
    return {};
  }

  Addr LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(TimePoint t) override { return SetDirDeadline(read_, t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return SetDirDeadline(write_, t); }
  // The lease keeps the connection alive too.
  HandleLease NativeHandle() const override {
    return Lease(std::shared_ptr<const HandleGuard>(shared_from_this(), this));
  }

  const asio::any_io_executor& Executor() const { return ex_; }

 private:
  void ReleaseDescriptor() const override {
    auto self = std::const_pointer_cast<PacketConn>(shared_from_this());
    asio::dispatch(ex_, [self] {
      error_code ec;
      static_cast<UdpConn*>(self.get())->socket_.close(ec);
    });
  }

  Result<void> SetDirDeadline(Direction& dir, TimePoint t) {
    if (IsClosed()) return Fail(ErrNetClosing());
    if (StoreDeadline(dir, t)) return {};
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), &dir] { Rearm(dir); });
    return {};
  }

  const asio::any_io_executor ex_;
  asio::ip::udp::socket socket_;
  Direction read_;
  Direction write_;
  Addr local_;
  // Batches leave as segmented runs where the kernel segments, until it refuses; asked at the
  // first batch (the strand's).
  std::optional<bool> segment_;
};

PacketConnPtr NewUdpConn(asio::ip::udp::socket socket) { return std::make_shared<UdpConn>(std::move(socket)); }

UdpConn* AsUdpConn(PacketConn* c) { return dynamic_cast<UdpConn*>(c); }

Task<Result<Addr>> ReceiveInto(UdpConn& c, buf::Buffer& b) { return c.Receive(b); }

std::optional<PacketConn::ReadResult> ReadWaitingDatagram(const PacketConn& pc, std::span<std::byte> p) {
  if (pc.Upstream()) return std::nullopt;
  auto fd = pc.NativeHandle();
  if (!fd) return std::nullopt;
  asio::ip::udp::endpoint from;
  socklen_t len = from.capacity();
  const ssize_t n = ::recvfrom(fd.Get(), p.data(), p.size(), MSG_DONTWAIT, from.data(), &len);
  if (n < 0 || len > from.capacity()) return std::nullopt;
  from.resize(len);
  return PacketConn::ReadResult{static_cast<size_t>(n), ToAddr(from)};
}

}  // namespace zelk::netio
