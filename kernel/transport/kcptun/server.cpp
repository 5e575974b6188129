/*
 * Accepts KCP sessions from a packet socket and turns each into a multiplexed connection whose
 * streams go to a handler. Serve owns the listener and the accept loop. Each session is tuned,
 * wrapped in compression unless that is turned off, and passed to a detached ServeSession, so one
 * session's end does not stop the others.
 */
#include "kernel/transport/kcptun/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/transport/kcp/listener.h"
#include "kernel/transport/kcptun/comp_stream.h"
#include "kernel/transport/kcptun/tuning.h"

namespace zelk::kcptun {

Server::Server(Config config) : config_(std::move(config)) {
  // Defaults go in first, because the cipher is built from the filled config.
  config_.FillDefaults();
  block_ = config_.NewBlock();
}

netio::Task<Result<void>> Server::Serve(netio::PacketConnPtr socket, std::function<void(netio::ConnPtr)> handler) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener =
      kcp::ServeConn(executor, std::move(socket),
                     {.data_shards = config_.DataShard, .parity_shards = config_.ParityShard, .cipher = block_});
  if (!listener) co_return Fail(std::move(listener.error()));
  // Closes the listener on whichever path ends the coroutine, including destruction of its
  // suspended frame.
  struct CloseOnExit {
    std::shared_ptr<kcp::Listener> l;
    ~CloseOnExit() { l->Close(); }
  } guard{*listener};
  (void)(*listener)->SetDSCP(config_.DSCP);
  (void)(*listener)->SetReadBuffer(config_.SockBuf);
  (void)(*listener)->SetWriteBuffer(config_.SockBuf);
  auto smux = config_.Smux();
  for (;;) {
    auto s = co_await (*listener)->Accept();
    if (!s) co_return Fail(std::move(s.error()));
    // Tuning needs the KCP session itself, so it comes before the wrapping hides it behind a plain
    // connection.
    TuneSession(**s, config_);
    netio::ConnPtr stream = *s;
    if (!config_.NoComp) stream = NewCompStream(std::move(stream));
    boost::asio::co_spawn(executor, ServeSession(std::move(stream), smux, handler), boost::asio::detached);
  }
}

// Static and with by-value parameters, so the detached task does not depend on the Server object.
netio::Task<void> Server::ServeSession(netio::ConnPtr stream, mux::SmuxSettings settings,
                                       std::function<void(netio::ConnPtr)> handler) {
  // Settings the multiplexer refuses end the session's task; the KCP session goes with it.
  if (!mux::VerifySmuxSettings(settings)) {
    (void)stream->Close();
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto session = mux::StartSmuxSession(stream, mux::Role::kServer, executor, settings);
  for (;;) {
    auto c = co_await session->Accept();
    if (!c) break;
    // Posting lets the accept loop go on before the handler runs.
    boost::asio::post(executor, [handler, conn = std::move(*c)]() mutable { handler(std::move(conn)); });
  }
  session->Close();
}

}  // namespace zelk::kcptun
