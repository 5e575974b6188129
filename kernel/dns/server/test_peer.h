// Test support for the local DNS server: dig as the client and raw datagrams (the free port
// and dnsmasq come from the resolver's kernel/dns/testing_dnsmasq.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace zelk::dns::server::testing {

inline bool HaveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and gives what it printed.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// dig against 127.0.0.1:port with one try of two seconds.
inline std::string Dig(uint16_t port, const std::string& args) {
  return Run("dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=2 " + args + " 2>&1");
}

// Sends one datagram to 127.0.0.1:port and waits up to `wait` for an answer (empty if none).
inline std::string SendDatagram(uint16_t port, const std::string& payload, std::chrono::milliseconds wait) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string out(65536, '\0');
  ssize_t n = ::recv(s, out.data(), out.size(), 0);
  ::close(s);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Writes the bytes to a TCP connection to 127.0.0.1:port, then reads what comes back within
// `wait` (until the server closes or goes quiet).
inline std::string TcpExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds wait) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(s, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

}  // namespace zelk::dns::server::testing
