/*
 * Turns a connected transport into the byte stream that Shadowsocks runs over. The options become
 * a WebSocket configuration, with a TLS configuration added on request. The WebSocket client then
 * does the handshakes, and its stream is returned as it is or wrapped in one mux stream. A failing
 * step ends the coroutine with that step's error.
 */
#include "kernel/transport/v2rayplugin/v2rayplugin.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/component/ca/ca.h"
#include "kernel/transport/v2rayplugin/mux.h"
#include "kernel/transport/ws/client.h"
#include "kernel/transport/ws/http_head.h"

namespace zelk::v2rayplugin {

netio::Task<Result<netio::ConnPtr>> NewV2rayObfs(Context ctx, netio::ConnPtr conn, Option option) {
  ws::Header header;
  for (const auto& [name, value] : option.Headers) ws::HeaderSet(header, name, value);
  ws::WebsocketConfig cfg{.Host = option.Host,
                          .Port = option.Port,
                          .Path = option.Path,
                          .Headers = header,
                          .ECHConfig = option.ECHConfig,
                          .V2rayHttpUpgrade = option.V2rayHttpUpgrade,
                          .V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen};
  if (option.TLS) {
    cfg.TLS = true;
    auto base = std::make_shared<ca::TLSConfig>();
    base->ServerName = option.Host;
    base->InsecureSkipVerify = option.SkipCertVerify;
    base->NextProtos = {"http/1.1"};
    auto tls = ca::GetTLSConfig(ca::Option{.TLSConfig = base,
                                           .Fingerprint = option.Fingerprint,
                                           .NameCertVerify = option.NameCertVerify,
                                           .ZeroTrust = false,
                                           .Certificate = option.Certificate,
                                           .PrivateKey = option.PrivateKey});
    if (!tls) co_return Fail(std::move(tls.error()));
    if (auto host = ws::HeaderGet(header, "Host"); !host.empty()) (*tls)->ServerName = host;
    cfg.TLSConfig = std::move(*tls);
  }
  auto stream = co_await ws::StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(cfg));
  if (!stream) co_return Fail(std::move(stream.error()));
  if (!option.Mux) co_return std::move(*stream);
  // Id, address and port are fixed values, and the empty network name means TCP. The mux sends
  // nothing here; its new-stream frame waits for the first write.
  auto mux = NewMux(std::move(*stream), 0, 0, "127.0.0.1", "", co_await boost::asio::this_coro::executor);
  if (!mux) co_return Fail(std::move(mux.error()));
  co_return netio::ConnPtr(std::move(*mux));
}

}  // namespace zelk::v2rayplugin
