// What the layer-3 outbounds' cases of a loop that ends first share: a UDP echo server inside
// the test's network namespace, a probe that it answers, and (kernel/adapter/outbound's
// l3_test_support.h) a datagram through an outbound of this process on an event loop of its
// own, which ends before the outbound.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "kernel/adapter/outbound/l3_test_support.h"
#include "tests/outbound/l3_e2e.h"

namespace zelk::testing {

// A UDP server on addr:port that sends every datagram back.
inline std::vector<std::string> UdpEchoServer(const std::string& addr, int port) {
  return {kPython, "-c",
          "import socket\n"
          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          "s.bind(('" + addr + "', " + std::to_string(port) + "))\n"
          "while True:\n"
          "    d, a = s.recvfrom(65535)\n"
          "    s.sendto(d, a)\n"};
}

// Whether addr:port sends a datagram back within 200 ms.
inline bool UdpEchoes(const std::string& addr, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
  char back[8];
  pollfd p{fd, POLLIN, 0};
  const bool ok = ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 5 &&
                  ::poll(&p, 1, 200) == 1 && ::recv(fd, back, sizeof back, 0) == 5;
  ::close(fd);
  return ok;
}

// The datagram through an outbound on a loop that ends first.
using outbound::testing::DatagramOnALoopThatEnds;

}  // namespace zelk::testing
