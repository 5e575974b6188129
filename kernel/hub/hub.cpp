/*
 * Turns a configuration into running control servers and a running kernel. The configuration is
 * mapped to server settings, the servers are started, the kernel's apply runs while they bind, and
 * the bind result is collected last.
 */
#include "kernel/hub/hub.h"

#include "kernel/hub/executor/executor.h"

namespace zelk::hub {

// A missing controller or TLS section leaves its fields at the defaults of route::Config.
route::Config routeConfig(const config::Config& cfg) {
  route::Config r;
  if (const auto& c = cfg.Controller) {
    r.Addr = c->ExternalController;
    r.TLSAddr = c->ExternalControllerTLS;
    r.UnixAddr = c->ExternalControllerUnix;
    r.PipeAddr = c->ExternalControllerPipe;
    r.RoutingMark = static_cast<int32_t>(c->ExternalControllerRoutingMark);
    r.Secret = c->Secret;
    r.DohServer = c->ExternalDohServer;
    r.Cors.AllowOrigins = c->Cors.AllowOrigins;
    r.Cors.AllowPrivateNetwork = c->Cors.AllowPrivateNetwork;
  }
  if (const auto& t = cfg.TLS) {
    r.Certificate = t->Certificate;
    r.PrivateKey = t->PrivateKey;
    r.ClientAuthType = t->ClientAuthType;
    r.ClientAuthCert = t->ClientAuthCert;
    r.EchKey = t->EchKey;
  }
  r.IsDebug = cfg.General && cfg.General->LogLevel == log::LogLevel::Debug;
  return r;
}

route::ServersBound applyRoute(const config::Config& cfg, boost::asio::any_io_executor ex) {
  // Set first, so the directory is in place when the servers are re-created.
  if (cfg.Controller && !cfg.Controller->ExternalUI.empty()) route::SetUIPath(cfg.Controller->ExternalUI);
  return route::ReCreateServer(routeConfig(cfg), std::move(ex));
}

boost::asio::awaitable<std::optional<Error>> ApplyConfig(std::shared_ptr<const config::Config> cfg,
                                                         std::map<std::string, std::string> carried) {
  // The servers bind on their own strands while the kernel applies.
  const auto bound = applyRoute(*cfg, executor::Executor());
  // The pointer is moved away only here, after applyRoute has read the configuration through it.
  co_await executor::ApplyConfig(std::move(cfg), true, std::move(carried));
  // A bind failure surfaces after the kernel has been applied, so it does not undo the new rules.
  co_return co_await bound.Wait();
}

}  // namespace zelk::hub
