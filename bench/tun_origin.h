// The TUN benchmark's origin and clients. The origin runs in a network namespace of its own,
// joined to the caller's by a veth pair (origin_namespace.h), and never copies a payload byte in user space: a
// download is sendfile(2) from a memory file, an upload is received with MSG_TRUNC (the
// kernel drops the bytes), and UDP datagrams are counted with recvmmsg(2). The clients do
// the same on their side, so the figures measure the path between them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kernel/listener/sing_tun/origin_namespace.h"

namespace zelk::bench::tun {

using listener::sing_tun::testing::kOriginIP;
inline constexpr uint16_t kTCPPort = 8080;
inline constexpr uint16_t kUDPPort = 9090;

using Clock = std::chrono::steady_clock;

inline bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The congestion control the benchmark's own TCP sockets (clients, the origin's listener) ask
// for; empty: the namespace's default. A namespace other than the first may take as its
// default only the controllers the machine allows, a socket of a privileged process any.
inline std::string& SocketCongestion() {
  static std::string name;
  return name;
}
inline void ApplyCongestion(int fd) {
  const std::string& cc = SocketCongestion();
  if (!cc.empty()) ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.data(), static_cast<socklen_t>(cc.size()));
}

inline sockaddr_in OriginAddr(uint16_t port, const char* ip = kOriginIP) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A memory file of `bytes` bytes: what downloads and uploads send.
inline int PayloadFile(size_t bytes) {
  int fd = ::memfd_create("tun-bench-payload", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return -1;
  std::vector<char> block(1 << 20, 'z');
  for (size_t off = 0; off < bytes; off += block.size())
    if (::pwrite(fd, block.data(), std::min(block.size(), bytes - off), static_cast<off_t>(off)) < 0) return -1;
  return fd;
}

inline bool SendFileAll(int sock, int file, size_t bytes) {
  off_t off = 0;
  while (static_cast<size_t>(off) < bytes) {
    ssize_t n = ::sendfile(sock, file, &off, bytes - static_cast<size_t>(off));
    if (n <= 0 && errno != EINTR) return false;
  }
  return true;
}

// Receives and drops `bytes` bytes; false on an early end.
inline bool DropAll(int sock, size_t bytes) {
  char scratch[1];
  for (size_t got = 0; got < bytes;) {
    ssize_t n = ::recv(sock, scratch, bytes - got, MSG_TRUNC);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// A request is one line: "down N" (the origin sends N bytes), "up N" (the client sends N
// bytes, the origin answers "ok" once it has them all), "udp" (the datagram count since the
// last "udp", then reset).
inline std::string ReadLine(int sock) {
  std::string line;
  char c;
  while (line.size() < 64 && ::recv(sock, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

class Origin {
 public:
  // Forks the origin into a namespace of its own and wires the veth pair; false on failure
  // (what failed in Failed()). Its sockets use SocketCongestion() as it is when it starts.
  // Call before the process starts threads.
  bool Start(size_t payloadBytes) {
    return ns_.Start(Sh, [payloadBytes](int ready) { Serve(payloadBytes, ready); }, {});
  }
  pid_t Pid() const { return ns_.Pid(); }
  const std::string& Failed() const { return ns_.Failed(); }

 private:
  static int Bound(int type, uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = OriginAddr(port, "0.0.0.0");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    if (type == SOCK_STREAM) ApplyCongestion(fd);  // accepted sockets inherit it
    if (type == SOCK_STREAM) ::listen(fd, 64);
    return fd;
  }

  static void Serve(size_t payloadBytes, int ready) {
    const int file = PayloadFile(payloadBytes);
    const int tcp = Bound(SOCK_STREAM, kTCPPort), udp = Bound(SOCK_DGRAM, kUDPPort);
    if (file < 0 || tcp < 0 || udp < 0) ::_exit(1);
    int big = 16 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    static std::atomic<uint64_t> datagrams{0}, bytes{0};
    std::thread([udp] {
      constexpr int kBatch = 64;
      static char bufs[kBatch][2048];
      mmsghdr msgs[kBatch]{};
      iovec iovs[kBatch];
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = {bufs[i], sizeof bufs[i]};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      for (;;) {
        int n = ::recvmmsg(udp, msgs, kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) continue;
        uint64_t b = 0;
        for (int i = 0; i < n; ++i) b += msgs[i].msg_len;
        datagrams += static_cast<uint64_t>(n);
        bytes += b;
      }
    }).detach();
    (void)!::write(ready, "s", 1);
    for (;;) {
      int c = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c, file, payloadBytes] {
        const std::string req = ReadLine(c);
        size_t n = 0;
        if (std::sscanf(req.c_str(), "down %zu", &n) == 1 && n <= payloadBytes) {
          SendFileAll(c, file, n);
        } else if (std::sscanf(req.c_str(), "up %zu", &n) == 1) {
          if (DropAll(c, n)) (void)!::send(c, "ok", 2, MSG_NOSIGNAL);
        } else if (req == "udp") {
          const std::string s = fmt::format("{} {}\n", datagrams.exchange(0), bytes.exchange(0));
          (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL);
        }
        ::shutdown(c, SHUT_WR);
        char drain[256];
        while (::recv(c, drain, sizeof drain, 0) > 0) {
        }
        ::close(c);
      }).detach();
    }
  }

  listener::sing_tun::testing::OriginNamespace ns_;
};

// Connects to the origin's TCP port; -1 on failure.
inline int Connect(const char* ip = kOriginIP) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = OriginAddr(kTCPPort, ip);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ApplyCongestion(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Bytes per second of one download of `bytes` bytes, from the connect to the last byte; 0
// when it failed.
inline double Download(size_t bytes, const char* ip = kOriginIP) {
  const auto start = Clock::now();
  int fd = Connect(ip);
  if (fd < 0) return 0;
  const std::string req = fmt::format("down {}\n", bytes);
  const bool ok =
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) && DropAll(fd, bytes);
  const double s = Seconds(start);
  ::close(fd);
  return ok ? static_cast<double>(bytes) / s : 0;
}

// Bytes per second of one upload from the memory file, until the origin says it has all.
inline double Upload(int file, size_t bytes, const char* ip = kOriginIP) {
  const auto start = Clock::now();
  int fd = Connect(ip);
  if (fd < 0) return 0;
  const std::string req = fmt::format("up {}\n", bytes);
  char ok[2] = {};
  const bool sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
                    SendFileAll(fd, file, bytes) && ::recv(fd, ok, 2, MSG_WAITALL) == 2;
  const double s = Seconds(start);
  ::close(fd);
  return sent && ok[0] == 'o' ? static_cast<double>(bytes) / s : 0;
}

// What the origin counted since the last ask: datagrams and bytes.
inline std::pair<uint64_t, uint64_t> UdpCount(const char* ip = kOriginIP) {
  int fd = Connect(ip);
  if (fd < 0) return {0, 0};
  (void)!::send(fd, "udp\n", 4, MSG_NOSIGNAL);
  const std::string line = ReadLine(fd);
  ::close(fd);
  unsigned long long d = 0, b = 0;
  std::sscanf(line.c_str(), "%llu %llu", &d, &b);
  return {d, b};
}

struct UdpResult {
  double sentRate = 0;      // bytes per second the sender put out
  double receivedRate = 0;  // bytes per second that arrived, over the sending time
  double loss = 0;          // the share of datagrams that did not arrive
  uint64_t sent = 0, received = 0;
};

// Sends `count` datagrams of `size` bytes as fast as the socket takes them (sendmmsg on a
// connected socket), then waits until the origin's count stops growing.
inline UdpResult UdpFlood(size_t count, size_t size, const char* ip = kOriginIP) {
  (void)UdpCount(ip);  // reset
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = OriginAddr(kUDPPort, ip);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  constexpr size_t kBatch = 64;
  std::vector<char> payload(size, 'u');
  mmsghdr msgs[kBatch]{};
  iovec iov{payload.data(), payload.size()};
  for (auto& m : msgs) {
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  const auto start = Clock::now();
  size_t sent = 0;
  while (sent < count) {
    int n = ::sendmmsg(fd, msgs, static_cast<unsigned>(std::min(kBatch, count - sent)), 0);
    if (n > 0)
      sent += static_cast<size_t>(n);
    else if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
      break;
  }
  const double s = Seconds(start);
  ::close(fd);
  uint64_t got = 0, gotBytes = 0;
  for (int quiet = 0; quiet < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto [d, b] = UdpCount(ip);
    got += d;
    gotBytes += b;
    quiet = d == 0 ? quiet + 1 : 0;
  }
  UdpResult r;
  r.sentRate = static_cast<double>(sent * size) / s;
  r.receivedRate = static_cast<double>(gotBytes) / s;
  r.loss = sent ? 1.0 - static_cast<double>(got) / static_cast<double>(sent) : 1.0;
  r.sent = sent;
  r.received = got;
  return r;
}

}  // namespace zelk::bench::tun
