// Test support for the kcptun tests: an echo server on loopback TCP, the dial function of a
// client to a loopback UDP port, kcptun's own programs as peers, and a round trip through a
// stream.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/transport/kcptun/client.h"

namespace zelk::kcptun::testing {

namespace asio = boost::asio;

inline constexpr const char* kKcptunServer = "/usr/bin/kcptun-server";
inline constexpr const char* kKcptunClient = "/usr/bin/kcptun-client";

inline netio::Addr Loopback(std::string network, int port) {
  return *netio::ParseAddrPort(std::move(network), "127.0.0.1:" + std::to_string(port));
}

// Accepts and echoes until the listener is closed.
inline netio::Task<void> EchoServer(std::shared_ptr<netio::TcpListener> l) {
  for (;;) {
    auto a = co_await l->Accept();
    if (!a) co_return;
    asio::co_spawn(a->executor, zelk::testing::Echo(a->conn), asio::detached);
  }
}

// A fresh loopback UDP socket per session, aimed at the port.
inline DialFn DialUdp(int port, int* dials = nullptr) {
  return [port, dials](Context) -> netio::Task<Result<std::pair<netio::PacketConnPtr, netio::Addr>>> {
    if (dials) ++*dials;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket s(ex, {asio::ip::make_address("127.0.0.1"), 0});
    co_return std::pair{netio::NewUdpConn(std::move(s)), Loopback("udp", port)};
  };
}

// Writes msg in pieces and reads it back; true when the same bytes came back.
inline netio::Task<bool> RoundTrip(netio::Conn& c, size_t size) {
  std::string msg(size, '\0');
  uint32_t x = uint32_t(size);
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245 + 12345;
    msg[i] = i % 3 == 0 ? char(x >> 24) : char('a' + i % 13);
  }
  for (size_t off = 0; off < size; off += 20000) {
    auto piece = std::as_bytes(std::span(msg)).subspan(off, std::min<size_t>(20000, size - off));
    if (!co_await c.Write(piece)) co_return false;
  }
  std::string back(size, '\0');
  (void)c.SetReadDeadline(Clock::now() + std::chrono::seconds(20));
  auto r = co_await netio::ReadFull(c, std::as_writable_bytes(std::span(back)));
  co_return r.has_value() && back == msg;
}

// kcptun's options for one of our configs (filled), after the listen/target pair. A negative
// shard count, which turns error correction off here, is 0 there.
inline std::vector<std::string> PeerArgs(const Config& c) {
  std::vector<std::string> a = {"--key",         c.Key.empty() ? std::string(kDefaultKey) : c.Key,
                                "--crypt",       c.Crypt.empty() ? "aes" : c.Crypt,
                                "--mode",        "fast",
                                "--datashard",   std::to_string(std::max(c.DataShard, 0)),
                                "--parityshard", std::to_string(std::max(c.ParityShard, 0)),
                                "--smuxver",     std::to_string(c.SmuxVer == 0 ? 1 : c.SmuxVer),
                                "--quiet"};
  if (c.NoComp) a.push_back("--nocomp");
  return a;
}

// kcptun-server for config on a free loopback UDP port, passing its streams on to target;
// returns that port once the server had time to bind it.
inline netio::Task<int> StartServerPeer(std::optional<zelk::testing::PeerProcess>& proc, const Config& config,
                                        const netio::Addr& target) {
  int port = zelk::testing::FreeLoopbackPort();
  std::vector<std::string> argv = {kKcptunServer, "-l", "127.0.0.1:" + std::to_string(port), "-t", target.String()};
  for (auto& a : PeerArgs(config)) argv.push_back(a);
  proc.emplace(argv);
  co_await net::testconn::Sleep(std::chrono::milliseconds(300));
  co_return proc->Started() ? port : 0;
}

}  // namespace zelk::kcptun::testing
