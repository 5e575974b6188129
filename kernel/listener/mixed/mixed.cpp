/*
 * Both factories give the same handleConn to the shared local listener, so legacy and configured
 * ports treat an accepted connection alike: the SOCKS side looks at its first byte and falls back
 * to the HTTP handler supplied here.
 */
#include "kernel/listener/mixed/mixed.h"

#include "kernel/listener/http/server.h"
#include "kernel/listener/socks/handle.h"

namespace zelk::listener::mixed {

netio::Task<void> handleConn(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                             inbound::Additions additions) {
  // Not a coroutine itself: it hands back the dispatcher's task, so every argument is moved into
  // that call.
  return socks::ServeByFirstByte(std::move(conn), std::move(tunnel), std::move(store), std::move(additions),
                                 http::HandleConn);
}

Result<ListenerPtr> New(const boost::asio::any_io_executor& ex, const std::string& addr, api::TunnelPtr tunnel,
                        inbound::Additions additions) {
  return Listener::ListenLegacy(ex, addr, std::move(tunnel), std::move(additions), "MIXED", handleConn);
}

Result<ListenerPtr> NewWithConfig(const boost::asio::any_io_executor& ex, api::InboundListenConfig& lc,
                                  api::TunnelPtr tunnel, inbound::Additions additions,
                                  const config::AuthServer& config) {
  return Listener::Listen(ex, lc, std::move(tunnel), std::move(additions), config, "MIXED", handleConn);
}

}  // namespace zelk::listener::mixed
