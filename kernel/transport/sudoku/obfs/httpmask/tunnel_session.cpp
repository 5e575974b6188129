/*
 * Opens a tunnel session from the client side and ends it again. A dial sends an authorise request
 * to /session, takes the token from the reply and derives the push, pull, fin and close URLs that
 * the tunnel connection works with. TunnelClient shares one HTTP client between its dials, whereas
 * dialSession creates a client and makes the resulting connection its owner. Mode "auto" runs the
 * same dial for stream first and then for poll. Retries in both the dial and the control requests
 * use the shared back-off rules.
 */
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_session.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/convert/url.h"
#include "kernel/transport/sudoku/obfs/httpmask/httpmask.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_conn.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_retry.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"
#include "kernel/transport/ws/http_head.h"

namespace zelk::sudoku::httpmask {
namespace {

constexpr size_t kReplyReadLimit = 4096;
// Counts the first try as well, so there are at most two waits: 50 ms, then 100 ms. The 500 ms
// ceiling passed to nextBackoff is not reached with three attempts.
constexpr int kAttempts = 3;
// Spans all attempts of one control request together with the waits between them.
constexpr auto kControlTimeout = std::chrono::seconds(5);
constexpr auto kAutoProbeTimeout = std::chrono::seconds(20);

// The URL-safe base64 alphabet without padding. The first character outside it, such as a line
// break, ends the token.
bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// extra is appended unescaped behind the token, so it must start with "&" and already be in query
// form.
std::string withToken(const httpClientTarget& t, std::string_view pathRoot, std::string_view path,
                      const std::string& token, std::string_view extra = {}) {
  return t.scheme + "://" + t.urlHost + joinPathRoot(pathRoot, path) + "?token=" + convert::QueryEscape(token) +
         std::string(extra);
}

// Called once per attempt, so a retry gets a newly built header set.
HTTPRequest sessionRequest(std::string method, std::string url, std::string_view host, std::string_view mode) {
  HTTPRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.host = std::string(host);
  applyTunnelHeaders(r.header, host, mode);
  return r;
}

}  // namespace

void applyTunnelHeaders(ws::Header& h, std::string_view host, std::string_view mode) {
  // One draw supplies all three browser values, so they come from the same set; separate draws
  // could combine values that do not belong together.
  const auto b = RandomBrowserHeaders();
  ws::HeaderSet(h, "User-Agent", std::string(b.UserAgent));
  ws::HeaderSet(h, "Accept", std::string(b.Accept));
  ws::HeaderSet(h, "Accept-Language", std::string(b.AcceptLanguage));
  ws::HeaderSet(h, "Cache-Control", "no-cache");
  ws::HeaderSet(h, "Pragma", "no-cache");
  ws::HeaderSet(h, "Connection", "keep-alive");
  ws::HeaderSet(h, "Host", std::string(host));
  ws::HeaderSet(h, "X-Sudoku-Tunnel", std::string(mode));
}

// Returns the rest of the first line that starts with the prefix: "cap=" in
// "token=a\ncap=upload-seq" gives "upload-seq". A missing field and an empty one both return an
// empty string, so callers cannot tell them apart.
std::string findAuthorizeField(std::string_view body, std::string_view prefix) {
  std::string_view rest = TrimSpace(body);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    if (line.substr(0, prefix.size()) == prefix) return std::string(TrimSpace(line.substr(prefix.size())));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

Result<authorizeResponse> parseAuthorizeResponse(std::string_view body) {
  const std::string_view b = TrimSpace(body);
  const size_t at = b.find("token=");
  if (at == std::string_view::npos) return Fail(Error("missing token"));
  // 6 is the length of "token=". For "token=ab_1\ncap=upload-seq" the scan runs from 6 to 10 and
  // yields "ab_1".
  size_t end = at + 6;
  while (end < b.size() && tokenChar(b[end])) ++end;
  if (end == at + 6) return Fail(Error("empty token"));
  authorizeResponse out;
  out.token = std::string(b.substr(at + 6, end - at - 6));
  // The early payload is optional, but one that is present and cannot be decoded fails the whole
  // reply.
  if (const std::string ed = findAuthorizeField(b, "ed="); !ed.empty()) {
    auto d = decodeEarlyData(ed);
    if (!d) return Failf("decode early authorize payload failed: {}", d.error());
    out.earlyPayload = std::move(*d);
  }
  // Uploads carry a sequence number, so a server that does not announce support for it is refused
  // here, before any data is sent.
  if (findAuthorizeField(b, "cap=") != "upload-seq") {
    return Fail(Error("server does not support HTTPMask v0.5 upload sequencing"));
  }
  return out;
}

Result<std::string> uploadURL(std::string_view pushURL, uint64_t seq) {
  auto u = convert::ParseURL(pushURL);
  if (!u) return Fail(std::move(u.error()));
  auto q = u->QueryValues();
  // Removing an old value first leaves exactly one seq: a push URL with token=t and number 7
  // carries token=t and seq=7. Callers must not pass 0, which the server's parseUploadSequence
  // refuses.
  q.Del("seq");
  q.Add("seq", std::to_string(seq));
  u->raw_query = q.Encode();
  return u->String();
}

// opts is held by reference across several waits, so the caller must keep it alive until the task
// finishes.
netio::Task<Result<sessionDialInfo>> dialSessionWithClient(Context ctx, std::shared_ptr<tunnelHTTPClient> client,
                                                           std::string mode, int preconnect, httpClientTarget target,
                                                           const TunnelDialOptions& opts) {
  if (!client) co_return Fail(Error("httpmask: HTTP client is nil"));
  std::string url = target.scheme + "://" + target.urlHost + joinPathRoot(opts.PathRoot, "/session");
  // The early handshake request travels in the query of the authorise request; the matching answer
  // comes back in the reply body and is handled further down.
  if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty()) {
    auto withEd = setEarlyDataQuery(url, opts.EarlyHandshake->RequestPayload);
    if (!withEd) co_return Fail(std::move(withEd.error()));
    url = std::move(*withEd);
  }
  // Abandoned on every way out: connections still being opened then are not needed.
  std::function<void()> stopPreconnect = [] {};
  // Over HTTP/2 the session's requests share the client's one connection.
  if (client->dialer() && !client->usesHTTP2()) {
    stopPreconnect = client->dialer()->preconnect(ctx, target.scheme == "https", preconnect,
                                                  co_await boost::asio::this_coro::executor);
  }
  // Declared after stopPreconnect and therefore destroyed before it. The function starts as a
  // no-op because calling an empty std::function throws, which inside a destructor would end the
  // program.
  struct runOnExit {
    std::function<void()>& f;
    ~runOnExit() { f(); }
  } stopOnExit{stopPreconnect};
  milliseconds backoff(50);
  Result<HTTPResponse> resp = Fail(Error("authorize: no attempt"));
  for (int attempt = 1;; ++attempt) {
    resp = co_await client->Do(ctx, sessionRequest("GET", url, target.headerHost, mode));
    if (resp) break;
    // Leaves before waiting when no further attempt would follow or the error is not transient.
    if (attempt == kAttempts || !isRetryableHTTPTransportError(resp.error())) co_return Fail(std::move(resp.error()));
    // Drops idle connections so that the retry does not pick up one left from before the failure.
    client->closeIdle();
    // waitRetry listens to a signal, so the context is bridged to one, and stop() removes the
    // callback once the wait is over. Without a closed-error function, a cancelled context ends
    // this wait with the closed-pipe error.
    auto done = notify::Signal::Make();
    auto stop = ctx.AfterFunc([done] { done->Close(); });
    auto w = co_await waitRetry(done, nullptr, backoff);
    stop();
    if (!w) co_return Fail(std::move(w.error()));
    backoff = nextBackoff(backoff, milliseconds(50), milliseconds(500));
  }
  // Read before the status is checked, because the text of a failed reply becomes part of the
  // error.
  auto body = co_await readBodyLimited(*resp->body, kReplyReadLimit);
  (void)resp->body->Close();
  if (!body) co_return Fail(std::move(body.error()));
  if (resp->status != 200) {
    co_return Failf("{} authorize bad status: {} ({})", mode, resp->statusText, TrimSpace(*body));
  }
  auto auth = parseAuthorizeResponse(*body);
  if (!auth) co_return Failf("{} authorize failed: {}", mode, auth.error());
  // The handler must accept the server's payload before the dial counts as successful. The payload
  // is moved into it, and only the token is used afterwards.
  if (opts.EarlyHandshake && !auth->earlyPayload.empty() && opts.EarlyHandshake->HandleResponse) {
    if (auto h = co_await opts.EarlyHandshake->HandleResponse(std::move(auth->earlyPayload)); !h) {
      co_return Fail(std::move(h.error()));
    }
  }
  sessionDialInfo info;
  info.client = std::move(client);
  info.pushURL = withToken(target, opts.PathRoot, "/api/v1/upload", auth->token);
  info.pullURL = withToken(target, opts.PathRoot, "/stream", auth->token);
  // The fin and close URLs are the push URL plus a flag; the server tells the three apart by that
  // flag alone.
  info.finURL = withToken(target, opts.PathRoot, "/api/v1/upload", auth->token, "&fin=1");
  info.closeURL = withToken(target, opts.PathRoot, "/api/v1/upload", auth->token, "&close=1");
  info.headerHost = target.headerHost;
  co_return info;
}

netio::Task<Result<sessionDialInfo>> dialSession(Context ctx, std::string serverAddress, std::string mode,
                                                 const TunnelDialOptions& opts) {
  auto c = newHTTPClient(serverAddress, opts.TLSEnabled, opts.HostOverride, opts.DialContext);
  if (!c) co_return Fail(std::move(c.error()));
  // A client of its own that pre-dials nothing: this one connection owns it.
  auto info = co_await dialSessionWithClient(std::move(ctx), c->first, std::move(mode), 0, c->second, opts);
  // On failure no connection exists to take over the client, so it is closed here. On success the
  // owner field carries that duty to the connection.
  if (!info) {
    c->first->close();
    co_return info;
  }
  info->owner = c->first;
  co_return info;
}

netio::Task<Result<void>> sendSessionControl(std::shared_ptr<tunnelHTTPClient> client, std::string url,
                                             std::string host, std::string mode) {
  if (!client) co_return Fail(Error("session control client is nil"));
  if (url.empty() || host.empty()) co_return Fail(Error("session control endpoint is empty"));
  // Starts from the background context, so a cancelled session can still deliver its fin or close.
  // The arguments are taken by value and stay valid in this frame however long the retries last.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kControlTimeout);
  auto done = notify::Signal::Make();
  auto stop = ctx.AfterFunc([done] { done->Close(); });
  milliseconds backoff(50);
  Result<void> last = Result<void>{};
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      if (auto w = co_await waitRetry(done, nullptr, backoff); !w) co_return w;
      backoff = nextBackoff(backoff, milliseconds(50), milliseconds(500));
    }
    auto resp = co_await client->Do(ctx, sessionRequest("POST", url, host, mode));
    if (!resp) {
      last = Fail(std::move(resp.error()));
      const Error& e = last.error();
      // A timeout is retried only while the overall time limit is still running; after that the
      // last error is returned.
      if (!ctx.Done() && (isDialError(e) || isRetryableHTTPTransportError(e) || e.IsTimeout())) continue;
      co_return last;
    }
    (void)co_await readBodyLimited(*resp->body, kReplyReadLimit);
    (void)resp->body->Close();
    const int s = resp->status;
    // 403, 404 and 410 also count as done: the server no longer serves this token, and repeating
    // the request would not change that.
    if (s == 200 || s == 403 || s == 404 || s == 410) co_return Result<void>{};
    last = Fail(httpStatusError(resp->statusText));
    // A 503 goes round again while attempts remain; a 400 ends the loop at once.
    if (!isRetryableStatusCode(s)) co_return last;
  }
  co_return last;
}

netio::Task<Result<void>> tunnelReadiness::wait(Context ctx, std::shared_ptr<notify::Signal> closed,
                                                std::function<Error()> closedErr) {
  auto ctxDone = notify::Signal::Make();
  auto stop = ctx.AfterFunc([ctxDone] { ctxDone->Close(); });
  // Needs both signals, whichever comes first: the loop waits for pull and then for push. In each
  // wait index 0 is the context, 1 the closed connection and 2 the awaited signal. Every way out
  // calls stop() to remove the context callback.
  for (const auto& ready : {pull_, push_}) {
    const int i = co_await notify::WaitAny({ctxDone, closed, ready});
    if (i == 0 || i == notify::kCanceled) {
      stop();
      co_return Fail(ctx.Err().value_or(ErrCanceled()));
    }
    if (i == 1) {
      stop();
      co_return Fail(closedErr());
    }
  }
  stop();
  co_return Result<void>{};
}

// A caller's deadline is kept as it is. Without one the stream probe gets 20 seconds, so that a
// stalled probe cannot keep the poll attempt from starting.
std::pair<Context, CancelFunc> autoProbeContext(const Context& ctx) {
  if (ctx.Deadline()) return WithCancel(ctx);
  return WithTimeout(ctx, kAutoProbeTimeout);
}

Result<std::shared_ptr<TunnelClient>> NewTunnelClient(std::string_view serverAddress, bool tls,
                                                      std::string_view hostOverride, DialFunc dial) {
  auto c = newHTTPClient(serverAddress, tls, hostOverride, std::move(dial));
  if (!c) return Fail(std::move(c.error()));
  return std::make_shared<TunnelClient>(std::move(c->first), std::move(c->second));
}

netio::Task<Result<netio::ConnPtr>> TunnelClient::DialTunnel(Context ctx, TunnelDialOptions opts) {
  if (!client_) co_return Fail(Error("nil tunnel client"));
  const std::string mode = normalizeTunnelMode(opts.Mode);
  if (mode == "legacy") co_return Fail(Error("legacy mode does not use http tunnel"));
  if (mode == "ws") co_return Fail(Error("ws mode does not support TunnelClient reuse"));
  // Every dial uses the same client_, and owner is not set here, unlike in dialSession, because
  // the client belongs to the TunnelClient and not to a single connection.
  auto dial = [&](Context c, std::string m) -> netio::Task<Result<netio::ConnPtr>> {
    auto info = co_await dialSessionWithClient(std::move(c), client_, m, kSessionPreconnects, target_, opts);
    if (!info) co_return Fail(std::move(info.error()));
    co_return co_await newSessionTunnelConn(std::move(*info), m, opts);
  };
  if (mode != "auto") co_return co_await dial(ctx, mode);
  co_return co_await dialAuto(std::move(ctx), dial);
}

netio::Task<Result<netio::ConnPtr>> dialAuto(Context ctx, ModeDialFunc dial) {
  Result<netio::ConnPtr> stream = Fail(Error("stream: no attempt"));
  {
    // The probe context lives only in this block, so the poll dial below runs under the caller's
    // context and is not cut short by the probe's limit. The result is declared outside because
    // its error is needed if poll fails too.
    auto [probe, cancel] = autoProbeContext(ctx);
    stream = co_await dial(probe, "stream");
  }
  if (stream) co_return stream;
  auto poll = co_await dial(ctx, "poll");
  if (poll) co_return poll;
  co_return Failf("auto tunnel failed: stream: {}; poll: {}", stream.error().Message(), poll.error());
}

}  // namespace zelk::sudoku::httpmask
