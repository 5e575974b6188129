/*
 * Opens TCP and UDP listening sockets with system calls and hands the descriptors to the netio
 * types. Resolve turns the address text into a socket address, OpenBound creates, configures and
 * binds the socket, and ListenBound or UDPSocketOn finishes it for an executor. The descriptor is
 * a plain int until it is handed over, so the failure paths before that close it, saving errno
 * first where it is reported. The group functions open one SO_REUSEPORT socket per executor and
 * close those already opened if a later one fails.
 */
#include "kernel/listener/inbound/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/udp.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/runtime/runtime.h"

#ifndef IPPROTO_MPTCP
// For system headers that lack the constant. The running kernel may still refuse the protocol, in
// which case OpenBound opens a plain TCP socket.
#define IPPROTO_MPTCP 262
#endif

namespace zelk::listener::inbound {
namespace {

struct SockAddr {
  // Zeroed, so an address that is not filled in stays the wildcard and port 0 stays "any free
  // port".
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  bool dualStack = false;  // wildcard on "tcp"/"udp": IPv6 socket that also takes IPv4
};

// Takes the error number as an argument because a close between the failed call and this one could
// change errno.
Error SysError(std::string_view op, const std::string& net, const std::string& addr, int err) {
  return OpError("listen", net, addr, Error(fmt::format("{}: {}", op, std::strerror(err))));
}

// Parses "host:port" without any name lookup: the host must be an IP literal or empty. An empty
// port text counts as port 0.
Result<SockAddr> Resolve(const std::string& network, const std::string& address) {
  auto split = netio::SplitHostPort(address);
  if (!split) return Fail(OpError("listen", network, address, Error("missing port in address")));
  unsigned port = 0;
  for (char c : split->second) {
    // The range test comes before the next digit is added, so the value never exceeds 65535 * 10 +
    // 9 and cannot overflow however long the text is. The value 70000 only marks bad input for the
    // check after the loop.
    if (c < '0' || c > '9' || port > 65535) {
      port = 70000;
      break;
    }
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return Fail(OpError("listen", network, address, Error("invalid port " + split->second)));
  // The last character tells the family: '4' or '6' forces one, while "tcp" and "udp" leave it to
  // the address. The network name must not be empty.
  const char last = network.back();
  SockAddr sa;
  std::optional<netio::IPAddr> ip;
  if (!split->first.empty()) {
    ip = netio::ParseIP(split->first);
    if (!ip) return Fail(OpError("listen", network, address, Error("no such host")));
  }
  bool v4;
  if (ip) {
    v4 = ip->is_v4();
    if ((last == '4' && !v4) || (last == '6' && v4))
      return Fail(OpError("listen", network, address, Error("address family mismatch")));
  } else {
    v4 = last == '4';
    // Only an empty host on a network without a family suffix takes both families. An explicit
    // "[::]" has an IP, so its socket is IPv6 only.
    sa.dualStack = last != '4' && last != '6';
  }
  if (v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&sa.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    if (ip) {
      auto b = ip->to_v4().to_bytes();
      std::memcpy(&sin->sin_addr, b.data(), 4);
    }
    sa.len = sizeof(sockaddr_in);
    sa.family = AF_INET;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&sa.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    if (ip) {
      auto v6 = ip->to_v6();
      auto b = v6.to_bytes();
      std::memcpy(&sin6->sin6_addr, b.data(), 16);
      // A link-local address is ambiguous without its interface, which the scope id carries.
      sin6->sin6_scope_id = static_cast<uint32_t>(v6.scope_id());
    }
    sa.len = sizeof(sockaddr_in6);
    sa.family = AF_INET6;
  }
  return sa;
}

// Opens, configures and binds a socket; the descriptor or the error.
Result<int> OpenBound(const std::string& network, const std::string& address, int type, const SocketOptions& o,
                      SockAddr& sa, bool reusePort = false) {
  auto r = Resolve(network, address);
  if (!r) return Fail(r.error());
  // The caller gets back the address really used, which after the IPv4 fallback below differs from
  // the resolved one; later steps choose the family by it.
  sa = *r;
  int fd = -1;
  auto open = [&](int family) {
    int proto = 0;
    if (type == SOCK_STREAM && o.mptcp) {
      // Any failure here, such as a kernel without multipath TCP, falls through to the plain
      // socket, so errno afterwards describes the plain attempt.
      fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_MPTCP);
      if (fd >= 0) return;
    }
    fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  };
  open(sa.family);
  if (fd < 0 && sa.dualStack && errno == EAFNOSUPPORT) {
    // No IPv6 on this machine: the wildcard falls back to IPv4.
    sa = SockAddr{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&sa.ss);
    sin->sin_family = AF_INET;
    // The port is read from the resolved copy because `sa` has just been reset; it is already in
    // network byte order.
    sin->sin_port = reinterpret_cast<sockaddr_in6*>(&r->ss)->sin6_port;
    sa.len = sizeof(sockaddr_in);
    open(AF_INET);
  }
  if (fd < 0) return Fail(SysError("socket", network, address, errno));
  auto fail = [&](std::string_view op) -> Result<int> {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(SysError(op, network, address, err));
  };
  const int one = 1;
  // Lets a restarted listener bind while connections of the previous one are still in TIME_WAIT.
  // ListenTCPSockets also relies on it to bind its group beside the probe.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt(SO_REUSEADDR)");
  // Every socket of a group needs this before its bind, or the second bind to the same port fails.
  if (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail("setsockopt(SO_REUSEPORT)");
  if (sa.family == AF_INET6) {
    // Set explicitly both ways, since the default for new sockets is a system setting.
    const int v6only = sa.dualStack ? 0 : 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
      return fail("setsockopt(IPV6_V6ONLY)");
  }
  if (o.control) {
    // The callback only borrows the descriptor; on its error the socket is closed here.
    if (auto c = o.control(fd); !c) {
      ::close(fd);
      return Fail(OpError("listen", network, address, c.error()));
    }
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) return fail("bind");
  return fd;
}

}  // namespace

bool IsIPv4Host(const std::string& address) {
  auto split = netio::SplitHostPort(address);
  if (!split) return false;
  auto ip = netio::ParseIP(split->first);
  return ip && ip->is_v4();
}

namespace {

// Listens on a bound stream socket (closed on failure).
Result<std::shared_ptr<netio::TcpListener>> ListenBound(const boost::asio::any_io_executor& ex, Result<int> fd,
                                                        const SockAddr& sa, const std::string& network,
                                                        const std::string& address, const SocketOptions& o,
                                                        bool acceptHere) {
  // Accepts a failed open as well, so callers can pass OpenBound's result on without checking it.
  if (!fd) return Fail(fd.error());
  if (o.tfo) {
    // The limit on fast-open connections whose handshake is not yet complete.
    const int qlen = SOMAXCONN;
    if (::setsockopt(*fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen) != 0) {
      const int err = errno;
      ::close(*fd);
      return Fail(SysError("setsockopt(TCP_FASTOPEN)", network, address, err));
    }
  }
  // Accepted sockets inherit the listening socket's keep-alive options (Linux copies them at
  // accept), which saves four system calls per connection. Best effort, as on each accepted
  // socket before (a multipath socket may refuse some of them).
  if (o.keepAlive) (void)keepalive::Apply(*fd, *o.keepAlive);
  if (::listen(*fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(*fd);
    return Fail(SysError("listen", network, address, err));
  }
  return netio::AdoptTCPListener(ex, *fd, sa.family == AF_INET6, acceptHere);
}

}  // namespace

Result<std::shared_ptr<netio::TcpListener>> ListenTCPSocket(const boost::asio::any_io_executor& ex,
                                                            const std::string& network, const std::string& address,
                                                            const SocketOptions& o) {
  SockAddr sa;
  auto fd = OpenBound(network, address, SOCK_STREAM, o, sa);
  return ListenBound(ex, std::move(fd), sa, network, address, o, false);
}

// Opens the group in three steps: a probe claims the port, each executor gets its own listening
// socket on it, and the probe is closed. With no executors the result is empty, though the address
// must still be bindable.
Result<std::vector<std::shared_ptr<netio::TcpListener>>> ListenTCPSockets(
    const std::vector<boost::asio::any_io_executor>& executors, const std::string& network, const std::string& address,
    const SocketOptions& o) {
  // The probe stays bound (not listening) until the group listens: a socket of another
  // program on the port, or one that joins it meanwhile, makes its bind fail.
  SockAddr probeAddr;
  // Opened without SO_REUSEPORT. On Linux the group can still bind beside it because both sides
  // have SO_REUSEADDR and the probe never listens.
  auto probe = OpenBound(network, address, SOCK_STREAM, o, probeAddr);
  if (!probe) return Fail(probe.error());
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asks the system for the real port, since a request for port 0 was given a free one at bind.
  if (::getsockname(*probe, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const int err = errno;
    ::close(*probe);
    return Fail(SysError("getsockname", network, address, err));
  }
  const uint16_t port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  auto split = netio::SplitHostPort(address);
  // The same host with the port now fixed: if port 0 was requested and the probe got 41234, each
  // socket of the group binds 41234 instead of a free port of its own.
  const std::string at = netio::JoinHostPort(split ? split->first : "", std::to_string(port));
  std::vector<std::shared_ptr<netio::TcpListener>> out;
  for (const auto& ex : executors) {
    SockAddr sa;
    auto fd = OpenBound(network, at, SOCK_STREAM, o, sa, true);
    // The system gives a client to the socket of the group whose CPU its packets arrive on
    // (else by its address): its connection is served on that CPU. Best effort.
    if (const int cpu = CpuOf(ex); fd && cpu >= 0) {
      (void)::setsockopt(*fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, sizeof cpu);
    }
    // Also reached with a failed `fd`, whose error then comes back through `l`.
    auto l = ListenBound(ex, std::move(fd), sa, network, at, o, true);
    if (!l) {
      // All or nothing: a partly opened group is closed again, and the probe with it.
      for (auto& opened : out) (void)opened->Close();
      ::close(*probe);
      return Fail(l.error());
    }
    out.push_back(std::move(*l));
  }
  ::close(*probe);
  return out;
}

static Result<netio::PacketConnPtr> UDPSocketOn(const boost::asio::any_io_executor& ex, const std::string& network,
                                                const std::string& address, const SocketOptions& o, bool reusePort) {
  SockAddr sa;
  auto fd = OpenBound(network, address, SOCK_DGRAM, o, sa, reusePort);
  if (!fd) return Fail(fd.error());
  boost::system::error_code ec;
  boost::asio::ip::udp::socket s(ex);
  // On success the asio socket owns the descriptor; on failure it does not, so it is closed by
  // hand.
  s.assign(sa.family == AF_INET6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Fail(OpError("listen", network, address, Error(ec.message())));
  }
  return netio::NewUdpConn(std::move(s));
}

Result<netio::PacketConnPtr> ListenUDPSocket(const boost::asio::any_io_executor& ex, const std::string& network,
                                             const std::string& address, const SocketOptions& o) {
  return UDPSocketOn(ex, network, address, o, false);
}

Result<std::vector<netio::PacketConnPtr>> ListenUDPSockets(const std::vector<boost::asio::any_io_executor>& executors,
                                                           const std::string& network, const std::string& address,
                                                           const SocketOptions& o) {
  std::vector<netio::PacketConnPtr> out;
  std::string at = address;
  for (const auto& ex : executors) {
    auto pc = UDPSocketOn(ex, network, at, o, true);
    if (!pc) {
      for (auto& opened : out) (void)opened->Close();
      return Fail(pc.error());
    }
    // Later sockets must join the port the first one got. For port 0, if the first socket is given
    // 41234, the others bind 41234; a fixed port comes out unchanged.
    if (out.empty()) {
      auto split = netio::SplitHostPort(address);
      at = netio::JoinHostPort(split ? split->first : "", std::to_string((*pc)->LocalAddr().port));
    }
    out.push_back(std::move(*pc));
  }
  return out;
}

}  // namespace zelk::listener::inbound
