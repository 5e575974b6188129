// Test support: a loopback HTTP/2 server that serves every accepted connection with a
// handler, and a gun transport dialling it.
#pragma once

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/gun/transport.h"
#include "kernel/transport/http/h2_server.h"

namespace zelk::gun::testing {

struct LoopbackServer {
  std::shared_ptr<netio::TcpListener> listener;
  // Shared with the accept task, which may still run after this struct is gone; atomic because
  // tests read it while that task counts.
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  netio::Addr Addr() const { return listener->LocalAddr(); }
  // Closing the listener makes the waiting Accept fail, which ends the accept loop. Connections
  // already accepted are not closed here.
  void Close() { (void)listener->Close(); }
};

inline netio::Task<LoopbackServer> StartServer(transport::http::H2HandlerPtr handler) {
  auto ex = co_await boost::asio::this_coro::executor;
  LoopbackServer s;
  // Port 0 lets the system pick a free port, which Addr then reports.
  s.listener = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  // The task holds its own copies of the pointers, since s is returned while the loop runs.
  boost::asio::co_spawn(
      ex,
      [ln = s.listener, handler, accepted = s.accepted]() -> netio::Task<void> {
        for (;;) {
          auto c = co_await ln->Accept();
          if (!c) co_return;
          ++*accepted;
          boost::asio::co_spawn(
              c->executor,
              [conn = c->conn, handler]() -> netio::Task<void> {
                (void)co_await transport::http::ServeHTTP2(conn, handler);
              },
              boost::asio::detached);
        }
      },
      boost::asio::detached);
  co_return s;
}

// The lambda passes on DialTCP's task and ignores the context it is given.
inline DialFn DialTo(netio::Addr addr) {
  return [addr](Context) -> netio::Task<Result<netio::ConnPtr>> { return netio::DialTCP(addr); };
}

}  // namespace zelk::gun::testing
