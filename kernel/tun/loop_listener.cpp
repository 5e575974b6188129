/*
 * Builds the listening socket by hand, so that its options are in place before bind and listen,
 * and then passes the descriptor to netio::AdoptTCPListener. Until that hand-over, each failure
 * after socket() closes the descriptor here.
 */
#include "kernel/tun/loop_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelk::tun {

Result<std::shared_ptr<netio::TcpListener>> ListenOnDevice(const boost::asio::any_io_executor& ex, const IP& at) {
  const int fd = ::socket(at.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  auto fail = [&](const char* op) -> Result<std::shared_ptr<netio::TcpListener>> {
    // Saved first, because close may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    return Failf("{}: {}", op, std::strerror(err));
  };
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt(SO_REUSEADDR)");
  // Stops at the first name the kernel accepts. A refusal is no failure, since the listener works
  // with the default too.
  for (const char* name : kLoopCongestion)
    if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, static_cast<socklen_t>(std::strlen(name))) == 0) break;
  // Zero-filled, so the port stays 0 and bind picks a free one.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (at.v6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, at.b.data(), 16);
    len = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, at.b.data(), 4);
    len = sizeof *sin;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  return netio::AdoptTCPListener(ex, fd, at.v6);
}

}  // namespace zelk::tun
