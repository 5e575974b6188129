// Test support: our own Sudoku server over the server half of this package. TCP sessions dial
// their (IP) target and relay; UDP-over-TCP sessions relay each datagram from one UDP socket;
// a connection that fails the handshake is handed, with every byte it sent, to the fallback
// address when one is set (else closed), as the inbound does.
// Close ends everything it serves: a task left waiting (a multiplexed session's keep-alive, a
// tunnel session's reaper) would otherwise be woken by the timer thread after its io_context
// is gone. Declare the server before the thread that runs it, so no task outlives it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/broken_pipe.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/transport/sudoku/address.h"
#include "kernel/transport/sudoku/early_handshake.h"
#include "kernel/transport/sudoku/handshake.h"
#include "kernel/transport/sudoku/multiplex.h"
#include "kernel/transport/sudoku/obfs/httpmask/prebuffered.h"

namespace zelk::sudoku::testing {

struct TestServer {
  ProtocolConfig cfg;
  std::optional<netio::Addr> fallback;
  std::shared_ptr<netio::TcpListener> listener;
  // The HTTP tunnel's triage in front of the handshake, when the configuration uses it.
  std::shared_ptr<HTTPMaskTunnelServer> tunnel;
  std::atomic<int> accepted{0}, sessions{0}, suspicious{0}, datagrams{0}, muxStreams{0}, rejected{0}, early{0};
  std::string lastError;

  // The tasks still running and the connections they serve; the tasks share it, since the
  // io_context may destroy one after the server is gone.
  struct LiveState {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    std::set<netio::ConnPtr> open;
    std::atomic<bool> closing{false};  // what fails from here on was cut by Close
  };
  std::shared_ptr<LiveState> live = std::make_shared<LiveState>();

  struct LiveTask {
    std::shared_ptr<LiveState> st;
    std::vector<netio::ConnPtr> conns;
    explicit LiveTask(const TestServer* server) : st(server->live) {
      std::lock_guard lock(st->mu);
      ++st->count;
    }
    void Hold(const netio::ConnPtr& c) {
      std::lock_guard lock(st->mu);
      if (st->open.insert(c).second) conns.push_back(c);
    }
    ~LiveTask() {
      std::lock_guard lock(st->mu);
      for (const auto& c : conns) st->open.erase(c);
      if (--st->count == 0) st->cv.notify_all();
    }
  };

  int Live() const {
    std::lock_guard lock(live->mu);
    return live->count;
  }

  static Result<netio::Addr> IPTarget(const std::string& hostPort, const char* network) {
    auto a = netio::ParseAddrPort(network, hostPort);
    if (!a) return Fail(Error("only IP targets: " + hostPort));
    return *a;
  }

  static netio::Task<void> RepliesBack(TestServer* self, std::shared_ptr<UoTPacketConn> back,
                                       netio::PacketConnPtr out) {
    LiveTask task(self);
    std::vector<std::byte> b(65535);
    for (;;) {
      auto r = co_await out->ReadFrom(b);
      if (!r || !co_await back->WriteTo(std::span(b).first(r->n), r->from)) break;
    }
    (void)back->Close();
  }

  netio::Task<void> ServeUoT(netio::ConnPtr c) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::ip::udp::socket sock(ex,
                                      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto out = netio::NewUdpConn(std::move(sock));
    auto back = NewUoTPacketConn(c);
    boost::asio::co_spawn(ex, RepliesBack(this, back, out), boost::asio::detached);
    for (;;) {
      auto d = co_await ReadDatagram(c.get());
      if (!d) break;
      auto to = IPTarget(d->address, "udp");
      if (!to) continue;
      ++datagrams;
      (void)co_await out->WriteTo(d->payload, *to);
    }
    (void)out->Close();
  }

  // One multiplexed stream: its target dialled and relayed.
  netio::Task<void> RelayTo(netio::ConnPtr c, std::string target) {
    LiveTask task(this);
    task.Hold(c);
    auto to = IPTarget(target, "tcp");
    auto t = to ? co_await netio::DialTCP(*to) : Result<netio::ConnPtr>(Fail(to.error()));
    if (!t) {
      lastError = t.error().Message();
      (void)c->Close();
      co_return;
    }
    task.Hold(*t);
    co_await net::Relay(c, *t);
  }

  netio::Task<void> ServeMux(netio::ConnPtr c) {
    auto server = co_await AcceptMultiplexServer(c);
    if (!server) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto a = co_await (*server)->AcceptTCP();
      if (!a) break;
      ++muxStreams;
      boost::asio::co_spawn(ex, RelayTo(a->conn, a->target), boost::asio::detached);
    }
    (*server)->Close();
  }

  // Relays conn to the fallback (its replayed bytes first); false without one.
  netio::Task<bool> ToFallback(netio::ConnPtr conn, std::span<const std::byte> first) {
    if (!fallback) co_return false;
    auto f = co_await netio::DialTCP(*fallback);
    if (!f || (!first.empty() && !co_await (*f)->Write(first))) co_return false;
    co_await net::Relay(conn, *f);
    co_return true;
  }

  netio::Task<void> ServeOne(netio::ConnPtr raw, std::unique_ptr<LiveTask> task) {
    task->Hold(raw);
    const ProtocolConfig* use = &cfg;
    std::optional<ProtocolConfig> tunnelCfg;
    if (tunnel) {
      auto w = co_await tunnel->WrapConn(raw);
      if (w.handled) {
        if (w.err) lastError = w.err->Message();
        (void)raw->Close();
        co_return;
      }
      if (auto* p = dynamic_cast<httpmask::PreBufferedConn*>(w.conn.get()); p && p->IsHTTPMaskRejected()) {
        ++rejected;
        if (!co_await ToFallback(w.conn, {})) (void)raw->Close();
        co_return;
      }
      raw = w.conn;
      task->Hold(raw);
      if (httpmask::EarlyHandshakeUserHash(raw)) ++early;
      tunnelCfg = std::move(w.cfg);
      if (tunnelCfg)
        use = &*tunnelCfg;
      else
        use = &cfg;
    }
    auto hs = co_await ServerHandshake(raw, use);
    if (!hs) {
      if (live->closing) {
        (void)raw->Close();
        co_return;
      }
      lastError = hs.error().Message();
      if (hs.error().suspicious) ++suspicious;
      if (hs.error().suspicious && co_await ToFallback(raw, hs.error().consumed)) co_return;
      (void)raw->Close();
      co_return;
    }
    task->Hold(hs->conn);
    auto s = co_await ReadServerSession(hs->conn, &hs->meta);
    if (!s) {
      lastError = s.error().Message();
      (void)hs->conn->Close();
      co_return;
    }
    ++sessions;
    if (s->Type == SessionType::Multiplex) {
      co_await ServeMux(s->Conn);
      co_return;
    }
    if (s->Type == SessionType::UoT) {
      co_await ServeUoT(s->Conn);
      (void)s->Conn->Close();
      co_return;
    }
    co_await RelayTo(s->Conn, s->Target);
  }

  static netio::Task<void> Accept(TestServer* self, std::shared_ptr<netio::TcpListener> l) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      ++self->accepted;
      auto task = std::make_unique<LiveTask>(self);
      boost::asio::co_spawn(a->executor, self->ServeOne(a->conn, std::move(task)), boost::asio::detached);
    }
  }

  int Start(const boost::asio::any_io_executor& ex) {
    // The relays splice, and a peer gone mid-splice must be an error, not the end of the process.
    netio::IgnoreBrokenPipeSignal();
    if (!tunnel && !cfg.DisableHTTPMask && isHTTPMaskTunnelMode(cfg.HTTPMaskMode)) {
      tunnel = std::make_shared<HTTPMaskTunnelServer>(&cfg, fallback.has_value());
    }
    listener = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(ex, Accept(this, listener), boost::asio::detached);
    return listener->LocalAddr().port;
  }

  // On the server's executor: stops accepting and closes the tunnel's sessions and every
  // connection being served, so that each task ends.
  void Close() {
    live->closing = true;
    if (listener) (void)listener->Close();
    if (tunnel) tunnel->Close();
    std::set<netio::ConnPtr> conns;
    {
      std::lock_guard lock(live->mu);
      conns = live->open;
    }
    for (const auto& c : conns) (void)c->Close();
  }

  // From another thread, after Close: true once every task has ended within the limit.
  bool WaitIdle(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(live->mu);
    return live->cv.wait_for(lock, limit, [this] { return live->count == 0; });
  }
};

// A server configuration as the inbound builds it from a key and table options.
inline ProtocolConfig ServerConfig(std::string key, std::string tableType = "prefer_entropy",
                                   std::vector<std::string> patterns = {}) {
  ProtocolConfig c = DefaultConfig();
  c.Key = key;
  auto tables = NewServerTablesWithCustomPatterns(ServerAEADSeed(key), tableType, "", patterns);
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = *tables;
  }
  return c;
}

}  // namespace zelk::sudoku::testing
