// Test helpers of the layer-3 outbounds (WireGuard, MASQUE, OpenVPN, ZeroTier), whose UDP
// sessions are endpoints of a tunnel stack: one datagram through an outbound to an echo server
// and its echo back, and the same on an event loop of its own that ends with the tunnel still
// up.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "kernel/api/adapters.h"
#include "kernel/api/metadata.h"

namespace zelk::outbound::testing {

// One datagram through the outbound to ip:port and its echo back: "" when the echo came within
// `within` (a lost datagram is never sent again, unlike a TCP segment), else what went wrong.
inline netio::Task<std::string> EchoesDatagram(api::ProxyAdapter& out, std::string ip, uint16_t port,
                                               std::string text, std::chrono::seconds within) {
  auto md = std::make_shared<api::Metadata>();
  md->NetWork = api::NetWork::UDP;
  md->DstIP = boost::asio::ip::make_address(ip);
  md->DstPort = port;
  auto pc = co_await out.ListenPacketContext(Context::Background(), md);
  if (!pc) co_return "listen: " + pc.error().Message();
  const auto to = netio::Addr::FromIP("udp", *md->DstIP, port);
  if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(text)), to); !w)
    co_return "write: " + w.error().Message();
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + within);
  std::array<std::byte, 256> b{};
  auto got = co_await (*pc)->ReadFrom(b);
  (void)(*pc)->Close();
  if (!got) co_return "the datagram was lost: " + got.error().Message();
  if (std::string(reinterpret_cast<const char*>(b.data()), got->n) != text) co_return "another datagram came back";
  co_return "";
}

// EchoesDatagram within 10 s (a handshake of the tunnel included) on a private event loop that
// is stopped and destroyed right after, with the outbound's tunnel still up; `beforeTheEnd`
// runs between the loop's stop and its destruction.
inline std::string DatagramOnALoopThatEnds(api::ProxyAdapter& out, const std::string& ip, uint16_t port,
                                           const std::string& text, const std::function<void()>& beforeTheEnd = {}) {
  std::string outcome = "the task did not end";
  // On the heap, so that a later loop cannot take its place and a use after its end shows.
  auto loop = std::make_unique<boost::asio::io_context>();
  auto& io = *loop;
  boost::asio::co_spawn(
      io, [&]() -> netio::Task<void> { outcome = co_await EchoesDatagram(out, ip, port, text, std::chrono::seconds(10)); },
      [&](std::exception_ptr) { io.stop(); });
  io.run();
  if (beforeTheEnd) beforeTheEnd();
  loop.reset();
  return outcome;
}

}  // namespace zelk::outbound::testing
