#include "kernel/common/testing/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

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

constexpr const char* kReservations = "/tmp/zelk-test-ports";

// The port's reservation file, opened; -1 where none can be made.
int OpenReservation(int port) {
  // Every test process may add reservations, as in /tmp itself.
  static const bool made = ::mkdir(kReservations, 0777) == 0 ? ::chmod(kReservations, 01777) == 0 : errno == EEXIST;
  if (!made) return -1;
  return ::open(LoopbackPortReservation(port).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
}

// Takes the port's reservation for the rest of this process's life (the lock goes with the
// process, however it ends): false when another process holds it. Where no reservation can be
// made the bind checks alone decide.
bool Reserve(int port) {
  const int fd = OpenReservation(port);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: it holds the lock
}

int KernelPickedPort() {
  int port = 0;
  const int fd = BindLoopback(SOCK_STREAM, &port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The tables print an address as the hex of its 32-bit words in the host's byte order: on a
// little-endian host 127.0.0.1 reads "0100007F".
bool ReachesLoopbackV4(std::string_view hex) {
  uint32_t word = 0;
  if (hex.size() != 8 || std::sscanf(std::string(hex).c_str(), "%8X", &word) != 1) return false;
  return word == 0 || word == htonl(INADDR_LOOPBACK);
}

// A socket bound to [::] takes IPv4 datagrams too, and so does one bound to ::ffff:127.0.0.1.
bool ReachesLoopbackV6(std::string_view hex) {
  uint32_t words[4] = {};
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (std::sscanf(std::string(hex.substr(i * 8, 8)).c_str(), "%8X", &words[i]) != 1) return false;
  }
  if (words[0] != 0 || words[1] != 0) return false;
  if (words[2] == 0 && words[3] == 0) return true;
  return words[2] == htonl(0xffff) && words[3] == htonl(INADDR_LOOPBACK);
}

// Whether a row of a /proc/net/udp* table names a socket bound to `port` at an address that
// `reaches` accepts. Rows read "  sl  local_address rem_address ...", the local address as
// "<hex address>:<hex port>".
bool UdpTableHas(const char* path, int port, bool (*reaches)(std::string_view)) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local;
    if (!(row >> slot >> local)) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned local_port = 0;
    if (std::sscanf(local.c_str() + colon + 1, "%4X", &local_port) != 1) continue;
    if (int(local_port) == port && reaches(std::string_view(local).substr(0, colon))) return true;
  }
  return false;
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
    if (CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port) && Reserve(port)) return port;
  }
  return KernelPickedPort();
}

std::string LoopbackPortReservation(int port) { return std::string(kReservations) + "/" + std::to_string(port); }

bool WaitForFixedLoopbackPort(int port) {
  // A lock of another descriptor of the same file would wait for this process's own.
  static std::mutex mu;
  static std::set<int> held;
  std::lock_guard lock(mu);
  if (held.contains(port)) return true;
  const int fd = OpenReservation(port);
  // As for FreeLoopbackPort's ports: where no reservation can be made (no writable /tmp), the
  // test goes on without turns rather than failing.
  if (fd < 0) return true;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  held.insert(port);
  return true;  // the descriptor stays open: it holds the lock
}

bool LoopbackAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in sin = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

bool LoopbackUdpBound(int port) {
  return UdpTableHas("/proc/net/udp", port, ReachesLoopbackV4) ||
         UdpTableHas("/proc/net/udp6", port, ReachesLoopbackV6);
}

}  // namespace zelk::testing
