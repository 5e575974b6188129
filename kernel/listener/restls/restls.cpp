/*
 * Turns the Restls settings into one server configuration and puts its handshake in front of an
 * inbound's listener. New builds the configuration, and the Builder shares it with the listeners
 * it wraps.
 */
#include "kernel/listener/restls/restls.h"

#include "kernel/common/log/log.h"
#include "kernel/common/net/listener.h"
#include "kernel/listener/inner/inner.h"

namespace zelk::listener::restls {

Result<std::shared_ptr<Builder>> New(api::TunnelPtr tunnel, const Settings& settings) {
  // Enable is not read here: the caller decides whether the layer is wanted.
  auto config =
      zelk::restls::NewServerConfig(settings.Dest, settings.Password, settings.RestlsScript, settings.MinRecordLen,
                                    settings.RateLimit, inner::TunnelDialer(std::move(tunnel), settings.Proxy));
  if (!config) return Fail(config.error());
  return std::make_shared<Builder>(std::move(*config));
}

std::shared_ptr<netio::TcpListener> Builder::NewListener(std::shared_ptr<netio::TcpListener> listener) const {
  // The callback holds its own reference to the configuration, so the returned listener may
  // outlive the Builder.
  return net::NewHandleContextListener(
      Context::Background(), std::move(listener),
      [config = config_](Context ctx, netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
        co_return co_await zelk::restls::Server(std::move(ctx), std::move(raw), config);
      },
      [](const Error& fault) { log::Errorln("restls server panic: {}", fault.Message()); });
}

}  // namespace zelk::listener::restls
