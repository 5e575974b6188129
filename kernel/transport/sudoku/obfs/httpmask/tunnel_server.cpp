/*
 * Decides from the opening bytes of an accepted connection who handles it, and keeps every byte
 * taken so that the connection can still be handed on whole. HandleConn checks four bytes, lets
 * readHTTPHeader collect the request head, derives the tunnel kind from the headers and passes the
 * request to the WebSocket, session or reject path. handleSession then routes by path, method and
 * token, and its uploads, pulls and control requests meet in one locked session table. The
 * consumed and buffered bytes travel along in that order; a step that moves them away gives up the
 * chance to replay the request.
 */
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_server.h"

#include <charconv>

#include "kernel/common/convert/url.h"
#include "kernel/transport/sudoku/obfs/httpmask/http_body.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_sessions.h"

#include "kernel/transport/sudoku/obfs/httpmask/httpmask.h"
#include "kernel/transport/sudoku/obfs/httpmask/prebuffered.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"

namespace zelk::sudoku::httpmask {
namespace {

// One deadline covers the four-byte check and the whole header. It is set once and not renewed per
// read, so a peer that trickles bytes cannot hold the triage longer than this.
constexpr auto kTriageDeadline = std::chrono::seconds(15);

// The phrase also serves as the body when a reply has no text. A status without a case, such as
// 503, comes out as "Unknown", so a new reply status needs its own line here.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

// Both "\r\n" and a bare "\n" shrink to an empty view, which is how readHTTPHeader recognises the
// end of the header. The result points into the argument and must not outlive it.
std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

void appendBytes(std::vector<std::byte>& to, std::span<const std::byte> b) { to.insert(to.end(), b.begin(), b.end()); }

}  // namespace

// Works line by line and fills consumed and buffered on failure as well as on success, since the
// caller rebuilds the connection from them in both cases. The header is set only when err is
// empty.
netio::Task<ReadHeaderResult> readHTTPHeader(net::BufferedReader& r) {
  ReadHeaderResult out;
  // Takes its snapshot of the reader's leftover bytes after the last line was read; taken earlier,
  // it would hold bytes that are also in consumed. It moves out away, so it may run only once, as
  // the return value.
  auto finish = [&](std::optional<Error> err) {
    auto b = r.BufferedBytes();
    out.buffered.assign(b.begin(), b.end());
    out.err = std::move(err);
    if (out.err) out.header.reset();
    return std::move(out);
  };
  httpRequestHeader h;
  bool first = true;
  for (;;) {
    auto line = co_await ReadHeaderLine(r);
    if (!line) co_return finish(std::move(line.error()));
    // The limit counts line ends too and is inclusive: with 32760 bytes consumed, a line of 8
    // bytes still fits and one of 9 fails.
    const bool tooLarge = out.consumed.size() + line->size() > kMaxTunnelHeaderBytes;
    // The line that crosses the limit is kept too: a pass-through replays every byte taken.
    appendBytes(out.consumed, std::as_bytes(std::span(line->data(), line->size())));
    if (tooLarge) co_return finish(Error("http header too large"));
    const std::string_view l = trimLineEnd(*line);
    if (first) {
      first = false;
      // For "GET /a HTTP/1.1" a is 3 and b is 6, so the target is the two bytes from offset 4.
      // Without a first space b takes over npos, and one check covers both missing spaces.
      const size_t a = l.find(' ');
      const size_t b = a == std::string_view::npos ? a : l.find(' ', a + 1);
      if (b == std::string_view::npos) co_return finish(Error("invalid request line"));
      h.method = std::string(l.substr(0, a));
      h.target = std::string(l.substr(a + 1, b - a - 1));
      h.proto = std::string(l.substr(b + 1));
      continue;
    }
    if (l.empty()) break;
    const size_t colon = l.find(':');
    // A line without a colon is left out of the map but does not fail the request; its bytes are
    // already in consumed.
    if (colon == std::string_view::npos) continue;
    std::string name = LowerASCII(TrimSpace(l.substr(0, colon)));
    if (name.empty()) continue;
    // emplace leaves an existing entry alone, so the first of several equal names wins.
    h.headers.emplace(std::move(name), std::string(TrimSpace(l.substr(colon + 1))));
  }
  out.header = std::move(h);
  co_return finish(std::nullopt);
}

bool looksLikeWebSocketUpgrade(const httpRequestHeader* h) {
  if (h == nullptr || LowerASCII(TrimSpace(h->Get("upgrade"))) != "websocket") return false;
  // Connection is a comma-separated list, so each item is compared by itself: "keep-alive,
  // Upgrade" matches on its second item, while "upgrade-x" does not match.
  const std::string all = LowerASCII(h->Get("connection"));
  std::string_view rest = all;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (TrimSpace(rest.substr(0, comma)) == "upgrade") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string simpleHTTPResponse(int status, std::string_view text) {
  const std::string_view reason = reasonPhrase(status);
  // The length is measured after trimming, so Content-Length agrees with the bytes sent: 9 for
  // "not found", and 2 for an empty text with status 200, whose body is "OK".
  const std::string_view body = trimLineEnd(text.empty() ? reason : text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Zero or negative durations select the defaults, so neither time limit can be switched off by
// passing 0.
TunnelServer::TunnelServer(TunnelServerOptions opts)
    : mode_(normalizeTunnelMode(opts.Mode)),
      path_root_(normalizePathRoot(opts.PathRoot)),
      pass_through_on_reject_(opts.PassThroughOnReject),
      auth_(TunnelAuth::New(opts.AuthKey, opts.AuthSkew)),
      pull_read_timeout_(opts.PullReadTimeout > std::chrono::milliseconds(0) ? opts.PullReadTimeout
                                                                             : std::chrono::seconds(10)),
      session_ttl_(opts.SessionTTL > std::chrono::milliseconds(0) ? opts.SessionTTL : std::chrono::seconds(120)),
      early_handshake_(std::move(opts.EarlyHandshake)),
      sessions_(std::make_shared<sessionTable>()) {}

// The destructor calls this again after an explicit Close, so closing has to cope with a table
// that was already closed.
void TunnelServer::Close() { closeAllSessions(*sessions_); }

TunnelServer::~TunnelServer() { Close(); }

// The answer can be outdated as soon as the lock is released. It serves to screen requests early
// and does not reserve the session.
bool TunnelServer::sessionHas(const std::string& token) const {
  std::lock_guard lock(sessions_->mu);
  return sessions_->sessions.count(token) != 0;
}

namespace {

// Compares the whole path, case included, after the path root is stripped: "/stream" passes,
// "/stream/" does not.
bool isAllowedBasePath(std::string_view p) {
  for (std::string_view a : {"/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update",
                             "/v2/events", "/v1/telemetry", "/session", "/stream", "/ws"}) {
    if (p == a) return true;
  }
  return false;
}

std::string upper(std::string_view s) {
  std::string out(TrimSpace(s));
  // The cast is needed because std::toupper is undefined for negative char values other than EOF.
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<uint64_t> parseUploadSequence(std::string_view rawQuery) {
  const std::string v = std::string(TrimSpace(convert::ParseQuery(rawQuery).Get("seq")));
  if (v.empty()) return Fail(Error("missing upload sequence"));
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end check refuses trailing text: "12a" parses as 12 but stops at the "a". A number beyond
  // 64 bits sets ec, and a sign is not accepted for an unsigned type.
  if (ec != std::errc() || end != v.data() + v.size() || n == 0) return Fail(Error("invalid upload sequence"));
  return n;
}

// The lambdas refer to locals and parameters of this coroutine, which is sound because each is
// awaited before the frame ends. A request takes a single branch, so the byte vectors are moved at
// most once.
netio::Task<Handled> TunnelServer::handleSession(netio::ConnPtr conn, const std::string& kind,
                                                 const httpRequestHeader& h, std::vector<std::byte> consumed,
                                                 std::vector<std::byte> buffered) {
  const bool poll = kind == "poll";
  auto u = convert::ParseURL(h.target);
  if (!u) co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 400, "bad request");
  auto stripped = stripPathRoot(path_root_, u->path);
  if (!stripped.found || !isAllowedBasePath(stripped.path)) {
    co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 404, "not found");
  }
  const std::string& path = stripped.path;
  const auto q = u->QueryValues();
  const std::string token = q.Get("token");
  const bool closeFlag = q.Get("close") == "1";
  const bool finFlag = q.Get("fin") == "1";
  const std::string method = upper(h.method);
  // Replies directly even when rejected requests are passed through. A failed write is ignored
  // because the connection is closed next in either case.
  auto answer = [&](int status, std::string_view text) -> netio::Task<Handled> {
    const std::string resp = simpleHTTPResponse(status, text);
    (void)co_await conn->Write(std::as_bytes(std::span(resp.data(), resp.size())));
    (void)conn->Close();
    co_return Handled{HandleResult::Done, nullptr, {}};
  };
  auto authorize = [&]() -> netio::Task<Handled> {
    // Decoded before the vectors are moved, so a malformed query can still be rejected with the
    // request intact.
    auto ed = parseEarlyDataQuery(u->raw_query);
    if (!ed) co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 400, "bad request");
    co_return co_await sessionAuthorize(conn, std::move(consumed), std::move(buffered), std::move(*ed));
  };
  auto upload = [&]() -> netio::Task<Handled> {
    // Control requests carry no sequence number, so they are settled before the sequence and body
    // checks. The reply is 200 whatever the table held for the token, and close wins when both
    // flags are set.
    if (closeFlag) {
      sessionClose(*sessions_, token);
      co_return co_await answer(200, "");
    }
    if (finFlag) {
      sessionHalfClose(*sessions_, token, true);
      co_return co_await answer(200, "");
    }
    // An unknown token has to be noticed here when rejects are passed through: once the bytes are
    // moved into the body reader, the request can no longer be replayed.
    if (pass_through_on_reject_ && !sessionHas(token)) {
      co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 404, "not found");
    }
    auto framing = bodyFramingOf(h.Get("transfer-encoding"), h.Get("content-length"));
    if (!framing) {
      if (poll) co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 400, "bad request");
      co_return co_await answer(400, "bad request");
    }
    auto seq = parseUploadSequence(u->raw_query);
    if (!seq) co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 400, "bad request");
    // Bytes read ahead with the header are the start of the body, so they go in front of the
    // connection. The sequence is parsed first because this step gives buffered away.
    auto body = std::make_shared<HTTPBody>(
        net::NewBufferedConn(std::make_shared<PreBufferedConn>(conn, std::move(buffered))), *framing);
    co_return co_await sessionPush(conn, poll, token, *seq, std::move(body));
  };
  auto pull = [&]() -> netio::Task<Handled> {
    if (pass_through_on_reject_ && !sessionHas(token)) {
      co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 404, "not found");
    }
    co_return co_await sessionPull(conn, poll, token);
  };

  if (!poll) {
    // Has to come before the upload branch: POST /api/v1/upload with a token is an upload, whereas
    // the same path without a token, or another allowed path with one, is a full-duplex stream.
    if (method == "POST" && (token.empty() || path != "/api/v1/upload"))
      co_return co_await fullDuplex(conn, h, std::move(buffered));
    if (method == "POST") co_return co_await upload();
    if (method == "GET" && token.empty() && path == "/session") co_return co_await authorize();
    if (method == "GET" && token.empty())
      co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 400, "bad request");
    if (method == "GET" && path == "/stream") co_return co_await pull();
    co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 400, "bad request");
  }
  if (method == "GET" && token.empty() && path == "/session") co_return co_await authorize();
  if (method == "GET" && path == "/stream") co_return co_await pull();
  if (method == "POST" && path == "/api/v1/upload") {
    if (token.empty()) co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 400, "missing token");
    co_return co_await upload();
  }
  co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 400, "bad request");
}

netio::Task<Handled> TunnelServer::rejectOrReply(netio::ConnPtr conn, std::vector<std::byte> consumed,
                                                 std::span<const std::byte> buffered, int status,
                                                 std::string_view text) {
  // Consumed bytes come first and the reader's leftovers after them, which restores the order on
  // the wire. The span must stay valid until this coroutine is awaited to its end.
  if (pass_through_on_reject_) {
    appendBytes(consumed, buffered);
    co_return Handled{
        HandleResult::PassThrough, std::make_shared<PreBufferedConn>(conn, std::move(consumed), true), {}};
  }
  const std::string resp = simpleHTTPResponse(status, text);
  (void)co_await conn->Write(std::as_bytes(std::span(resp.data(), resp.size())));
  (void)conn->Close();
  co_return Handled{HandleResult::Done, nullptr, {}};
}

// The triage deadline is cleared before the connection is handed on; left in place, it would cut
// off the session that follows.
netio::Task<Handled> TunnelServer::HandleConn(netio::ConnPtr conn) {
  if (!conn) co_return Handled{HandleResult::Done, nullptr, Error("nil conn")};
  (void)conn->SetReadDeadline(Clock::now() + kTriageDeadline);
  std::vector<std::byte> first(4);
  size_t got = 0;
  while (got < first.size()) {
    auto n = co_await conn->Read(std::span(first).subspan(got));
    if (!n) {
      (void)conn->SetReadDeadline(netio::kNoDeadline);
      // With no byte read there is nothing to hand on, so the error is reported. After one to
      // three bytes the connection is passed through with just those in front.
      if (got == 0) co_return Handled{HandleResult::Done, nullptr, std::move(n.error())};
      first.resize(got);
      co_return Handled{HandleResult::PassThrough, std::make_shared<PreBufferedConn>(conn, std::move(first)), {}};
    }
    got += *n;
  }
  if (!LooksLikeHTTPRequestStart(first)) {
    (void)conn->SetReadDeadline(netio::kNoDeadline);
    co_return Handled{HandleResult::PassThrough, std::make_shared<PreBufferedConn>(conn, std::move(first)), {}};
  }
  // The four bytes are copied here, not moved, because the failure path below compares against
  // them.
  net::BufferedReader reader(std::make_shared<PreBufferedConn>(conn, first), 4096);
  auto rh = co_await readHTTPHeader(reader);
  (void)conn->SetReadDeadline(netio::kNoDeadline);
  if (rh.err) {
    // The reader read the first four bytes again, so they lead what it took or still holds
    // (a cut-off line stays in the reader); only a reader that lost them needs them in front.
    std::vector<std::byte> taken = ConcatBytes(rh.consumed, rh.buffered);
    std::vector<std::byte> prefix;
    if (taken.size() < 4 || !std::equal(first.begin(), first.end(), taken.begin())) prefix = first;
    appendBytes(prefix, taken);
    co_return Handled{HandleResult::PassThrough, std::make_shared<PreBufferedConn>(conn, std::move(prefix)), {}};
  }
  std::string kind = LowerASCII(TrimSpace(rh.header->Get("x-sudoku-tunnel")));
  // An upgrade overrides the marker header. In mode "poll" a WebSocket upgrade therefore ends in
  // the reject path, even if its marker says poll.
  if (looksLikeWebSocketUpgrade(&*rh.header)) kind = "ws";
  if (kind.empty()) {
    co_return Handled{
        HandleResult::PassThrough, std::make_shared<PreBufferedConn>(conn, ConcatBytes(rh.consumed, rh.buffered)), {}};
  }
  if (kind == "ws" && (mode_ == "ws" || mode_ == "auto")) {
    co_return co_await handleWS(conn, *rh.header, std::move(rh.consumed), std::move(rh.buffered));
  }
  if ((kind == "stream" || kind == "poll") && (mode_ == kind || mode_ == "auto")) {
    co_return co_await handleSession(conn, kind, *rh.header, std::move(rh.consumed), std::move(rh.buffered));
  }
  // Mode "legacy", or a kind the mode does not serve.
  co_return co_await rejectOrReply(conn, std::move(rh.consumed), rh.buffered, 404, "not found");
}

}  // namespace zelk::sudoku::httpmask
