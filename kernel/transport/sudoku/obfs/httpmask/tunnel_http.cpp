/*
 * Turns a server address into a dial target and a client with its own dialer, then runs one
 * request at a time through Do. Do checks what goes into the request line, reuses the live HTTP/2
 * session or else takes a connection from the dialer, and lets the negotiated protocol decide how
 * the exchange goes on. On HTTP/1.1 the connection belongs to that one exchange: a failure closes
 * it, a success hands it to the reply's body together with the context watch.
 */
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_http.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/convert/url.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/transport/sudoku/obfs/httpmask/httpmask.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"
#include "kernel/transport/ws/http_head.h"

namespace zelk::sudoku::httpmask {
namespace {

// A CR or LF inside a value would end its line early and let the rest be read as another header
// line.
bool unsafeInLine(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

Error errAwaitingResponseHeaders() { return Error("net/http: timeout awaiting response headers", ErrorKind::kTimeout); }

Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls,
                                               std::string_view hostOverride) {
  auto hp = netio::SplitHostPort(serverAddress);
  if (!hp) {
    return Failf("invalid server address \"{}\": {}", serverAddress,
                 Error("address " + std::string(serverAddress) + ": missing port in address"));
  }
  return overrideDialTarget(tls ? "https" : "http", hp->first, hp->second, hostOverride);
}

Result<std::pair<std::shared_ptr<tunnelHTTPClient>, httpClientTarget>> newHTTPClient(std::string_view serverAddress,
                                                                                     bool tls,
                                                                                     std::string_view hostOverride,
                                                                                     DialFunc dial) {
  return newHTTPClient(serverAddress, tls, hostOverride, std::move(dial), processPreconnectLimiter());
}

Result<std::pair<std::shared_ptr<tunnelHTTPClient>, httpClientTarget>> newHTTPClient(
    std::string_view serverAddress, bool tls, std::string_view hostOverride, DialFunc dial,
    std::shared_ptr<preconnectLimiter> limiter) {
  if (!dial) return Fail(Error("httpmask: DialContext is nil"));
  auto t = normalizeHTTPDialTarget(serverAddress, tls, hostOverride);
  if (!t) return Fail(std::move(t.error()));
  // Filled in before the last statement moves *t into the client.
  httpClientTarget target{t->scheme, t->urlHost, canonicalHeaderHost(t->urlHost, t->scheme)};
  // Stays null for plain TCP.
  std::shared_ptr<ca::TLSConfig> cfg;
  if (tls) {
    cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = t->serverName;
    cfg->NextProtos = {"h2", "http/1.1"};
    cfg->RootCAs = ca::GetCertPool();
  }
  // The pool is this client's own; the limiter may be shared, as in the overload above, which
  // passes the process-wide one.
  auto pool = std::make_shared<preparedConnPool>(std::move(limiter));
  auto dialer = std::make_shared<preconnectDialer>(t->urlHost, t->dialAddr, t->serverName, std::move(cfg),
                                                   std::move(dial), std::move(pool));
  return std::pair{std::make_shared<tunnelHTTPClient>(std::move(*t), std::move(dialer)), std::move(target)};
}

netio::Task<Result<HTTPResponse>> tunnelHTTPClient::Do(Context ctx, HTTPRequest req) {
  auto u = convert::ParseURL(req.url);
  if (!u) co_return Fail(std::move(u.error()));
  // An empty path becomes "/", so a URL with no path and the query "a=1" yields "/?a=1".
  std::string target = !u->raw_path.empty() ? u->raw_path : u->path.empty() ? "/" : u->path;
  if (!u->raw_query.empty()) target += "?" + u->raw_query;
  // Checked before the protocols part ways, so HTTP/2 requests pass it too. A space is refused in
  // the target because spaces separate the parts of the request line.
  if (unsafeInLine(req.method) || unsafeInLine(target) || unsafeInLine(req.host) ||
      target.find(' ') != std::string::npos) {
    co_return Fail(Error("net/http: invalid request line"));
  }
  if (auto e = ctx.Err()) co_return Fail(*e);

  const bool tls = target_.scheme == "https";
  if (tls) {
    if (auto s = liveH2()) co_return co_await doH2(std::move(ctx), std::move(s), std::move(req), std::move(target));
  }
  auto raw = tls ? co_await dialer_->dialTLSContext(ctx, "tcp", target_.urlHost)
                 : co_await dialer_->dialContext(ctx, "tcp", target_.urlHost);
  if (!raw) {
    // An ended context is reported as itself and not as a dial error, which retryPersistent would
    // try again.
    if (auto ce = ctx.Err()) co_return Fail(*ce);
    co_return Fail(std::move(raw.error()));
  }
  netio::ConnPtr conn = *raw;
  if (auto t = std::dynamic_pointer_cast<tls::Conn>(conn); t && t->State().negotiated_protocol == "h2") {
    // The session returned may be another one that won a race, with conn already closed, so only
    // *s is used from here on.
    auto s = adoptH2(conn, co_await boost::asio::this_coro::executor);
    if (!s) co_return Fail(std::move(s.error()));
    co_return co_await doH2(std::move(ctx), std::move(*s), std::move(req), std::move(target));
  }
  // The context ends the exchange by closing its connection; the body keeps the watch.
  auto stop = ctx.AfterFunc([conn] { (void)conn->Close(); });
  // Ends the watch first, then the connection. The context's error wins because its end closes the
  // connection, which makes the I/O error a mere consequence.
  auto fail = [&](Error e) -> Result<HTTPResponse> {
    stop.StopAndWait();
    (void)conn->Close();
    if (auto ce = ctx.Err()) return Fail(*ce);
    return Fail(std::move(e));
  };
  std::string head = req.method + " " + target + " HTTP/1.1\r\nHost: " + req.host + "\r\n";
  // Host is already written and the body length is set below, so the caller's own versions are
  // removed lest they contradict what is sent.
  ws::Header h = std::move(req.header);
  h.erase("Host");
  h.erase("Content-Length");
  h.erase("Transfer-Encoding");
  // A GET without a body carries no length, while an empty POST says "Content-Length: 0".
  if (req.method != "GET" || !req.body.empty()) ws::HeaderSet(h, "Content-Length", std::to_string(req.body.size()));
  for (const auto& [name, values] : h) {
    for (const auto& v : values) {
      // Such a field is left out and the request still goes.
      if (unsafeInLine(name) || unsafeInLine(v)) continue;
      head += name + ": " + v + "\r\n";
    }
  }
  head += "\r\n";
  head += req.body;
  if (auto w = co_await conn->Write(std::as_bytes(std::span(head))); !w) co_return fail(w.error());
  // Bytes read beyond the head stay in this buffer, so the body must read from bc and not from
  // conn.
  auto bc = net::NewBufferedConn(conn);
  // Started only after the write, so a slow upload does not use up the time for the reply. Expiry
  // closes the connection, which ends the pending read.
  headTimer waiting([conn] { (void)conn->Close(); });
  auto resp = co_await ws::ReadResponseHead(*bc);
  if (!resp) co_return fail(waiting.stop() ? errAwaitingResponseHeaders() : resp.error());
  // The head can arrive just as the timer fires; the connection is then closed and its body could
  // not be read.
  if (waiting.stop()) co_return fail(errAwaitingResponseHeaders());
  auto framing =
      bodyFramingOf(ws::HeaderGet(resp->header, "Transfer-Encoding"), ws::HeaderGet(resp->header, "Content-Length"));
  if (!framing) co_return fail(framing.error());
  HTTPResponse out;
  out.status = resp->status;
  out.statusText = resp->status_text;
  out.header = std::move(resp->header);
  auto body = std::make_shared<HTTPBody>(bc, *framing, [stop] { stop.StopAndWait(); });
  out.body = body;
  out.trailer = [body](std::string_view name) { return body->Trailer(name); };
  co_return out;
}

}  // namespace zelk::sudoku::httpmask
