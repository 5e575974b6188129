/*
 * Validates a gost-relay configuration and turns it into an adapter whose traffic goes through one
 * shared relay dialer. NewGostRelay checks the server address and builds the base options, then
 * the constructor stacks the relay dialer on the adapter's own outbound dialer. Both dial methods
 * pass the metadata's destination to that relay dialer, wrap what comes back as a connection of
 * this adapter, and put the server address in front of a failure.
 */
#include "kernel/adapter/outbound/gostrelay/gost_relay.h"

#include "kernel/adapter/outbound/conn.h"

namespace zelk::outbound {

GostRelay::GostRelay(BaseOption base, GostRelayOption option) : Base(std::move(base)), option_(std::move(option)) {
  // dialer_ has to be set first because the relay dialer is built on it. From here on the values
  // come from option_, as the parameter has been moved from.
  dialer_ = option_.NewDialer(DialOptions());
  relay_ = gost::NewRelayDialer(dialer_, gost::RelayOption{.Server = option_.Server,
                                                           .Port = option_.Port,
                                                           .Forward = option_.Forward,
                                                           .TLS = option_.TLS,
                                                           .Mux = option_.Mux,
                                                           .SNI = option_.SNI,
                                                           .Username = option_.Username,
                                                           .Password = option_.Password,
                                                           .SkipCertVerify = option_.SkipCertVerify,
                                                           .NameCertVerify = option_.NameCertVerify,
                                                           .Fingerprint = option_.Fingerprint,
                                                           .Certificate = option_.Certificate,
                                                           .PrivateKey = option_.PrivateKey,
                                                           .ClientFingerprint = option_.ClientFingerprint});
}

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption option) {
  // Port is an int, so out-of-range numbers get this far. The check must stay ahead of the
  // uint16_t cast below, where 70000 would wrap to 4464.
  if (option.Server.empty() || option.Port < 1 || option.Port > 65535) {
    return Failf("gost-relay {} requires a valid server and port", option.Name);
  }
  // Copies its strings out of option, which is moved into the adapter only afterwards.
  BaseOption base{.Name = option.Name,
                  .Addr = netio::JoinHostPort(option.Server, uint16_t(option.Port)),
                  .Type = api::AdapterType::GostRelay,
                  .ProviderName = option.ProviderName,
                  .UDP = option.UDP,
                  .TFO = option.TFO,
                  .MPTCP = option.MPTCP,
                  .Interface = option.Interface,
                  .RoutingMark = option.RoutingMark,
                  .Prefer = option.IPVersion};
  return std::make_shared<GostRelay>(std::move(base), std::move(option));
}

netio::Task<Result<api::ConnPtr>> GostRelay::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto c = co_await relay_->DialContext(std::move(ctx), "tcp", metadata->RemoteAddress());
  // The cause is passed to Wrap as well as being printed, so the new error is built from both the
  // text and the original error.
  if (!c) co_return Fail(Error::Wrap(fmt::format("{} connect error: {}", addr_, c.error().Message()), c.error()));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<api::PacketConnPtr>> GostRelay::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  // Has to run before DstIP is read below. ctx is passed without a move because the relay dial
  // still needs it.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  api::AddrPort target{metadata->DstIP ? std::optional(api::Unmap(*metadata->DstIP)) : std::nullopt, metadata->DstPort};
  auto pc = co_await relay_->ListenPacket(std::move(ctx), "udp", "", target);
  if (!pc) {
    co_return Fail(Error::Wrap(fmt::format("{} udp connect error: {}", addr_, pc.error().Message()), pc.error()));
  }
  co_return NewPacketConn(std::move(*pc), *this);
}

api::ProxyInfo GostRelay::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  // Reports the configured setting, not whether a mux session is currently open.
  info.SMUX = option_.Mux;
  return info;
}

}  // namespace zelk::outbound
