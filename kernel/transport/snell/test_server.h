// Test support: a Snell server on a loopback port, serving each accepted connection on its own
// strand; connect requests reach an in-process echo, UDP datagrams are echoed back from the
// address they were sent to. Counts what the tests check.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/snell/server.h"
#include "kernel/transport/snell/udp.h"

namespace zelk::snell::testing {

inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

struct TestServer {
  std::string psk;
  int version = 4;
  // Wraps each accepted connection before the Snell stream (a camouflage layer).
  std::function<netio::ConnPtr(netio::ConnPtr)> wrap = [](netio::ConnPtr c) { return c; };
  std::shared_ptr<netio::TcpListener> listener;
  std::atomic<int> accepted{0};
  std::atomic<int> requests{0};
  std::atomic<int> failed{0};
  std::string last_error;  // of the last failed connection, set on its strand (read after the run)

  netio::Addr Start(const boost::asio::any_io_executor& ex) {
    listener = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(ex, AcceptLoop(this, listener), boost::asio::detached);
    return listener->LocalAddr();
  }
  // The listener goes with the accept loop, inside the run of its io_context.
  void Stop() {
    (void)listener->Close();
    listener.reset();
  }

  static netio::Task<Result<netio::ConnPtr>> DialEcho(TestServer* s, std::string host, uint16_t) {
    if (host == "unreachable.test") co_return Fail(Error("dial failed: no route"));
    ++s->requests;
    auto [a, b] = co_await zelk::testing::TcpPair();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, zelk::testing::Echo(b), boost::asio::detached);
    co_return a;
  }

  static netio::Task<Result<void>> EchoDatagrams(SnellPtr snell) {
    std::vector<std::byte> buf(kUDPReadBufferSize);
    for (;;) {
      auto n = co_await snell->Read(buf);
      if (!n) co_return Fail(n.error());
      auto req = ParseUDPRequest(std::span(buf).first(*n));
      if (!req) co_return Fail(req.error());
      netio::Addr from = req->ip ? netio::Addr::FromIP("udp", *req->ip, req->port)
                                 : netio::Addr::FromIP("udp", boost::asio::ip::make_address("192.0.2.1"), req->port);
      if (auto w = co_await WritePacketResponse(*snell, from, req->payload); !w) co_return Fail(w.error());
    }
  }

  static netio::Task<void> ServeOne(TestServer* s, netio::ConnPtr conn) {
    auto snell = ServerStreamConn(s->wrap(conn), Bytes(s->psk), s->version);
    ServeHandlers h;
    h.dial = [s](std::string host, uint16_t port) { return DialEcho(s, std::move(host), port); };
    h.udp = [](SnellPtr c) { return EchoDatagrams(std::move(c)); };
    auto r = co_await Serve(snell, std::move(h));
    if (!r) {
      s->last_error = r.error().Message();
      ++s->failed;
    }
    (void)snell->Close();
  }

  static netio::Task<void> AcceptLoop(TestServer* s, std::shared_ptr<netio::TcpListener> l) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      ++s->accepted;
      boost::asio::co_spawn(a->executor, ServeOne(s, a->conn), boost::asio::detached);
    }
  }
};

}  // namespace zelk::snell::testing
