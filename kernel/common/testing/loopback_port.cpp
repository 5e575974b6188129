#include "kernel/common/testing/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

namespace zelk::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

bool CanBind(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in sin = Loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

// The first port of the kernel's ephemeral range (where port-0 binds and connects draw from).
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 32768;
}

int KernelPickedPort() {
  int port = 0;
  const int fd = BindLoopback(SOCK_STREAM, &port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace

int BindLoopback(int type, int* port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sin = Loopback(0);
  socklen_t len = sizeof sin;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sin.sin_port);
  return fd;
}

int FreeLoopbackPort() {
  constexpr int kFirst = 10000;
  static const int span = EphemeralLow() - kFirst;
  if (span < 1000) return KernelPickedPort();
  // Each process walks its own sequence from a random start, so parallel test processes rarely
  // try the same port at the same moment.
  static std::atomic<uint32_t> next{static_cast<uint32_t>(std::random_device{}())};
  for (int tries = 0; tries < span; ++tries) {
    const int port = kFirst + static_cast<int>(next.fetch_add(1) % static_cast<uint32_t>(span));
    if (CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port)) return port;
  }
  return KernelPickedPort();
}

bool LoopbackAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in sin = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

bool LoopbackUdpBound(int port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // "  sl  local_address rem_address ...": the local address is hex "0100007F:1F90".
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    unsigned ip = 0, local_port = 0;
    if (std::sscanf(line.c_str() + colon + 1, " %8X:%4X", &ip, &local_port) != 2) continue;
    if (int(local_port) == port && (ip == 0 || ip == htonl(INADDR_LOOPBACK))) return true;
  }
  return false;
}

}  // namespace zelk::testing
