// Blocking clients for the listener tests: a TCP exchange as a task, and a UDP request with
// its reply and the reply's source, on a plain socket of the test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "kernel/common/netio/tcp.h"

namespace zelk::listener::testing {

// Writes text, half-closes, reads everything back.
inline netio::Task<std::string> EchoOverTCP(netio::Addr to, std::string text) {
  auto c = co_await netio::DialTCP(to);
  if (!c) co_return "dial: " + c.error().Message();
  if (!co_await (*c)->Write(std::as_bytes(std::span(text.data(), text.size())))) co_return "write failed";
  (void)(*c)->CloseWrite();
  std::string out;
  std::array<std::byte, 4096> b{};
  for (;;) {
    auto n = co_await (*c)->Read(b);
    if (!n) break;
    out.append(reinterpret_cast<char*>(b.data()), *n);
  }
  (void)(*c)->Close();
  co_return out;
}

// Where a UDP request is sent from: an IPv4 address and port (0: any), and a TOS byte.
struct UDPFrom {
  const char* ip = nullptr;
  uint16_t port = 0;
  int tos = 0;
};

// Sends text from a fresh socket and waits up to 15 s for one reply: its text and its source
// "ip:port".
inline Result<std::pair<std::string, std::string>> UDPExchange(const netio::Addr& to, const std::string& text,
                                                               UDPFrom from = {}) {
  const bool v6 = to.ip->is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Fail(Error("socket failed"));
  // The reply may have a VMess or SOCKS session to open first, which on a busy machine under
  // the sanitizers takes more than a few seconds; every caller expects one.
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (from.tos) ::setsockopt(fd, IPPROTO_IP, IP_TOS, &from.tos, sizeof from.tos);
  if (from.ip) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(from.port);
    ::inet_pton(AF_INET, from.ip, &sin.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      ::close(fd);
      return Fail(Error("bind failed"));
    }
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(to.port);
    auto b = to.ip->to_v6().to_bytes();
    std::memcpy(&s6->sin6_addr, b.data(), 16);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(to.port);
    auto b = to.ip->to_v4().to_bytes();
    std::memcpy(&s4->sin_addr, b.data(), 4);
    len = sizeof *s4;
  }
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  char buf[2048];
  sockaddr_storage src{};
  socklen_t srcLen = sizeof src;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &srcLen);
  ::close(fd);
  if (n < 0) return Fail(Error("no reply"));
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port;
  if (src.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&src);
    ::inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
    port = ntohs(s4->sin_port);
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&src);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    port = ntohs(s6->sin6_port);
  }
  return std::pair{std::string(buf, static_cast<size_t>(n)), netio::JoinHostPort(host, port)};
}

}  // namespace zelk::listener::testing
