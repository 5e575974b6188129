/*
 * Turns an inbound's settings into a JLS server configuration whose fallback connections are
 * dialled through the tunnel, and wraps a TCP listener so that each raw connection passes the JLS
 * server first.
 */
#include "kernel/listener/jls/jls.h"

#include "kernel/common/net/listener.h"
#include "kernel/listener/inner/inner.h"

namespace zelk::listener::jls {

Result<std::shared_ptr<Builder>> New(api::TunnelPtr tunnel, const Settings& settings) {
  std::vector<zelk::jls::User> users;
  users.reserve(settings.Users.size());
  for (const auto& u : settings.Users) users.push_back({u.Username, u.Password});
  // An empty list is passed on as no value, which leaves the choice of protocols to the server
  // configuration.
  std::optional<std::vector<std::string>> alpn;
  if (!settings.ALPN.empty()) alpn = settings.ALPN;
  auto config = zelk::jls::NewServerConfig(settings.SNI, settings.Dest, std::move(users), settings.RateLimit,
                                           inner::TunnelDialer(std::move(tunnel), settings.Proxy), std::move(alpn));
  if (!config) return Fail(config.error());
  return std::make_shared<Builder>(std::move(*config));
}

std::shared_ptr<netio::TcpListener> Builder::NewListener(std::shared_ptr<netio::TcpListener> listener) const {
  // The handler holds its own reference to the configuration, so the listener keeps working after
  // the Builder is gone.
  return net::NewHandleContextListener(
      Context::Background(), std::move(listener),
      [config = config_](Context ctx, netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
        co_return co_await zelk::jls::Server(std::move(ctx), std::move(raw), config);
      });
}

}  // namespace zelk::listener::jls
