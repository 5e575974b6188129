// Test helpers of the dialer tests: a resolver with fixed answers and raw listening sockets.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kernel/component/resolver/resolver.h"

namespace zelk::dialer::testing {

class FixedResolver final : public resolver::Resolver {
 public:
  explicit FixedResolver(std::vector<resolver::IPAddr> ips) : ips_(std::move(ips)) {}
  void ClearCache() override {}
  resolver::Task<Result<resolver::Bytes>> ExchangeContext(Context, resolver::Bytes) override {
    co_return Fail(Error("unsupported"));
  }
  bool Invalid() const override { return true; }
  resolver::Task<Result<std::vector<resolver::IPAddr>>> LookupIP(Context, std::string) override { co_return ips_; }
  resolver::Task<Result<std::vector<resolver::IPAddr>>> LookupIPv4(Context, std::string) override {
    co_return Family(true);
  }
  resolver::Task<Result<std::vector<resolver::IPAddr>>> LookupIPv6(Context, std::string) override {
    co_return Family(false);
  }
  void ResetConnection() override {}
  resolver::Task<Result<resolver::Bytes>> ResolveECH(Context, std::string) override {
    co_return Fail(Error("unsupported"));
  }

 private:
  std::vector<resolver::IPAddr> Family(bool v4) const {
    std::vector<resolver::IPAddr> out;
    for (const auto& ip : ips_) {
      if (ip.is_v4() == v4) out.push_back(ip);
    }
    return out;
  }
  std::vector<resolver::IPAddr> ips_;
};

// A listening socket on a loopback address; port 0 picks one. backlog 0 with FillBacklog
// makes further connects hang in the handshake. With kRefuse the socket is bound and does not
// listen: connects to the port are refused, and no other socket (of any process) takes the
// port while this one holds it, as one might take a port that was closed.
struct RawListener {
  static constexpr int kRefuse = -1;
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> fillers;

  RawListener(bool v6, uint16_t wantPort, int backlog = 16) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // A bound socket that does not listen shares its port with any other that asks for reuse.
    if (backlog != kRefuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      sa->sin6_port = htons(wantPort);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa->sin_port = htons(wantPort);
      len = sizeof *sa;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (backlog != kRefuse && ::listen(fd, backlog) != 0)) {
      ::close(fd);
      fd = -1;
      return;
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    v6_ = v6;
  }
  ~RawListener() {
    for (int f : fillers) ::close(f);
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }

  // Connects until one connect stays in the handshake: the accept queue is full.
  bool FillBacklog() {
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      ::connect(c, reinterpret_cast<sockaddr*>(&ss), len);
      fillers.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) return true;
    }
    return false;
  }

 private:
  bool v6_ = false;
};

}  // namespace zelk::dialer::testing
