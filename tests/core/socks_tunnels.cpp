#include "tests/core/socks_tunnels.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/core/core_session.h"

namespace zelk::testing {

using namespace std::chrono_literals;

HoldingOrigin::HoldingOrigin() {
  fd_ = ListenLoopback(&port_);
  ::listen(fd_, 4096);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        held_.push_back(c);
        accepted_.fetch_add(1);
      }
    }
  });
}

HoldingOrigin::~HoldingOrigin() {
  stop_ = true;
  thread_.join();
  for (int c : held_) ::close(c);
  ::close(fd_);
}

bool ReadExactly(int fd, char* out, size_t n, std::chrono::milliseconds limit) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SocksConnect(int fd, int target) {
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target & 0xff)};
  char reply[10];
  return ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == sizeof hello && ReadExactly(fd, reply, 2, 10s) &&
         reply[1] == 0 && ::send(fd, req, sizeof req, MSG_NOSIGNAL) == sizeof req &&
         ReadExactly(fd, reply, sizeof reply, 10s) && reply[1] == 0;
}

namespace {

// A connection to the proxy that `handshake` has made a tunnel of, or -1.
int Tunnel(int proxyPort, int target, bool (*handshake)(int fd, int target)) {
  int fd = ConnectLoopback(proxyPort);
  if (fd >= 0 && !handshake(fd, target)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int SocksTunnel(int proxyPort, int target) { return Tunnel(proxyPort, target, SocksConnect); }

bool HttpConnect(int fd, int target) {
  const std::string host = "127.0.0.1:" + std::to_string(target);
  const std::string req = "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  // What has come is looked at in place and only the head's bytes are taken: nothing of the
  // tunnel behind it is. (Read byte by byte, two system calls a byte, the head cost the client
  // side of a burst of thousands of tunnels a third of its time.)
  std::string head;
  char buf[4096];
  while (head.size() <= 4096) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    const ssize_t seen = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (seen <= 0) return false;
    const size_t from = head.size() < 3 ? 0 : head.size() - 3;  // the end may straddle two reads
    const size_t had = head.size();
    head.append(buf, static_cast<size_t>(seen));
    const size_t end = head.find("\r\n\r\n", from);
    const size_t take = end == std::string::npos ? static_cast<size_t>(seen) : end + 4 - had;
    head.resize(had + take);
    if (!ReadExactly(fd, buf, take, 10s)) return false;
    if (end != std::string::npos) return head.starts_with("HTTP/1.1 200 ");
  }
  return false;
}

int HttpTunnel(int proxyPort, int target) { return Tunnel(proxyPort, target, HttpConnect); }

bool RaiseDescriptorLimit(unsigned long n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= n) return true;
  if (lim.rlim_max < n) {
    rlimit wanted{n, n};
    // Only a process allowed to raise its hard limit (root here and in CI) gets past it.
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return true;
  }
  lim.rlim_cur = lim.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= n;
}

}  // namespace zelk::testing
