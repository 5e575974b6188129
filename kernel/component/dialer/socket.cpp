#include "kernel/component/dialer/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/adapters.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/posix/unique_fd.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace zelk::dialer {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A descriptor closed unless handed over.
using Fd = posix::UniqueFd;

Error Errno(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

Result<int> OpenSocket(int family, int type, bool mptcp) {
  const int flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (mptcp) {
    const int fd = ::socket(family, type | flags, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
    // Kernels without multipath TCP: a plain TCP socket, as without the request.
  }
  const int fd = ::socket(family, type | flags, 0);
  if (fd < 0) return Fail(Errno("socket"));
  return fd;
}

bool IsTcp(std::string_view network) { return network.starts_with("tcp"); }

// Opens the socket and runs the control chain and keep-alive on it.
Result<int> Prepare(const Context& ctx, const SocketDialer& d, std::string_view network, const netio::IPAddr& ip,
                    const std::string& target) {
  const int family = ip.is_v4() ? AF_INET : AF_INET6;
  const bool tcp = IsTcp(network);
  auto fd = OpenSocket(family, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp && d.MultipathTCP);
  if (!fd) return fd;
  Fd guard{*fd};
  if (d.Control) {
    if (auto r = d.Control(ctx, network, target, guard.Get()); !r) return Fail(r.error());
  }
  // A loopback peer's probes would be answered by this same system for as long as the
  // socket lives, and a peer that ends has the system close its socket: keep-alive can find
  // nothing there, and costs three calls a dial.
  if (tcp && !ip.is_loopback()) {
    if (auto r = keepalive::Apply(guard.Get(), d.KeepAlive); !r) return Fail(r.error());
  }
  return guard.Release();
}

Error DialError(std::string_view network, const std::string& target, Error cause) {
  return OpError("dial", network, target, std::move(cause));
}

// Runs op (an awaitable yielding std::tuple<error_code>) bounded by ctx.
template <class Op>
netio::Task<Result<void>> Bounded(const Context& ctx, Op op) {
  if (!ctx.CanEnd()) {
    auto [ec] = co_await std::move(op);
    if (ec) co_return Fail(Error(ec.message()));
    co_return Result<void>{};
  }
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto won = co_await (std::move(op) || ctx.Wait());
  if (won.index() == 1) co_return Fail(ctx.Err().value_or(ErrCanceled()));
  auto [ec] = std::get<0>(won);
  if (ec) co_return Fail(Error(ec.message()));
  co_return Result<void>{};
}

// Waits, bounded by ctx, until the connect in progress on s has ended, and fails with its
// error if it failed.
netio::Task<Result<void>> AwaitConnected(const Context& ctx, asio::ip::tcp::socket& s) {
  if (auto r = co_await Bounded(ctx, s.async_wait(asio::socket_base::wait_write, kTuple)); !r) co_return r;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return Fail(Error(std::strerror(err)));
  co_return Result<void>{};
}

// A connect to a loopback address has mostly ended by the time connect(2) returns (the system
// runs both ends' handshake within the call), though a non-blocking one still says "in
// progress". Asked again, the system tells at once: 0 once connected, the connect's error,
// or nothing while it is still in progress (a full backlog), which then waits as any other.
// Saves the wait's registration change, its trip through the reactor and the error query.
std::optional<int> LoopbackConnected(int fd, const asio::ip::tcp::endpoint& peer) {
  if (!peer.address().is_loopback()) return std::nullopt;
  if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0 || errno == EISCONN) return 0;
  if (errno == EALREADY || errno == EINPROGRESS || errno == EINTR || errno == EAGAIN) return std::nullopt;
  return errno;
}

netio::Task<Result<asio::ip::tcp::socket>> ConnectTcp(const Context& ctx, const SocketDialer& d,
                                                      const std::string& network, const netio::IPAddr& ip,
                                                      uint16_t port, bool fastOpen) {
  const std::string target = netio::JoinHostPort(ip.to_string(), port);
  auto fd = Prepare(ctx, d, network, ip, target);
  if (!fd) co_return Fail(DialError(network, target, fd.error()));
  Fd guard{*fd};
  if (fastOpen) {
    const int on = 1;
    // Without it (old kernels) the connect below is a plain one and the data follows it.
    (void)::setsockopt(guard.Get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  error_code ec;
  s.assign(ip.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), guard.Release(), ec);
  if (ec) co_return Fail(DialError(network, target, Error(ec.message())));
  netio::MarkFreshSocket(s);
  // The connect is ours rather than asio's, which after the socket turns writable asks the
  // system again with poll(2) before reading the result.
  const asio::ip::tcp::endpoint peer(ip, port);
  if (::connect(s.native_handle(), peer.data(), static_cast<socklen_t>(peer.size())) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
      co_return Fail(DialError(network, target, Error(std::strerror(errno))));
    }
    if (auto done = LoopbackConnected(s.native_handle(), peer)) {
      if (*done != 0) co_return Fail(DialError(network, target, Error(std::strerror(*done))));
      // A dial whose context has ended fails as it would have at the wait.
      if (auto err = ctx.CanEnd() ? ctx.Err() : std::nullopt) co_return Fail(DialError(network, target, *err));
      co_return std::move(s);
    }
    if (auto r = co_await AwaitConnected(ctx, s); !r) co_return Fail(DialError(network, target, r.error()));
  }
  co_return std::move(s);
}

// Writes all of data, waiting while the handshake that carries it is in progress.
netio::Task<Result<void>> SendEarly(const Context& ctx, asio::ip::tcp::socket& s, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(s.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return Fail(Errno("write"));
    }
    auto r = co_await Bounded(ctx, s.async_wait(asio::socket_base::wait_write, kTuple));
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace

netio::Task<Result<netio::ConnPtr>> ConnectSocket(Context ctx, SocketDialer d, std::string network, netio::IPAddr ip,
                                                  uint16_t port) {
  if (IsTcp(network)) {
    auto s = co_await ConnectTcp(ctx, d, network, ip, port, false);
    if (!s) co_return Fail(s.error());
    co_return netio::NewDialedTcpConn(std::move(*s), asio::ip::tcp::endpoint(ip, port));
  }
  const std::string target = netio::JoinHostPort(ip.to_string(), port);
  auto fd = Prepare(ctx, d, network, ip, target);
  if (!fd) co_return Fail(DialError(network, target, fd.error()));
  Fd guard{*fd};
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex);
  error_code ec;
  s.assign(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), guard.Release(), ec);
  if (!ec) s.connect(asio::ip::udp::endpoint(ip, port), ec);
  if (ec) co_return Fail(DialError(network, target, Error(ec.message())));
  auto pc = packet::NewEnhancePacketConn(netio::NewUdpConn(std::move(s)));
  co_return net::NewBindPacketConn(std::move(pc), netio::Addr::FromIP("udp", ip, port));
}

netio::Task<Result<netio::ConnPtr>> FastOpenConnect(Context ctx, SocketDialer d, std::string network, netio::IPAddr ip,
                                                    uint16_t port, std::span<const std::byte> data) {
  if (data.empty()) co_return co_await ConnectSocket(ctx, d, network, ip, port);
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    auto conn = co_await ConnectSocket(ctx, d, network, ip, port);
    if (!conn) co_return conn;
    auto w = co_await (*conn)->Write(data);
    if (!w) {
      (void)(*conn)->Close();
      co_return Fail(w.error());
    }
    co_return conn;
  }
  auto s = co_await ConnectTcp(ctx, d, network, ip, port, true);
  if (!s) co_return Fail(s.error());
  const std::string target = netio::JoinHostPort(ip.to_string(), port);
  if (auto r = co_await SendEarly(ctx, *s, data); !r) co_return Fail(DialError(network, target, r.error()));
  // The data may sit in the SYN already; a refused or lost opening must still fail this
  // write, so it completes once the handshake has.
  if (auto r = co_await AwaitConnected(ctx, *s); !r) co_return Fail(DialError(network, target, r.error()));
  co_return netio::NewDialedTcpConn(std::move(*s), asio::ip::tcp::endpoint(ip, port));
}

netio::Task<Result<netio::PacketConnPtr>> ListenUDP(ListenConfig lc, std::string network, std::string address,
                                                    std::optional<netio::IPAddr> remote) {
  auto listenError = [&](Error cause) { return OpError("listen", network, address, std::move(cause)); };
  std::optional<netio::IPAddr> local;
  uint16_t port = 0;
  if (!address.empty()) {
    auto hp = netio::SplitHostPort(address);
    if (!hp) co_return Fail(listenError(Error("missing port in address")));
    if (!hp->first.empty()) {
      local = netio::ParseIP(hp->first);
      if (!local) co_return Fail(listenError(Error("no such host")));
    }
    try {
      port = static_cast<uint16_t>(std::stoul(hp->second.empty() ? "0" : hp->second));
    } catch (...) {
      co_return Fail(listenError(Error("invalid port")));
    }
  }
  bool v4;
  if (local) {
    v4 = local->is_v4();
  } else if (network == "udp4" || network == "udp6") {
    v4 = network == "udp4";
  } else {
    v4 = !remote || api::Unmap(*remote).is_v4();
  }
  if (!local) {
    local = v4 ? netio::IPAddr(asio::ip::address_v4::any()) : netio::IPAddr(asio::ip::address_v6::any());
  }
  auto fd = OpenSocket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, false);
  if (!fd) co_return Fail(listenError(fd.error()));
  Fd guard{*fd};
  if (lc.Control) {
    if (auto r = lc.Control(Context::Background(), network, address, guard.Get()); !r) {
      co_return Fail(listenError(r.error()));
    }
  }
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex);
  error_code ec;
  s.assign(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), guard.Release(), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(*local, port), ec);
  if (ec) co_return Fail(listenError(Error(ec.message())));
  co_return netio::NewUdpConn(std::move(s));
}

}  // namespace zelk::dialer
