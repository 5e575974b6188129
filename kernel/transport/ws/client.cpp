/*
 * Turns an open connection into a WebSocket client connection, or into a plain byte stream after a
 * bare HTTP upgrade. The entry point first moves an "ed" query into the early data settings, then
 * either hands back a connection that delays its handshake or runs the handshake at once. The
 * handshake wraps the connection in TLS if asked, writes the request, checks the response head and
 * passes on whatever was read beyond it. Context handling is set up around the network steps and
 * has to be finished through done before a result is returned.
 */
#include "kernel/transport/ws/client.h"

#include <openssl/rand.h>
#include <strings.h>

#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "kernel/common/convert/base64.h"
#include "kernel/common/convert/url.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/adapters.h"
#include "kernel/common/net/buffered.h"
#include "kernel/common/net/conn.h"
#include "kernel/common/net/context.h"
#include "kernel/common/net/websocket.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/ech/config.h"
#include "kernel/component/ech/handshake/session.h"
#include "kernel/component/tls/uconn.h"
#include "kernel/transport/ws/conn.h"
#include "kernel/transport/ws/http_head.h"

namespace zelk::ws {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The TLS layer the upgrade runs in. Without a TLS configuration of the caller's, HTTP/1.1 is
// the only protocol offered: the upgrade is an HTTP/1.1 request.
netio::Task<Result<netio::ConnPtr>> ClientTLS(Context ctx, netio::ConnPtr conn, const WebsocketConfig& c) {
  std::shared_ptr<ca::TLSConfig> cfg;
  if (c.TLSConfig) {
    // A copy, because the server name may be filled in below and the caller may use the same
    // configuration for other connections.
    cfg = std::make_shared<ca::TLSConfig>(*c.TLSConfig);
  } else {
    cfg = std::make_shared<ca::TLSConfig>();
    cfg->NextProtos = {"http/1.1"};
    cfg->RootCAs = ca::GetCertPool();
  }
  if (cfg->ServerName.empty() && !cfg->InsecureSkipVerify) cfg->ServerName = c.Host;
  // A known fingerprint takes the uTLS-style client and returns from this block; an unknown or
  // empty one falls through to the ordinary client.
  auto [profile, found] = tlsclient::GetFingerprint(c.ClientFingerprint);
  if (found) {
    auto ucfg = tlsclient::UConfig(*cfg);
    if (c.ECHConfig) {
      // The lookup goes by server name, so it has to come after the default from Host has been
      // applied.
      auto list = co_await c.ECHConfig->GetEncryptedClientHelloConfigList(ctx, ucfg->ServerName);
      if (!list) co_return Failf("resolve ECH config error: {}", list.error());
      ucfg->EncryptedClientHelloConfigList = std::move(*list);
    }
    auto uconn = tlsclient::UClient(conn, ucfg, std::move(profile));
    if (auto r = tlsclient::BuildWebsocketHandshakeState(*uconn); !r) co_return Fail(std::move(r.error()));
    auto tconn = co_await uconn->Handshake(ctx);
    if (!tconn) co_return Fail(std::move(tconn.error()));
    co_return netio::ConnPtr(std::move(*tconn));
  }
  auto done = net::SetupContextForConn(ctx, conn);
  // The branches below store their outcome here instead of returning, so that done is awaited on
  // success and failure alike.
  Result<netio::ConnPtr> out = Fail(Error("tls: no handshake"));
  if (c.ECHConfig) {
    auto echCfg = std::make_shared<ech::handshake::ClientConfig>();
    // Assigns only the TLSConfig base of the ECH configuration; the fields the derived type adds
    // keep their defaults until ClientHandle gets the object.
    static_cast<ca::TLSConfig&>(*echCfg) = *cfg;
    if (auto r = co_await ech::handshake::ClientHandle(c.ECHConfig, ctx, echCfg.get()); !r) {
      out = Fail(std::move(r.error()));
    } else if (auto t = co_await ech::handshake::Client(conn, echCfg); t) {
      out = netio::ConnPtr(std::move(*t));
    } else {
      out = Fail(std::move(t.error()));
    }
  } else if (auto t = co_await tlsclient::Client(conn, cfg); t) {
    out = netio::ConnPtr(std::move(*t));
  } else {
    out = Fail(std::move(t.error()));
  }
  co_await done(&out);
  co_return out;
}

// The server must switch protocols to websocket. Its Sec-Websocket-Accept is checked only at
// debug level, so that a peer that computes it wrongly still works in normal use.
Result<void> CheckResponse(const ResponseHead& resp, const std::string& key, bool upgradeOnly) {
  if (resp.status != 101 || !EqualFold(HeaderGet(resp.header, "Connection"), "upgrade") ||
      !EqualFold(HeaderGet(resp.header, "Upgrade"), "websocket")) {
    return Failf("unexpected status: {}", resp.status_text);
  }
  // In the bare upgrade mode no key was sent, so there is no accept value to compare.
  if (upgradeOnly || log::Level() != log::LogLevel::Debug) return {};
  auto accept = HeaderGet(resp.header, "Sec-Websocket-Accept");
  // The accept value is a 20-byte SHA-1 digest in base64: seven groups of four characters, 28 in
  // all.
  if (accept.size() != 28) return Failf("unexpected Sec-Websocket-Accept length: {}", accept.size());
  if (accept != net::GetWebSocketSecAccept(key)) return Fail(Error("unexpected Sec-Websocket-Accept"));
  return {};
}

netio::Task<Result<netio::ConnPtr>> Handshake(Context ctx, netio::ConnPtr conn, WebsocketConfig c,
                                              std::optional<std::string> early) {
  auto url = convert::ParseURL(c.Path);
  if (!url) co_return Failf("parse url {} error: {}", c.Path, url.error());
  std::string path = url->EscapedPath();
  // A request target must start with a slash: an empty path becomes "/", and "ws" becomes "/ws".
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  if (c.TLS) {
    auto t = co_await ClientTLS(ctx, conn, c);
    if (!t) co_return Fail(std::move(t.error()));
    conn = std::move(*t);
  }

  RequestHead req;
  req.method = "GET";
  req.host = c.Host;
  req.header = c.Headers;
  HeaderSet(req.header, "Connection", "Upgrade");
  HeaderSet(req.header, "Upgrade", "websocket");
  // A Host among the caller's headers wins over c.Host. It is then taken out of the map, because
  // req.host carries it from here on.
  if (auto host = HeaderGet(req.header, "Host"); !host.empty()) req.host = host;
  req.header.erase("Host");
  if (req.host.empty()) req.host = netio::JoinHostPort(c.Host, c.Port);
  if (HeaderGet(req.header, "User-Agent").empty()) HeaderSet(req.header, "User-Agent", std::string(kDefaultUserAgent));
  std::string key;
  if (!c.V2rayHttpUpgrade) {
    // RFC 6455 asks for a fresh 16-byte random value, sent in base64, with each handshake.
    std::array<unsigned char, 16> nonce;
    if (RAND_bytes(nonce.data(), nonce.size()) != 1) co_return Fail(Error("rand read error: RAND_bytes failed"));
    key = convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()),
                                convert::Alphabet::kStd, true);
    HeaderSet(req.header, "Sec-Websocket-Version", "13");
    HeaderSet(req.header, "Sec-Websocket-Key", key);
  }
  if (early) {
    if (!c.EarlyDataHeaderName.empty()) {
      HeaderSet(req.header, c.EarlyDataHeaderName, *early);
    } else {
      // Appended after escaping and before the query is joined, so the text must already be fit
      // for a URL. Path "/ws" with query "x=1" and early data "abc" gives "/wsabc?x=1".
      path += *early;
    }
  }
  req.target = url->raw_query.empty() ? path : path + "?" + url->raw_query;

  auto done = net::SetupContextForConn(ctx, conn);
  auto head = WriteRequestHead(req);
  if (auto w = co_await conn->Write(std::as_bytes(std::span(head))); !w) {
    Result<netio::ConnPtr> out = Fail(std::move(w.error()));
    co_await done(&out);
    co_return out;
  }
  // Reading the response head can pull in bytes that follow it; the buffered connection keeps them
  // for later.
  auto bconn = net::NewBufferedConn(conn);
  if (c.V2rayHttpUpgrade && c.V2rayHttpUpgradeFastOpen) {
    // The context guards only the handshake, so it is released before the connection is handed
    // out. The response is read later by the callback, which holds bconn to keep it alive.
    if (auto e = co_await done()) co_return Fail(std::move(*e));
    co_return netio::ConnPtr(net::NewEarlyConn(bconn, [bconn]() -> netio::Task<Result<void>> {
      auto resp = co_await ReadResponseHead(*bconn);
      if (!resp) co_return Fail(std::move(resp.error()));
      co_return CheckResponse(*resp, "", true);
    }));
  }
  Result<netio::ConnPtr> out = Fail(Error("websocket: no response"));
  if (auto resp = co_await ReadResponseHead(*bconn); !resp) {
    out = Fail(std::move(resp.error()));
  } else if (auto ok = CheckResponse(*resp, key, c.V2rayHttpUpgrade); !ok) {
    out = Fail(std::move(ok.error()));
  } else if (c.V2rayHttpUpgrade) {
    // The buffered connection is returned and not conn, or stream bytes already read behind the
    // head would be lost.
    out = netio::ConnPtr(bconn);
  } else {
    // The bytes read behind the response are the server's first frames.
    auto cached = bconn->ReadCached();
    std::span<const std::byte> ahead;
    // ahead only points into cached, which therefore has to live until the WebSocket connection
    // has copied the bytes in its constructor.
    if (cached) ahead = cached->Bytes();
    out = NewWebsocketConn(conn, Side::kClient, co_await boost::asio::this_coro::executor, ahead);
  }
  co_await done(&out);
  co_return out;
}

}  // namespace

// Path "/ws?ed=2048&x=1" becomes "/ws?x=1" with MaxEarlyData 2048. "ed=0" is removed from the path
// as well, and then means no early data.
void ApplyEarlyDataPath(WebsocketConfig& config) {
  auto url = convert::ParseURL(config.Path);
  if (!url) return;
  auto query = url->QueryValues();
  auto ed = query.Get("ed");
  if (ed.empty()) return;
  int n = 0;
  auto [end, ec] = std::from_chars(ed.data(), ed.data() + ed.size(), n);
  // The whole value has to be a number that fits an int: "2048b" or an overflow returns before
  // config is touched.
  if (ec != std::errc() || end != ed.data() + ed.size()) return;
  config.MaxEarlyData = n;
  config.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  query.Del("ed");
  url->raw_query = query.Encode();
  config.Path = url->String();
}

// The "ed" rule is not applied here, so a caller that wants it must run ApplyEarlyDataPath first.
netio::Task<Result<netio::ConnPtr>> StreamWebsocketHandshake(Context ctx, netio::ConnPtr conn, WebsocketConfig config,
                                                             std::optional<std::string> early_data) {
  return Handshake(std::move(ctx), std::move(conn), std::move(config), std::move(early_data));
}

netio::Task<Result<netio::ConnPtr>> StreamWebsocketConn(Context ctx, netio::ConnPtr conn, WebsocketConfig config) {
  // Has to run before the test below, since it may be what sets MaxEarlyData.
  ApplyEarlyDataPath(config);
  if (config.MaxEarlyData <= 0)
    co_return co_await Handshake(std::move(ctx), std::move(conn), std::move(config), std::nullopt);
  co_return NewEarlyDataConn(std::move(conn), std::move(config));
}

}  // namespace zelk::ws
