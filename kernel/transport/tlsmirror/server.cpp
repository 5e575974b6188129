/*
 * Wires a hidden connection into a mirror that relays between a client and a server, and waits for
 * the hidden connection to show itself. serveConn builds the mirror, then the hidden connection on
 * top of it, and starts relaying once both are joined. ServeConnReady calls it and turns whichever
 * event comes first into a connection or an error.
 */
#include "kernel/transport/tlsmirror/server.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/transport/tlsmirror/enrollment.h"

namespace zelk::tlsmirror {
namespace {

// The client-to-server hook: the hidden connection's, and the first record it keeps tells
// that the client is a TLSMirror peer.
netio::Task<Result<bool>> ClientRecord(std::weak_ptr<Conn> weak, std::shared_ptr<bool> notified,
                                       std::function<void(std::shared_ptr<Conn>)> ready, record* rec) {
  auto consumed = co_await Conn::handleInboundRecord(weak, rec);
  // The flag is set before ready is called, so ready runs at most once. Errors and later records
  // go back to the mirror unchanged.
  if (consumed && *consumed && !*notified) {
    *notified = true;
    if (auto c = weak.lock()) ready(std::move(c));
  }
  co_return consumed;
}

}  // namespace

netio::Task<Result<ServedConn>> serveConn(Context ctx, netio::ConnPtr clientConn, netio::ConnPtr serverConn,
                                          std::function<void(std::shared_ptr<Conn>)> ready, Config config) {
  auto key = DecodePrimaryKey(config.PrimaryKey);
  if (!key) {
    (void)clientConn->Close();
    (void)serverConn->Close();
    co_return Fail(key.error());
  }
  // The mirror wants its hooks before the hidden connection exists, so they share this cell, which
  // is filled in further down. It holds a weak pointer because the connection owns the mirror, and
  // a strong one would close a cycle.
  auto cell = std::make_shared<std::weak_ptr<Conn>>();
  auto notified = std::make_shared<bool>(false);
  auto registered = std::make_shared<bool>(false);
  auto mirror = mirrorConn::New(
      ctx, clientConn, serverConn,
      [cell, notified, ready](record* rec) { return ClientRecord(*cell, notified, ready, rec); },
      [cell, registered](record* rec) { return registerEnrollment(*cell, registered, rec); }, config);
  auto made = Conn::newHiddenConn(ctx, mirror, *key, true, config);
  if (!made) {
    (void)clientConn->Close();
    (void)serverConn->Close();
    co_return Fail(made.error());
  }
  *cell = *made;
  mirror->SetOnClose([cell] {
    if (auto c = cell->lock()) c->removeEnrollment();
  });
  // Once the hidden connection is gone, the hook answers false instead of failing.
  mirror->SetTransmitHooks(nullptr, [cell](record& rec) -> Result<bool> {
    if (auto c = cell->lock()) return c->handleOutboundRecordTx(rec);
    return false;
  });
  // Starting comes last, so the cell is filled and the hooks are set before the first record is
  // relayed.
  mirror->start(co_await boost::asio::this_coro::executor);
  co_return ServedConn{mirror, *made};
}

netio::Task<Result<netio::ConnPtr>> ServeConnReady(Context ctx, netio::ConnPtr clientConn, netio::ConnPtr serverConn,
                                                   Config config) {
  // The hook that reports the hidden connection lives as long as the mirror, which the
  // connection owns: it keeps only the signal, or the two would keep each other for ever.
  auto readySignal = notify::Signal::Make();
  auto ready = [readySignal](const std::shared_ptr<Conn>&) { readySignal->Close(); };
  auto served = co_await serveConn(ctx, std::move(clientConn), std::move(serverConn), ready, std::move(config));
  if (!served) co_return Fail(served.error());
  auto ctxEnded = notify::Signal::Make();
  auto stop = ctx.AfterFunc([ctxEnded] { ctxEnded->Close(); });
  // The result is the position in this list: 0 for the hidden connection, 1 for the end of the
  // mirror, 2 for the end of ctx.
  const int first = co_await notify::WaitAny({readySignal, served->mirror->Done(), ctxEnded});
  stop();
  if (first == 0) co_return netio::ConnPtr(served->conn);
  if (first == 1) co_return Fail(served->mirror->ctx().Err().value_or(ErrCanceled()));
  // Only here is the mirror still running with nobody to take it over, so it is closed.
  served->mirror->Close();
  co_return Fail(ctx.Err().value_or(ErrCanceled()));
}

}  // namespace zelk::tlsmirror
