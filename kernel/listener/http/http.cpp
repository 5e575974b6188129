/*
 * Sets up the shared local listener for HTTP: both factories pass it the name "HTTP" and
 * HandleConn as the connection handler, and return its result unchanged, errors included.
 */
#include "kernel/listener/http/http.h"

#include "kernel/listener/http/server.h"

namespace zelk::listener::http {

Result<ListenerPtr> New(const boost::asio::any_io_executor& ex, const std::string& addr, api::TunnelPtr tunnel,
                        inbound::Additions additions) {
  return Listener::ListenLegacy(ex, addr, std::move(tunnel), std::move(additions), "HTTP", HandleConn);
}

Result<ListenerPtr> NewWithConfig(const boost::asio::any_io_executor& ex, api::InboundListenConfig& lc,
                                  api::TunnelPtr tunnel, inbound::Additions additions,
                                  const config::AuthServer& config) {
  // Unlike in New, the caller supplies the listen settings and the user configuration.
  return Listener::Listen(ex, lc, std::move(tunnel), std::move(additions), config, "HTTP", HandleConn);
}

}  // namespace zelk::listener::http
