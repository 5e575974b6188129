// Test support: a dialer that answers every dial with a loopback TCP connection whose other
// end a mux server serves, and the handlers the tests serve with.
#pragma once

#include <atomic>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/api/adapters.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/mux/server.h"

namespace zelk::mux::testsupport {

inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// Echoes streams until the client half-closes, then half-closes; echoes datagrams; refuses
// destinations on port 1 with "refused: <host>".
inline netio::Task<void> EchoHandler(StreamRequest request, netio::ConnPtr stream) {
  if (request.destination.port == 1) {
    co_await RejectStream(stream, "refused: " + request.destination.Host());
    co_return;
  }
  if (!co_await AcceptStream(stream)) co_return;
  if (request.udp) {
    auto pc = NewStreamPacketConn(stream, request.destination);
    std::array<std::byte, 2048> b{};
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (!r) break;
      if (!co_await pc->WriteTo(std::span(b).first(r->n), r->from)) break;
    }
    co_return;
  }
  std::array<std::byte, 8192> b{};
  for (;;) {
    auto n = co_await stream->Read(b);
    if (!n) break;
    if (!co_await stream->Write(std::span(b).first(*n))) break;
  }
  (void)stream->CloseWrite();
}

class LoopbackDialer final : public api::Dialer {
 public:
  explicit LoopbackDialer(StreamHandler handler = EchoHandler) : handler_(std::move(handler)) {}
  std::atomic<int> dials{0};
  std::string last_address;

  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string network, std::string address) override {
    ++dials;
    last_address = network + " " + address;
    auto [client, server] = co_await testing::TcpPair();
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [server, h = handler_]() -> netio::Task<void> { (void)co_await ServeConn(server, h); }, boost::asio::detached);
    co_return client;
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string, std::string, api::AddrPort) override {
    co_return Fail(Error("no udp"));
  }

 private:
  StreamHandler handler_;
};

}  // namespace zelk::mux::testsupport
