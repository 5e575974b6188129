#include "kernel/listener/shadowtls/shadowtls.h"

#include "kernel/common/log/log.h"
#include "kernel/common/net/listener.h"
#include "kernel/listener/inner/inner.h"

namespace zelk::listener::shadowtls {
namespace {

zelk::shadowtls::HandshakeConfig HandshakeOf(const api::TunnelPtr& tunnel, const Handshake& h) {
  return {h.Dest, inner::TunnelDialer(tunnel, h.Proxy)};
}

zelk::shadowtls::WildcardSNI WildcardOf(const std::string& mode) {
  if (mode == "all") return zelk::shadowtls::kWildcardSNIAll;
  if (mode == "authed") return zelk::shadowtls::kWildcardSNIAuthed;
  return zelk::shadowtls::kWildcardSNIOff;
}

}  // namespace

Result<std::shared_ptr<Builder>> New(api::TunnelPtr tunnel, const Settings& settings) {
  std::map<std::string, zelk::shadowtls::HandshakeConfig> forName;
  if (settings.Version > 1) {
    for (const auto& [name, h] : settings.ForServerName) forName[name] = HandshakeOf(tunnel, h);
  }
  auto config = zelk::shadowtls::NewServerConfig(settings.Version, settings.Password, settings.Users,
                                                 HandshakeOf(tunnel, settings.Default), std::move(forName),
                                                 settings.StrictMode, WildcardOf(settings.WildcardSNI));
  if (!config) return Fail(config.error());
  return std::make_shared<Builder>(std::move(*config));
}

std::shared_ptr<netio::TcpListener> Builder::NewListener(std::shared_ptr<netio::TcpListener> listener) const {
  return net::NewHandleContextListener(
      Context::Background(), std::move(listener),
      [config = config_](Context, netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
        // A client that cannot prove itself is relayed to the handshake server inside this
        // call for as long as it talks: the listener's close must not end what it already
        // relays, so the server does not get the listener's context.
        co_return co_await zelk::shadowtls::Server(Context::Background(), std::move(raw), config);
      },
      [](const Error& fault) { log::Errorln("shadowtls server panic: {}", fault.Message()); });
}

}  // namespace zelk::listener::shadowtls
