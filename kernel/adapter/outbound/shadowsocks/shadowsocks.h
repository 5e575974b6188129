// The Shadowsocks outbound: TCP through a Shadowsocks server, optionally behind one plugin
// (simple-obfs, v2ray-plugin, gost-plugin, Restls, JLS, or kcptun over UDP), and UDP either as Shadowsocks
// datagrams to the server or inside a stream with UDP over TCP. Everything is fixed at
// construction; any number of tasks dial through one adapter at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/shadowsocks/method.h"
#include "kernel/adapter/outbound/shadowsocks/option.h"

namespace zelk::outbound::shadowsocks {

// The plugin settings (plugin.h).
struct Plugin;

class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, MethodPtr method, ShadowSocksOption option, std::shared_ptr<const Plugin> plugin)
      : Base(std::move(base)), method_(std::move(method)), option_(std::move(option)), plugin_(std::move(plugin)) {
    dialer_ = option_.NewDialer(DialOptions());
  }

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  // Turns a stream already connected to the server into a Shadowsocks stream to the
  // metadata's destination (the UDP-over-TCP marker for UDP when that is on).
  netio::Task<Result<netio::ConnPtr>> StreamConnContext(Context ctx, netio::ConnPtr conn, api::MetadataPtr metadata);
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  // Ends the kcptun client's sessions, when there is one.
  Result<void> Close() override;
  api::ProxyInfo ProxyInfo() const override;

  const Plugin& PluginSettings() const { return *plugin_; }
  const ShadowSocksOption& Option() const { return option_; }

 private:
  netio::Task<Result<netio::ConnPtr>> PluginLayer(Context ctx, netio::ConnPtr conn);
  // The stream to the server: a kcptun stream, or a TCP connection.
  netio::Task<Result<netio::ConnPtr>> DialServer(Context ctx);

  MethodPtr method_;
  ShadowSocksOption option_;
  std::shared_ptr<const Plugin> plugin_;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);

}  // namespace zelk::outbound::shadowsocks
