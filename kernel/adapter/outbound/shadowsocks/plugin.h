// The plugin part of a Shadowsocks outbound: its settings as decoded from "plugin-opts" and
// turned into the settings of the plugin's transport, and the layer it puts on a stream.
#pragma once

#include <optional>
#include <string>

#include "kernel/adapter/outbound/shadowsocks/option.h"
#include "kernel/common/context/context.h"
#include "kernel/transport/gost/websocket.h"
#include "kernel/transport/jls/client.h"
#include "kernel/transport/kcptun/client.h"
#include "kernel/transport/restls/restls.h"
#include "kernel/transport/shadowtls/client.h"
#include "kernel/transport/v2rayplugin/v2rayplugin.h"

namespace zelk::outbound::shadowsocks {

struct Plugin {
  // "", "tls", "http", "websocket", "shadow-tls", "restls", "jls" or "kcptun".
  std::string obfsMode;
  std::optional<simpleObfsOption> obfsOption;
  std::optional<v2rayplugin::Option> v2rayOption;
  std::optional<gost::Option> gostOption;
  std::optional<shadowtls::ShadowTLSOption> shadowTLSOption;
  std::optional<restls::ClientConfig> restlsConfig;
  std::optional<jls::ClientConfig> jlsConfig;
  // The kcptun transport that carries the streams instead of TCP.
  std::shared_ptr<kcptun::Client> kcptunClient;
};

// The plugin "plugin" names, for the adapter of server address `addr`; no plugin for a name
// it does not know.
Result<Plugin> BuildPlugin(const ShadowSocksOption& option, const std::string& addr);

// The plugin's layer over a stream to the server; conn unchanged without a plugin. The
// error texts carry `addr` as the adapter reports it.
netio::Task<Result<netio::ConnPtr>> ApplyPlugin(Context ctx, netio::ConnPtr conn, std::shared_ptr<const Plugin> plugin,
                                                std::string addr);

// Shadow-TLS, Restls and JLS send the request header with the first payload.
bool AlwaysEarly(const Plugin& plugin);

}  // namespace zelk::outbound::shadowsocks
