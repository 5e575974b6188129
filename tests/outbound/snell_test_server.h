// Test support: our own Snell server (Debian ships none) whose connect requests dial their
// (IP) target and whose UDP sessions relay to their targets, with OwnServerThread to run it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/ssr/test_server.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/own_server_thread.h"
#include "kernel/transport/snell/server.h"
#include "kernel/transport/snell/udp.h"

namespace zelk::testing {

// Only a view of the string's bytes, so the string must outlive the use of the span. ServeOne
// meets this by holding the psk in its own coroutine frame.
inline std::span<const std::byte> SnellTestBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// A Snell server: connect requests dial their (IP) target, UDP sessions relay from one socket
// each.
struct SnellTestServer {
  std::string psk;
  int version = 4;
  // Set by Start. Closing it makes the pending accept fail, which is how the Accept loop ends.
  std::shared_ptr<netio::TcpListener> listener;
  // Atomic because the accept loop counts on the server's thread while a test reads the count from
  // its own.
  std::atomic<int> accepted{0};

  // A host that does not convert to an address fails the dial with an error; no name is looked up
  // here.
  static netio::Task<Result<netio::ConnPtr>> DialTarget(std::string host, uint16_t port) {
    auto to = outbound::ssrtest::SSRTestServer::TargetAddr("tcp", netio::JoinHostPort(host, port));
    if (!to) co_return Fail(Error("only IP targets"));
    co_return co_await netio::DialTCP(*to);
  }

  // The target-to-client half of a UDP session. It runs until the socket read or the stream write
  // fails, then closes the stream, so that the reading half in RelayDatagrams does not go on
  // without it.
  static netio::Task<void> RepliesBack(snell::SnellPtr s, netio::PacketConnPtr out) {
    std::vector<std::byte> b(snell::kUDPReadBufferSize);
    for (;;) {
      auto r = co_await out->ReadFrom(b);
      if (!r || !co_await snell::WritePacketResponse(*s, r->from, std::span(b).first(r->n))) break;
    }
    (void)s->Close();
  }

  // The client-to-target half, which also starts RepliesBack on the same socket. When the stream
  // ends it closes the socket, and that in turn ends RepliesBack.
  static netio::Task<Result<void>> RelayDatagrams(snell::SnellPtr s) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::ip::udp::socket sock(ex,
                                      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto out = netio::NewUdpConn(std::move(sock));
    boost::asio::co_spawn(ex, RepliesBack(s, out), boost::asio::detached);
    std::vector<std::byte> b(snell::kUDPReadBufferSize);
    for (;;) {
      auto n = co_await s->Read(b);
      if (!n) break;
      auto req = snell::ParseUDPRequest(std::span(b).first(*n));
      // A request that does not parse, or that names its target by domain, is dropped and the
      // session goes on.
      if (!req || !req->ip) continue;
      (void)co_await out->WriteTo(req->payload, netio::Addr::FromIP("udp", *req->ip, req->port));
    }
    (void)out->Close();
    co_return Result<void>{};
  }

  // The parameters are taken by value because the coroutine is detached and outlives the loop
  // iteration that started it.
  static netio::Task<void> ServeOne(std::string psk, int version, netio::ConnPtr c) {
    auto s = snell::ServerStreamConn(c, SnellTestBytes(psk), version);
    snell::ServeHandlers h;
    h.dial = [](std::string host, uint16_t port) { return DialTarget(std::move(host), port); };
    h.udp = [](snell::SnellPtr conn) { return RelayDatagrams(std::move(conn)); };
    (void)co_await snell::Serve(s, std::move(h));
    (void)s->Close();
  }

  // The listener is shared, but the server is a raw pointer read after every accept, so the server
  // must outlive this loop.
  static netio::Task<void> Accept(SnellTestServer* self, std::shared_ptr<netio::TcpListener> l) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      ++self->accepted;
      boost::asio::co_spawn(a->executor, ServeOne(self->psk, self->version, a->conn), boost::asio::detached);
    }
  }

  int Start(const boost::asio::any_io_executor& ex) {
    // Port 0 lets the system pick a free port, which is returned for the client's config.
    listener = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(ex, Accept(this, listener), boost::asio::detached);
    return listener->LocalAddr().port;
  }
};

}  // namespace zelk::testing
