/*
 * Builds the stream in two layers: the v2ray-plugin handshake runs over conn, and with option.Mux
 * set its result is wrapped in a multiplexer by NewMuxConn.
 */
#include "kernel/transport/gost/websocket.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/transport/gost/mux_conn.h"
#include "kernel/transport/v2rayplugin/v2rayplugin.h"

namespace zelk::gost {

netio::Task<Result<netio::ConnPtr>> NewGostWebsocket(Context ctx, netio::ConnPtr conn, Option option) {
  // The WebSocket and TLS steps are the v2ray-plugin's own; only the multiplexer differs.
  v2rayplugin::Option ws{.Host = std::move(option.Host),
                         .Port = std::move(option.Port),
                         .Path = std::move(option.Path),
                         .Headers = std::move(option.Headers),
                         .TLS = option.TLS,
                         .ECHConfig = std::move(option.ECHConfig),
                         .SkipCertVerify = option.SkipCertVerify,
                         .NameCertVerify = std::move(option.NameCertVerify),
                         .Fingerprint = std::move(option.Fingerprint),
                         .Certificate = std::move(option.Certificate),
                         .PrivateKey = std::move(option.PrivateKey),
                         .Mux = false};
  // ws has Mux off even when option.Mux is on, so the handshake is not asked for a multiplexer of
  // its own and two are not stacked.
  auto stream = co_await v2rayplugin::NewV2rayObfs(std::move(ctx), std::move(conn), std::move(ws));
  // A failed handshake returns here, before *stream is read or a multiplexer is built.
  if (!stream) co_return stream;
  if (!option.Mux) co_return stream;
  co_return NewMuxConn(std::move(*stream), co_await boost::asio::this_coro::executor);
}

}  // namespace zelk::gost
