/*
 * Turns a proxy entry's settings into a base and an optional TLS configuration, then carries a
 * connection from dial to usable stream. Dial opens TCP, hands it to the protocol's callback and
 * wraps what comes back; ClientTLS is a step such a callback can run first. Nothing is kept
 * between calls, as the adapter and dialer are passed in.
 */
#include "kernel/adapter/outbound/plainproxy/plainproxy.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/common/net/context.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/uconn.h"

namespace zelk::outbound::plainproxy {

BaseOption MakeBaseOption(const BasicOption& basic, std::string name, const std::string& server, int port,
                          api::AdapterType type, bool udp) {
  return BaseOptionOf(basic, std::move(name), netio::JoinHostPort(server, std::to_string(port)), type, udp);
}

Result<std::shared_ptr<const ca::TLSConfig>> MakeTLSConfig(TLSSettings settings) {
  auto std = std::make_shared<ca::TLSConfig>();
  std->ServerName = std::move(settings.ServerName);
  std->InsecureSkipVerify = settings.SkipCertVerify;
  auto done = ca::GetTLSConfig(ca::Option{.TLSConfig = std,
                                          .Fingerprint = std::move(settings.Fingerprint),
                                          .NameCertVerify = std::move(settings.NameCertVerify),
                                          .ZeroTrust = false,
                                          .Certificate = std::move(settings.Certificate),
                                          .PrivateKey = std::move(settings.PrivateKey)});
  if (!done) return Fail(std::move(done.error()));
  return std::shared_ptr<const ca::TLSConfig>(std::move(*done));
}

api::ProxyInfo ProxyInfoOf(const Base& adapter, const BasicOption& option) {
  // The qualified call skips virtual dispatch, so an adapter's ProxyInfo override can call this
  // function without recursing endlessly.
  auto info = adapter.Base::ProxyInfo();
  info.DialerProxy = option.DialerProxy;
  return info;
}

netio::Task<Result<netio::ConnPtr>> ClientTLS(Context ctx, netio::ConnPtr c,
                                              std::shared_ptr<const ca::TLSConfig> config, std::string addr) {
  auto done = net::SetupContextForConn(ctx, c);
  Result<std::shared_ptr<tls::Conn>> secured = co_await tlsclient::Client(c, std::move(config));
  // `done` gets the address of the result and can change it, so it has to finish before `secured`
  // is examined.
  co_await done(&secured);
  if (!secured) co_return Failf("{} connect error: {}", addr, secured.error());
  co_return netio::ConnPtr(std::move(*secured));
}

netio::Task<Result<api::ConnPtr>> Dial(Context ctx, api::MetadataPtr metadata, Base& adapter,
                                       std::shared_ptr<api::Dialer> dialer, StreamConnFn streamConn) {
  // ctx is copied here because the callback below still needs it.
  auto c = co_await dialer->DialContext(ctx, "tcp", adapter.Addr());
  if (!c) co_return Failf("{} connect error: {}", adapter.Addr(), c.error());
  auto tunnel = co_await streamConn(std::move(ctx), *c, std::move(metadata));
  // The result of the close is dropped so that the caller gets the callback's own error.
  if (!tunnel) {
    (void)(*c)->Close();
    co_return Fail(std::move(tunnel.error()));
  }
  co_return NewConn(std::move(*tunnel), adapter);
}

}  // namespace zelk::outbound::plainproxy
