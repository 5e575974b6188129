/*
 * Puts a WebSocket upgrade in front of a connection handler. Each connection reads its request
 * head under a deadline, has the path compared and is upgraded; then the deadline is lifted and
 * the inner handler runs. If any of that fails, the connection is closed and the inner handler is
 * not called.
 */
#include "kernel/listener/security/websocket.h"

#include "kernel/common/net/buffered.h"
#include "kernel/transport/ws/server.h"

namespace zelk::listener::security {
namespace {

// Cuts the query: "/ws?x=1" gives "/ws". Without a "?" find returns npos and the whole target
// stays.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The reference to path outlives the awaits because ServeUpgraded holds the string in its own
// frame.
netio::Task<Result<netio::ConnPtr>> Upgrade(netio::ConnPtr raw, const std::string& path) {
  auto bc = net::NewBufferedConn(std::move(raw));
  auto req = co_await ws::ReadRequestHead(*bc);
  if (!req) co_return Fail(req.error());
  ws::ConnResponseWriter w(bc);
  if (PathOf(req->target) != path) {
    (void)co_await w.Refuse(404);
    co_return Fail(Error("websocket: unknown path"));
  }
  co_return co_await ws::StreamUpgradedWebsocketConn(w, std::move(*req));
}

netio::Task<void> ServeUpgraded(std::string path, listener::common::ConnHandler handle, netio::ConnPtr conn) {
  (void)conn->SetReadDeadline(Clock::now() + kUpgradeTimeout);
  auto upgraded = co_await Upgrade(conn, path);
  if (!upgraded) {
    (void)conn->Close();
    co_return;
  }
  (void)(*upgraded)->SetReadDeadline(netio::kNoDeadline);
  co_await handle(std::move(*upgraded));
}

}  // namespace

listener::common::ConnHandler WithWebSocket(std::string path, listener::common::ConnHandler handle) {
  if (path.empty()) return handle;
  return [path = std::move(path), handle = std::move(handle)](netio::ConnPtr conn) {
    return ServeUpgraded(path, handle, std::move(conn));
  };
}

}  // namespace zelk::listener::security
