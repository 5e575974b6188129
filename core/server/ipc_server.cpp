#include "core/server/ipc_server.h"

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/corelog/corelog.h"
#include "core/server/frame.h"
#include "kernel/common/netio/socket_conn.h"

namespace zelk::core {
namespace asio = boost::asio;

namespace {

// Switches the calling thread's file-system identity to the process's real user and group
// and back again. The helper starts the core with the owner as its real user and root as its
// effective one; the path of the UI's socket is the owner's to choose, so it is resolved with
// the owner's rights, not root's: a link to a socket the owner could not reach leads nowhere.
// The identity is per thread and this thread does nothing else while it is switched.
class RealUserFsIdentity {
 public:
  RealUserFsIdentity() : old_gid_(::setfsgid(::getgid())), old_uid_(::setfsuid(::getuid())) {}
  ~RealUserFsIdentity() {
    ::setfsuid(static_cast<uid_t>(old_uid_));
    ::setfsgid(static_cast<gid_t>(old_gid_));
  }
  RealUserFsIdentity(const RealUserFsIdentity&) = delete;
  RealUserFsIdentity& operator=(const RealUserFsIdentity&) = delete;
  // setfsuid reports no errors; asking again with an invalid id reads the current one.
  bool Active() const {
    return ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(::getuid()) &&
           ::setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(::getgid());
  }

 private:
  int old_gid_;
  int old_uid_;
};

}  // namespace

Result<int> ConnectUnixAsRealUser(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return Fail(Error("socket path too long"));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error(std::strerror(errno)));
  int rc = 0, err = 0;
  {
    RealUserFsIdentity as_owner;
    if (!as_owner.Active()) {
      err = EPERM;
      rc = -1;
    } else {
      // A blocking connect: a Unix socket connects at once or waits for the listener's
      // backlog, and the identity must not outlive this call.
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
      if (rc != 0) err = errno;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return Fail(Error(std::strerror(err)));
  }
  // The listener must be the real user's own: a socket of anyone else (another user's UI
  // reached through a link, a process of root) is refused.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    err = errno;
    ::close(fd);
    return Fail(Error(std::strerror(err)));
  }
  if (cred.uid != ::getuid()) {
    ::close(fd);
    return Fail(Errorf("listener belongs to user {}, not to the real user {}", cred.uid, ::getuid()));
  }
  return fd;
}

bool IsDecimalAddress(const std::string& a) {
  if (a.empty()) return false;
  const char* p = a.data();
  const char* end = p + a.size();
  if (*p == '+' || *p == '-') ++p;
  if (p == end) return false;
  long long v = 0;
  auto [q, ec] = std::from_chars(p, end, v);
  return ec == std::errc() && q == end;
}

netio::Task<Result<netio::ConnPtr>> DialIpc(const std::string& address) {
  auto ex = co_await asio::this_coro::executor;
  if (IsDecimalAddress(address)) {
    std::string target = "127.0.0.1:" + address;
    auto parsed = netio::ParseAddrPort("tcp", target);
    if (!parsed) {
      co_return Fail(OpError("dial", "tcp", target, Error("invalid port")));
    }
    asio::ip::tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(asio::ip::tcp::endpoint(*parsed->ip, parsed->port),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(OpError("dial", "tcp", target, Error(ec.message())));
    co_return netio::NewTcpConn(std::move(s));
  }
  auto fd = ConnectUnixAsRealUser(address);
  if (!fd) co_return Fail(OpError("dial", "unix", address, fd.error()));
  boost::system::error_code ec;
  asio::local::stream_protocol::socket s(ex);
  s.assign(asio::local::stream_protocol(), *fd, ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) {
    if (!s.is_open()) ::close(*fd);
    co_return Fail(OpError("dial", "unix", address, Error(ec.message())));
  }
  co_return netio::NewUnixConn(std::move(s));
}

IpcServer& IpcServer::Instance() {
  static auto* s = new IpcServer();
  return *s;
}

bool IpcServer::Connected() {
  std::lock_guard lock(conn_lock_);
  return conn_ != nullptr;
}

netio::Task<void> IpcServer::StartServer(const std::string& address, PayloadHandler on_payload) {
  auto conn = co_await DialIpc(address);
  if (!conn) {
    logFatalToStderr("ipc dial failed: {}", conn.error().Message());
    co_return;
  }
  logFatalToStderr("ipc connected, listening on {}", address);
  co_await Serve(*conn, std::move(on_payload));
}

netio::Task<void> IpcServer::Serve(netio::ConnPtr conn, PayloadHandler on_payload) {
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(conn_lock_);
    conn_ = conn;
    conn_ex_ = ex;
    ClearDeliveryErrorShown();
  }
  Error end;
  for (;;) {
    auto payload = co_await ReadFrame(*conn);
    if (!payload) {
      end = payload.error();
      break;
    }
    on_payload(std::move(*payload));
  }
  if (end.Kind() == ErrorKind::kEof) {
    logFatalToStderr("ipc peer closed (EOF), core exiting");
  } else {
    logFatalToStderr("ipc read error: {}, core exiting", end.Message());
  }
  netio::ConnPtr held;
  {
    std::lock_guard lock(conn_lock_);
    if (conn_ == conn) held = std::move(conn_);
  }
  if (held) (void)held->Close();
}

netio::Task<void> IpcServer::Send(std::string payload) {
  auto guard = co_await ScopedLock(send_lock_);
  netio::ConnPtr conn;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(conn_lock_);
    conn = conn_;
    ex = conn_ex_;
  }
  if (!conn) {
    logDeliveryError("send conn nil");
    co_return;
  }
  if (auto r = conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(10)); !r) {
    logDeliveryError("server write deadline error: {}", r.error().Message());
  }
  // Senders run on their own strands; the socket is used on the reader's.
  auto out = co_await asio::co_spawn(ex, WriteFrame(*conn, payload), asio::use_awaitable);
  if (!out.error) {
    ClearDeliveryErrorShown();
    co_return;
  }
  if (out.written > 0) {
    logDeliveryError("server write error after {} bytes: {}", out.written, out.error->Message());
    {
      std::lock_guard lock(conn_lock_);
      if (conn_ == conn) conn_.reset();
    }
    (void)conn->Close();
    co_return;
  }
  logDeliveryError("server write error, dropped one frame: {}", out.error->Message());
}

}  // namespace zelk::core
