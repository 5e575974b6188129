/*
 * Carries one tunnel in one WebSocket, from both ends. The client settles its dial target and
 * request before it dials, adds TLS for wss, upgrades the connection, then applies the early
 * handshake or the caller's upgrade. The server checks path, method, token and early data in that
 * order while it can still answer with plain HTTP, and only then replays the bytes read so far
 * into the WebSocket upgrade. The early exchange fits inside the upgrade itself: the client's
 * payload rides in the query, the server's answer in a header of the 101.
 */
#include "kernel/transport/sudoku/obfs/httpmask/ws_tunnel.h"

#include <openssl/rand.h>

#include <boost/asio/this_coro.hpp>

#include "kernel/common/convert/base64.h"
#include "kernel/common/convert/url.h"
#include "kernel/common/net/buffered.h"
#include "kernel/common/net/context.h"
#include "kernel/common/net/websocket.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/uconn.h"
#include "kernel/transport/sudoku/obfs/httpmask/httpmask.h"
#include "kernel/transport/sudoku/obfs/httpmask/prebuffered.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_auth.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"
#include "kernel/transport/ws/conn.h"
#include "kernel/transport/ws/http_head.h"
#include "kernel/transport/ws/server.h"

namespace zelk::sudoku::httpmask {
namespace {

// Set on the 101 by handleWS when Prepare gave a response payload, and read by wsUpgrade only when
// the caller has a HandleResponse.
constexpr std::string_view kEarlyResponseHeader = "X-Sudoku-Early";

// The handshake key is 16 random bytes in Base64, as the WebSocket protocol requires. It is fresh
// for each upgrade, because the accept value is checked against it.
std::string wsNonce() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  return convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(b), sizeof b), convert::Alphabet::kStd,
                               true);
}

netio::Task<Result<netio::ConnPtr>> wsClientTLS(netio::ConnPtr conn, const std::string& serverName) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = serverName;
  // ALPN offers nothing but HTTP/1.1: the request that follows is an HTTP/1.1 upgrade, which a
  // peer that had chosen h2 could not read.
  cfg->NextProtos = {"http/1.1"};
  cfg->RootCAs = ca::GetCertPool();
  auto t = co_await tlsclient::Client(std::move(conn), cfg);
  if (!t) co_return Fail(std::move(t.error()));
  co_return netio::ConnPtr(std::move(*t));
}

// The upgrade on conn: request, 101 with the right accept key, the early answer handed over;
// the framed stream with any frames that came behind the response.
netio::Task<Result<netio::ConnPtr>> wsUpgrade(netio::ConnPtr conn, ws::RequestHead req,
                                              const ClientEarlyHandshake* early) {
  const std::string key = wsNonce();
  ws::HeaderSet(req.header, "Connection", "Upgrade");
  ws::HeaderSet(req.header, "Upgrade", "websocket");
  ws::HeaderSet(req.header, "Sec-Websocket-Version", "13");
  ws::HeaderSet(req.header, "Sec-Websocket-Key", key);
  const std::string head = ws::WriteRequestHead(req);
  if (auto w = co_await conn->Write(std::as_bytes(std::span(head))); !w) co_return Fail(std::move(w.error()));
  // Reading the head may pull in bytes that lie behind it. The buffered wrapper keeps them, and
  // they are collected below before the wrapper is dropped.
  auto bconn = net::NewBufferedConn(conn);
  auto resp = co_await ws::ReadResponseHead(*bconn);
  if (!resp) co_return Fail(std::move(resp.error()));
  // The header value is compared in lower case, so "WebSocket" passes as well.
  if (resp->status != 101 || LowerASCII(ws::HeaderGet(resp->header, "Upgrade")) != "websocket") {
    co_return Failf("websocket upgrade failed: {}", resp->status_text);
  }
  // The accept value is derived from the key sent above, so a match shows that the peer answered
  // this very request as a WebSocket server.
  if (ws::HeaderGet(resp->header, "Sec-Websocket-Accept") != net::GetWebSocketSecAccept(key)) {
    co_return Fail(Error("websocket upgrade failed: bad Sec-WebSocket-Accept"));
  }
  // The handler finishes before the stream exists, so it has seen the early answer before any
  // frame is read. A missing or blank header is no error here; the handler is just not called.
  if (early && early->HandleResponse) {
    if (auto v = ws::HeaderGet(resp->header, kEarlyResponseHeader); !TrimSpace(v).empty()) {
      auto payload = decodeEarlyData(v);
      if (!payload) co_return Failf("decode early response failed: {}", payload.error());
      if (auto h = co_await early->HandleResponse(std::move(*payload)); !h) co_return Fail(std::move(h.error()));
    }
  }
  auto cached = bconn->ReadCached();
  std::span<const std::byte> ahead;
  // The span points into cached, which must outlive the call below. The stream reads from conn and
  // not from bconn, so frames left out of this span would be lost.
  if (cached) ahead = cached->Bytes();
  co_return ws::NewWebsocketConn(conn, ws::Side::kClient, co_await boost::asio::this_coro::executor, ahead);
}

}  // namespace

Result<WSDialTarget> normalizeWSDialTarget(std::string_view address, bool tls, std::string_view hostOverride) {
  WSDialTarget t;
  std::string addr = std::string(TrimSpace(address));
  t.scheme = tls ? "wss" : "ws";
  if (addr.find("://") != std::string::npos) {
    if (auto u = convert::ParseURL(addr); u) {
      const std::string s = LowerASCII(TrimSpace(u->scheme));
      if (s == "ws" || s == "wss") {
        t.scheme = s;
        addr = u->host;
      }
    }
  }
  std::string host, port;
  if (auto hp = netio::SplitHostPort(addr)) {
    std::tie(host, port) = *hp;
  } else if (addr.find(':') != std::string::npos) {
    // An address that holds a colon but does not split is refused. The default port is given only
    // to one with no colon at all.
    return Failf("invalid server address \"{}\": {}", address, Error("address " + addr + ": missing port in address"));
  } else {
    host = addr;
    port = t.scheme == "wss" ? "443" : "80";
  }
  return overrideDialTarget(t.scheme, host, port, hostOverride);
}

netio::Task<Result<netio::ConnPtr>> dialWS(Context ctx, std::string serverAddress, TunnelDialOptions opts) {
  if (!opts.DialContext) co_return Fail(Error("httpmask: DialContext is nil"));
  auto target = normalizeWSDialTarget(serverAddress, opts.TLSEnabled, opts.HostOverride);
  if (!target) co_return Fail(std::move(target.error()));

  convert::Query query;
  // An upgrade GET carries no body, so the early payload goes into the query.
  if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty()) {
    query.Add("ed", encodeEarlyData(opts.EarlyHandshake->RequestPayload));
  }
  ws::RequestHead req;
  req.method = "GET";
  const auto b = RandomBrowserHeaders();
  ws::HeaderSet(req.header, "User-Agent", std::string(b.UserAgent));
  ws::HeaderSet(req.header, "Accept", std::string(b.Accept));
  ws::HeaderSet(req.header, "Accept-Language", std::string(b.AcceptLanguage));
  ws::HeaderSet(req.header, "Accept-Encoding", std::string(b.AcceptEncoding));
  ws::HeaderSet(req.header, "Cache-Control", "no-cache");
  ws::HeaderSet(req.header, "Pragma", "no-cache");
  ws::HeaderSet(req.header, "X-Sudoku-Tunnel", "ws");
  ws::HeaderSet(req.header, "X-Sudoku-Version", "1");
  if (auto auth = TunnelAuth::New(opts.AuthKey, std::chrono::seconds(0))) {
    // The token signs "/ws" without the path root, since the server verifies it against the path
    // left after its own root is stripped. It is sent twice: the server takes the header first and
    // the query when the header is empty.
    const std::string token = auth->Token("ws", "GET", "/ws", std::chrono::system_clock::now());
    ws::HeaderSet(req.header, "Authorization", "Bearer " + token);
    query.Add("auth", token);
  }
  const std::string path = joinPathRoot(opts.PathRoot, "/ws");
  const std::string q = query.Encode();
  req.target = q.empty() ? path : path + "?" + q;
  // ws and wss share their default ports, 80 and 443, with http and https, so the Host value is
  // formed under those names.
  req.host = canonicalHeaderHost(target->urlHost, target->scheme == "wss" ? "https" : "http");

  auto raw = co_await opts.DialContext(ctx, "tcp", target->dialAddr);
  if (!raw) co_return Fail(std::move(raw.error()));
  netio::ConnPtr conn = *raw;
  auto done = net::SetupContextForConn(ctx, conn);
  Result<netio::ConnPtr> out = Fail(Error("websocket: no connection"));
  if (target->scheme == "wss") {
    out = co_await wsClientTLS(conn, target->serverName);
  } else {
    out = conn;
  }
  // From here a failure is kept in out instead of returned at once, so that every path reaches the
  // done call below.
  if (out) out = co_await wsUpgrade(*out, std::move(req), opts.EarlyHandshake.get());
  if (out) {
    // Kept apart because the next line overwrites out; on failure this is the only handle left for
    // closing the WebSocket stream.
    auto stream = *out;
    out = co_await applyEarlyHandshakeOrUpgrade(stream, opts.EarlyHandshake.get(), opts.Upgrade);
    if (!out) (void)stream->Close();
  }
  // done receives out by pointer, so the check that closes conn comes after it and sees the final
  // result.
  co_await done(&out);
  if (!out) (void)conn->Close();
  co_return out;
}

// Gives Tunnel with the stream to use, Done when the connection was closed here, or whatever
// rejectOrReply decides. Refusals hand over both byte vectors; once these are joined for the
// replay, a failure just closes the connection.
netio::Task<Handled> TunnelServer::handleWS(netio::ConnPtr conn, const httpRequestHeader& h,
                                            std::vector<std::byte> consumed, std::vector<std::byte> buffered) {
  auto u = convert::ParseURL(h.target);
  if (!u) co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 400, "bad request");
  auto stripped = stripPathRoot(path_root_, u->path);
  if (!stripped.found || stripped.path != "/ws") {
    co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 404, "not found");
  }
  std::string method = std::string(TrimSpace(h.method));
  for (char& c : method) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (method != "GET" || !looksLikeWebSocketUpgrade(&h)) {
    co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 400, "bad request");
  }
  std::string token = h.Get("authorization");
  if (token.empty()) token = u->QueryValues().Get("auth");
  // A bad token gets the same 404 as an unknown path.
  if (!VerifyTunnelToken(auth_, token, "ws", h.method, stripped.path, std::chrono::system_clock::now())) {
    co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 404, "not found");
  }
  auto ed = parseEarlyDataQuery(u->raw_query);
  if (!ed) co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prepared;
  // Prepare runs before the 101 because its answer must travel in that response's headers, and
  // because a refusal can still be an HTTP reply. Without early data or a Prepare hook, prepared
  // stays empty and the upgrade goes on.
  if (!ed->empty() && early_handshake_ && early_handshake_->Prepare) {
    auto p = co_await early_handshake_->Prepare(std::move(*ed));
    if (!p) co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 404, "not found");
    prepared = std::move(*p);
  }

  // The WebSocket server reads the whole request again.
  auto replay = std::make_shared<PreBufferedConn>(conn, ConcatBytes(consumed, buffered));
  auto bc = net::NewBufferedConn(replay);
  auto req = co_await ws::ReadRequestHead(*bc);
  if (!req) {
    (void)conn->Close();
    co_return Handled{HandleResult::Done, nullptr, {}};
  }
  // The response goes out through the same buffered connection that read the request, so frames
  // already buffered behind the head stay with it.
  ws::ConnResponseWriter w(bc);
  if (prepared && !prepared->ResponsePayload.empty()) {
    // This must come before the upgrade call, which sends the response head.
    ws::HeaderSet(w.Headers(), kEarlyResponseHeader, encodeEarlyData(prepared->ResponsePayload));
  }
  auto stream = co_await ws::StreamUpgradedWebsocketConn(w, *req);
  if (!stream) {
    (void)conn->Close();
    co_return Handled{HandleResult::Done, nullptr, {}};
  }
  if (prepared && prepared->WrapConn) {
    auto wrapped = prepared->WrapConn(*stream);
    // The 101 has been sent by now, so closing is the only way left to refuse.
    if (!wrapped) {
      (void)(*stream)->Close();
      co_return Handled{HandleResult::Done, nullptr, {}};
    }
    co_return Handled{
        HandleResult::Tunnel, wrapEarlyHandshakeConn(*wrapped ? *wrapped : *stream, prepared->UserHash), {}};
  }
  co_return Handled{HandleResult::Tunnel, *stream, {}};
}

}  // namespace zelk::sudoku::httpmask
