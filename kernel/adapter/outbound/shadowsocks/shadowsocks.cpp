/*
 * Builds the adapter from a decoded entry and runs its dials. A stream starts in DialServer and
 * goes through StreamConnContext, which adds the plugin's layer first and the cipher with the
 * destination header over it. UDP either reuses that whole path and frames its datagrams inside
 * the stream, or opens a packet socket that the cipher method wraps. NewShadowSocks settles
 * plugin, cipher and UDP-over-TCP version before construction, so the dialing tasks read option_
 * and plugin_ as fixed values.
 */
#include "kernel/adapter/outbound/shadowsocks/shadowsocks.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/shadowsocks/plugin.h"
#include "kernel/adapter/outbound/util.h"
#include "kernel/common/net/conn.h"
#include "kernel/common/net/context.h"
#include "kernel/transport/uot/conn.h"

namespace zelk::outbound::shadowsocks {
namespace {

// The request destination of a stream: the UDP-over-TCP marker, or the metadata's host (its
// IP when there is no host) and port.
socks5::Addr StreamDestination(const ShadowSocksOption& option, const api::Metadata& metadata) {
  // The marker tells the server that the stream carries datagrams. The real UDP target is not part
  // of this header; ListenPacketContext hands it to the UDP-over-TCP layer instead.
  if (metadata.NetWork == api::NetWork::UDP && option.UDPOverTCP) {
    return *socks5::ParseAddr(std::string(uot::MarkerHost(option.UDPOverTCPVersion)) + ":0");
  }
  return serializesSocksAddr(metadata);
}

}  // namespace

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option) {
  std::string addr = netio::JoinHostPort(option.Server, std::to_string(option.Port));
  auto method = Method::New(option.Cipher, option.Password);
  if (!method) return Failf("ss {} cipher: {} initialize error: {}", addr, option.Cipher, method.error());
  auto plugin = BuildPlugin(option, addr);
  if (!plugin) return Fail(std::move(plugin.error()));
  // kcptun carries streams only: UDP goes inside them.
  if (plugin->kcptunClient) option.UDPOverTCP = true;
  // Zero stands for a version left out and becomes version 1. Anything but the two known versions
  // fails here, so MarkerHost and NewClientConn later get a known one.
  if (option.UDPOverTCPVersion == 0) option.UDPOverTCPVersion = uot::kVersion1;
  if (option.UDPOverTCPVersion != uot::kVersion1 && option.UDPOverTCPVersion != uot::kVersion2) {
    return Failf("ss {} unknown udp over tcp protocol version: {}", addr, option.UDPOverTCPVersion);
  }
  // Must come before the next statement, which moves option and plugin away.
  BaseOption base = BaseOptionOf(option, option.Name, addr, api::AdapterType::Shadowsocks, option.UDP);
  return std::make_shared<ShadowSocks>(std::move(base), std::move(*method), std::move(option),
                                       std::make_shared<const Plugin>(std::move(*plugin)));
}

api::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Plugin settings and address go by value into the task, so the handshake has its own reference to
// the settings.
netio::Task<Result<netio::ConnPtr>> ShadowSocks::PluginLayer(Context ctx, netio::ConnPtr conn) {
  return ApplyPlugin(std::move(ctx), std::move(conn), plugin_, addr_);
}

Result<void> ShadowSocks::Close() {
  // A reload drops the adapter whatever its sessions say on the way out.
  if (plugin_->kcptunClient) (void)plugin_->kcptunClient->Close();
  return {};
}

netio::Task<Result<netio::ConnPtr>> ShadowSocks::DialServer(Context ctx) {
  if (!plugin_->kcptunClient) co_return co_await dialer_->DialContext(ctx, "tcp", addr_);
  // Each new kcptun session gets a UDP socket through our dialer, towards the server's
  // address as resolved for the configured IP version.
  std::weak_ptr<ShadowSocks> weak = std::static_pointer_cast<ShadowSocks>(shared_from_this());
  // The function holds the adapter weakly because the adapter owns the plugin, which owns the
  // kcptun client. A strong reference kept by the client would close that ring and the adapter
  // would never be freed.
  kcptun::DialFn dial = [weak](Context c) -> netio::Task<Result<std::pair<netio::PacketConnPtr, netio::Addr>>> {
    // The locked pointer keeps dialer_ and addr_ alive over both awaits below. An adapter already
    // gone counts as a closed connection.
    auto self = weak.lock();
    if (!self) co_return Fail(ErrNetClosing());
    auto server = co_await resolveUDPAddr(c, "udp", self->addr_, self->prefer_);
    if (!server) co_return Fail(std::move(server.error()));
    auto pc = co_await self->dialer_->ListenPacket(c, "udp", "", api::AddrPort{server->ip, server->port});
    if (!pc) co_return Fail(std::move(pc.error()));
    co_return std::pair{std::move(*pc), std::move(*server)};
  };
  co_return co_await plugin_->kcptunClient->OpenStream(std::move(ctx), std::move(dial));
}

netio::Task<Result<api::ConnPtr>> ShadowSocks::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto self = shared_from_this();  // the plugin settings are read while the handshake runs
  auto c = co_await DialServer(ctx);
  if (!c) co_return Failf("{} connect error: {}", addr_, c.error());
  // The connection is copied in, not moved, so that this method can still close it when the plugin
  // or the cipher fails; StreamConnContext returns such errors without closing.
  auto s = co_await StreamConnContext(std::move(ctx), *c, std::move(metadata));
  if (!s) {
    (void)(*c)->Close();
    co_return Fail(std::move(s.error()));
  }
  co_return NewConn(std::move(*s), *this);
}

netio::Task<Result<netio::ConnPtr>> ShadowSocks::StreamConnContext(Context ctx, netio::ConnPtr conn,
                                                                   api::MetadataPtr metadata) {
  auto layered = co_await PluginLayer(ctx, std::move(conn));
  if (!layered) co_return Fail(std::move(layered.error()));
  conn = std::move(*layered);
  auto destination = StreamDestination(option_, *metadata);
  // The early form returns without waiting, and the header goes out with the caller's first write.
  // A layer that still has its handshake to do takes this way too, so a failure there can surface
  // as late as that write.
  if (AlwaysEarly(*plugin_) || net::NeedHandshake(conn))
    co_return method_->DialEarlyConn(std::move(conn), std::move(destination));
  // A context that can never end needs no watch on the connection.
  if (!ctx.CanEnd()) co_return co_await method_->DialConn(std::move(conn), std::move(destination));
  // From here the context governs conn until done is awaited. That has to happen before the return
  // on success and failure alike, and done gets the address of out, so out must still be in place.
  auto done = net::SetupContextForConn(ctx, conn);
  auto out = co_await method_->DialConn(conn, std::move(destination));
  co_await done(&out);
  co_return out;
}

netio::Task<Result<api::PacketConnPtr>> ShadowSocks::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  if (option_.UDPOverTCP) {
    // The metadata says UDP, so StreamDestination picks the marker for this dial. It is passed as
    // a copy because the target is read from it below.
    auto c = co_await DialContext(ctx, metadata);
    if (!c) co_return Fail(std::move(c.error()));
    // Resolving comes after the dial here, so each failure from this point has to close the open
    // stream.
    if (auto r = co_await ResolveUDP(ctx, metadata); !r) {
      (void)(*c)->Close();
      co_return Fail(std::move(r.error()));
    }
    auto destination = metadata->UDPAddr();
    // Falls back to the bare IP and port when the metadata has no ready UDP address.
    if (!destination && metadata->DstIP) destination = netio::Addr::FromIP("udp", *metadata->DstIP, metadata->DstPort);
    if (!destination) {
      (void)(*c)->Close();
      co_return Fail(Error("can't resolve ip: no destination address"));
    }
    auto pc = uot::NewClientConn(std::move(*c), option_.UDPOverTCPVersion, std::move(*destination));
    if (!pc) co_return Fail(std::move(pc.error()));
    // All datagrams share one stream, and writers running at once would otherwise mix their frames
    // in it.
    co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
  }
  // Resolving first means that a failure leaves no socket to close.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto server = co_await resolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!server) co_return Fail(std::move(server.error()));
  // The socket is opened for the server's address, not the target's; the target comes with each
  // WriteTo on the wrapped connection.
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", api::AddrPort{server->ip, server->port});
  if (!pc) co_return Fail(std::move(pc.error()));
  co_return NewPacketConn(method_->DialPacketConn(std::move(*pc), std::move(*server)), *this);
}

}  // namespace zelk::outbound::shadowsocks
