// Test support for the TUN tests: an origin namespace joined to the test's namespace by a veth
// pair (origin_namespace.h), with an HTTP origin and a UDP echo on 10.9.0.1 (reached through
// the default route), and small blocking clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kernel/adapter/outbound/direct.h"
#include "kernel/adapter/proxy.h"
#include "kernel/common/testing/netns.h"
#include "kernel/dns/server/test_peer.h"
#include "kernel/listener/sing_tun/origin_namespace.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::listener::sing_tun::testing {

inline constexpr uint16_t kHTTPPort = 8080;
inline constexpr uint16_t kUDPPort = 9090;
inline constexpr const char* kOriginBody = "hello origin";

// Bound to the origin address, so that replies come from it.
inline int Bound(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, kOriginIP, &sin.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return -1;
  if (type == SOCK_STREAM) ::listen(fd, 16);
  return fd;
}

// The origin: a forked process in a namespace of its own (origin_namespace.h) with the HTTP
// origin and the UDP echo. Killed, with its namespace, when it goes.
class Origin {
 public:
  // Forks the origin and wires it up; false when the wiring failed.
  bool Start(const zelk::testing::Runner& run) {
    return ns_.Start(run, [](int ready) {
      int http = Bound(SOCK_STREAM, kHTTPPort), udp = Bound(SOCK_DGRAM, kUDPPort);
      (void)!::write(ready, "s", 1);
      Serve(http, udp);
    });
  }
  const std::string& Failed() const { return ns_.Failed(); }

 private:
  static void Serve(int http, int udp) {
    pollfd fds[2] = {{http, POLLIN, 0}, {udp, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (::poll(fds, 2, -1) <= 0) continue;
      if (fds[1].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
      if (fds[0].revents & POLLIN) {
        int c = ::accept(http, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        // GET /bytes/N answers N bytes (the throughput run), anything else the greeting.
        std::string body = kOriginBody;
        size_t size = 0;
        if (std::sscanf(req.c_str(), "GET /bytes/%zu", &size) == 1) body.assign(size, 'z');
        std::string head =
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size());
        (void)!::write(c, head.data(), head.size());
        for (size_t off = 0; off < body.size();) {
          ssize_t n = ::write(c, body.data() + off, body.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(c);
      }
    }
  }

  OriginNamespace ns_;
};

// A tunnel that sends everything DIRECT, running on the loop.
inline std::shared_ptr<tunnel::Tunnel> DirectTunnel(listener::testing::Loop& loop) {
  auto t = std::make_shared<tunnel::Tunnel>();
  t->UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
  t->SetMode(tunnel::TunnelMode::Direct);
  t->SetExecutor(loop.Executor());
  t->OnRunning();
  return t;
}

// A command's standard output.
inline std::string Output(const std::string& cmd) { return dns::server::testing::Run(cmd); }

// Sends one datagram from a connected socket and waits up to 3 s for the reply, which must
// come from the address it was sent to (the connected socket filters everything else).
inline std::string UdpExchange(const char* ip, uint16_t port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, payload.data(), payload.size(), 0) == static_cast<ssize_t>(payload.size())) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) == 1) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Sends one ICMP echo request (raw socket) and waits up to 2 s for its reply.
inline bool Ping(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  unsigned char req[16] = {8, 0, 0, 0, 0x51, 0x7a, 0, 1, 'z', 'e', 'l', 'k', 'p', 'i', 'n', 'g'};
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof req; i += 2) sum += static_cast<uint32_t>(req[i] << 8 | req[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  req[2] = static_cast<unsigned char>(~sum >> 8);
  req[3] = static_cast<unsigned char>(~sum & 0xff);
  bool ok = false;
  if (::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof req) {
    for (int i = 0; i < 4 && !ok; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) break;
      unsigned char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // The raw socket sees the IP header too; an echo reply (type 0) with our identifier.
      if (n >= 28) {
        const size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
        ok = buf[ihl] == 0 && buf[ihl + 4] == 0x51 && buf[ihl + 5] == 0x7a;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace zelk::listener::sing_tun::testing
