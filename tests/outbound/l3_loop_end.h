// What the layer-3 outbounds' cases of a loop that ends first share: a UDP echo server inside
// the test's network namespace, a probe that it answers, and a datagram through an outbound of
// this process on an event loop of its own, which ends before the outbound.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "kernel/api/adapters.h"
#include "kernel/api/metadata.h"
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

// One datagram through the outbound to ip:port and its echo back, on a private event loop that
// is stopped and destroyed right after, with the outbound's tunnel still up; "" when the echo
// came within 10 s (a handshake of the tunnel included).
inline std::string DatagramOnALoopThatEnds(api::ProxyAdapter& out, const std::string& ip, uint16_t port,
                                           const std::string& text) {
  std::string outcome = "the task did not end";
  // On the heap, so that a later loop cannot take its place and a use after its end shows.
  auto loop = std::make_unique<boost::asio::io_context>();
  auto& io = *loop;
  boost::asio::co_spawn(
      io,
      [&]() -> netio::Task<void> {
        auto md = std::make_shared<api::Metadata>();
        md->NetWork = api::NetWork::UDP;
        md->DstIP = boost::asio::ip::make_address(ip);
        md->DstPort = port;
        auto pc = co_await out.ListenPacketContext(Context::Background(), md);
        if (!pc) {
          outcome = "listen: " + pc.error().Message();
          co_return;
        }
        const auto to = netio::Addr::FromIP("udp", *md->DstIP, port);
        if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(text)), to); !w) {
          outcome = "write: " + w.error().Message();
          co_return;
        }
        (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        std::array<std::byte, 256> b{};
        auto got = co_await (*pc)->ReadFrom(b);
        (void)(*pc)->Close();
        if (!got)
          outcome = "the datagram was lost: " + got.error().Message();
        else
          outcome = std::string(reinterpret_cast<const char*>(b.data()), got->n) == text ? "" : "another datagram came back";
      },
      [&](std::exception_ptr) { io.stop(); });
  io.run();
  return outcome;
}

}  // namespace zelk::testing
