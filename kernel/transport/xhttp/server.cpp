/*
 * Routes each request by method, session id and sequence number, and turns the accepted ones into
 * byte streams for the connection handler. Uploads reach a session's queue either as numbered
 * posts or as one attached request body, and the download GET joins that queue with its own reply
 * into one connection. A request without a session carries both directions itself. Sessions sit in
 * a map under a mutex and are created by the first request that names the id, so upload and
 * download may come in either order. Streaming requests stay suspended until their stream ends,
 * because the reply writer is borrowed from the caller.
 */
#include "kernel/transport/xhttp/server.h"
#include "kernel/transport/xhttp/sleep.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "kernel/common/convert/base64.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/transport/xhttp/padding.h"

namespace zelk::xhttp {
namespace {

// Counted from the request that creates the session. Later uploads do not extend it; the
// download's arrival or the handler's Close ends the wait early.
constexpr auto kSessionConnectTimeout = std::chrono::seconds(30);

// The streamed reply and the request body of one streaming request.
class httpServerConn final : public ByteSource, public ByteSink {
 public:
  // Keeps a bare reference to the writer, although shared owners may hold this object longer than
  // the request lasts. Closing and then draining before the request returns keeps late writes off
  // a writer that is gone.
  httpServerConn(ResponseWriter& w, netio::ConnPtr body) : w_(w), reader_(std::move(body)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    // Without a request body the stream reads as ended at once.
    if (!reader_) co_return Fail(ErrEOF());
    co_return co_await reader_->Read(p);
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    // The lock stays held while the write is suspended, which is what lets Drain wait for it by
    // taking the same lock.
    if (!co_await mu_.Lock()) co_return Fail(ErrCanceled());
    notify::AsyncMutex::Guard guard(&mu_);
    // Checked after the lock is taken, so a write that was queued when Close ran still sees the
    // close and leaves the reply alone.
    if (closed_) co_return Fail(ErrClosedPipe());
    auto r = co_await w_.Write(p);
    if (!r) co_return Fail(r.error());
    co_return p.size();
  }
  Result<void> Close() override {
    // The exchange lets the first call alone fire the signal, so closing from several sides is
    // harmless to the waiters.
    if (!closed_.exchange(true)) done_->Close();
    if (reader_) return reader_->Close();
    return {};
  }
  const std::shared_ptr<notify::Signal>& Wait() const { return done_; }
  // Waits out a write still under way, so the reply may end.
  netio::Task<void> Drain() {
    // Must follow Close: otherwise a new write could start as soon as this lock is released.
    if (co_await mu_.Lock()) mu_.Unlock();
  }

 private:
  ResponseWriter& w_;
  netio::ConnPtr reader_;
  notify::AsyncMutex mu_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<notify::Signal> done_ = notify::Signal::Make();
};

// Until the stream is closed or the client is gone.
netio::Task<void> WaitDone(httpServerConn& conn, const Request& req) {
  // Gone is not set by ServeConn for HTTP/1.1 requests other than GET; for those, closing the
  // stream is what ends the wait.
  if (req.Gone) {
    (void)co_await notify::WaitAny({conn.Wait(), req.Gone});
  } else {
    co_await conn.Wait()->Wait();
  }
}

// Cuts the port and IPv6 brackets: "a.test:8443" gives "a.test" and "[::1]:443" gives "::1".
// Brackets followed by anything but a port are kept as they are.
std::string HostPart(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    if (end != std::string_view::npos && (end + 1 == h.size() || h[end + 1] == ':'))
      return std::string(h.substr(1, end - 1));
    return std::string(h);
  }
  // Just a single colon marks a port. A bare "::1" has two, so it is returned whole and not cut
  // inside the address.
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && h.find(':') == colon) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
  // be.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The payload pieces named key + sep + i, joined, from a name lookup.
template <class Lookup>
std::string JoinPieces(const std::string& key, char sep, Lookup get) {
  // Numbering starts at 0 and the first missing or empty piece ends the payload. With key "k" and
  // separator '-', k-0 and k-1 are joined, but a k-3 after a missing k-2 is ignored.
  std::string joined;
  for (int i = 0;; ++i) {
    auto v = get(key + sep + std::to_string(i));
    if (!v || v->empty()) break;
    joined += *v;
  }
  return joined;
}

}  // namespace

// What the requests of one session id share: uploads fill the queue, the download drains it, and
// the signal tells the reaper that the download has come.
class httpSession {
 public:
  explicit httpSession(int64_t maxPackets) : uploadQueue(std::make_shared<UploadQueue>(maxPackets)) {}
  std::shared_ptr<UploadQueue> uploadQueue;
  std::shared_ptr<notify::Signal> connected = notify::Signal::Make();
  void markConnected() { connected->Close(); }
};

bool equalHost(std::string_view a, std::string_view b) { return HostPart(Lower(a)) == HostPart(Lower(b)); }

netio::Task<void> HTTPError(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.Headers();
  // A length set earlier would describe some other body than this message.
  h.erase("Content-Length");
  h["Content-Type"] = {"text/plain; charset=utf-8"};
  h["X-Content-Type-Options"] = {"nosniff"};
  if (!co_await w.WriteHeader(status)) co_return;
  std::string body = std::string(message) + "\n";
  (void)co_await w.Write(std::as_bytes(std::span(body.data(), body.size())));
}

Result<std::shared_ptr<ServerHandler>> ServerHandler::New(Config cfg, ConnHandler connHandler, HTTPHandler fallback) {
  // The constructor is private, so make_shared cannot call it. The handler must be owned by a
  // shared_ptr all the same, because requests call shared_from_this.
  std::shared_ptr<ServerHandler> h(new ServerHandler());
  auto pad = cfg.GetNormalizedXPaddingBytes();
  if (!pad) return Fail(pad.error());
  auto post = cfg.GetNormalizedScMaxEachPostBytes();
  if (!post) return Fail(post.error());
  auto secs = cfg.GetNormalizedScStreamUpServerSecs();
  if (!secs) return Fail(secs.error());
  auto buffered = cfg.GetNormalizedScMaxBufferedPosts();
  if (!buffered) return Fail(buffered.error());
  // The config is moved only now, after the getters have read it. A bad range has already failed
  // the construction, so requests can use the stored ranges without checking for errors.
  h->config_ = std::move(cfg);
  h->conn_handler_ = std::move(connHandler);
  h->http_handler_ = std::move(fallback);
  h->x_padding_bytes_ = *pad;
  h->sc_max_each_post_bytes_ = *post;
  h->sc_stream_up_server_secs_ = *secs;
  h->sc_max_buffered_posts_ = *buffered;
  return h;
}

size_t ServerHandler::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::shared_ptr<httpSession> ServerHandler::upsertSession(const std::string& id) {
  std::shared_ptr<httpSession> s;
  {
    // Lookup and insert happen under one hold of the lock, so two requests racing with the same
    // new id end up with the same session.
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
    s = std::make_shared<httpSession>(sc_max_buffered_posts_.Max);
    sessions_[id] = s;
  }
  return s;
}

void ServerHandler::Close() {
  // Wakes the waiting reapers, which then let go of their sessions. The queues are closed as well
  // as dropped from the map, since running requests may still hold them.
  closed_->Close();
  std::lock_guard lock(mu_);
  for (auto& [id, s] : sessions_) (void)s->uploadQueue->Close();
  sessions_.clear();
}

void ServerHandler::deleteSession(const std::string& id) {
  std::lock_guard lock(mu_);
  // Both the reaper and the callback of a download's stream come here, and Close may have emptied
  // the map before them, so an unknown id is normal.
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  (void)it->second->uploadQueue->Close();
  sessions_.erase(it);
}

netio::Task<Result<void>> ServerHandler::Preamble(ResponseWriter& w, bool sse) {
  auto& h = w.Headers();
  // Asks proxies on the way neither to buffer nor to store the reply, since either could hold back
  // a live stream.
  h["X-Accel-Buffering"] = {"no"};
  h["Cache-Control"] = {"no-store"};
  if (sse && !config_.NoSSEHeader) h["Content-Type"] = {"text/event-stream"};
  co_return co_await w.WriteHeader(200);
}

netio::Task<void> ServerHandler::ServeHTTP(ResponseWriter& w, Request& req) {
  const std::string prefix = config_.NormalizedPath();
  const bool inPrefix = req.Url.Path.starts_with(prefix);
  // The fallback is chosen by path alone and before the host check. A wrong host under the prefix
  // gets the 404 below, not the fallback.
  if (http_handler_ && !inPrefix) {
    co_await http_handler_(w, req);
    co_return;
  }
  if ((!config_.Host.empty() && !equalHost(req.Host, config_.Host)) || !inPrefix) {
    co_await HTTPError(w, "404 page not found", 404);
    co_return;
  }
  // Set before the checks that follow, so that their error replies carry these headers and the
  // padding too. The 404 above goes out without them.
  config_.WriteResponseHeader(w.Headers(), req.Method, req.Headers);
  XPaddingConfig reply;
  reply.Length = x_padding_bytes_.Rand();
  if (config_.XPaddingObfsMode) {
    reply.Placement = {config_.XPaddingPlacement, config_.XPaddingKey, config_.XPaddingHeader, ""};
    reply.Method = config_.XPaddingMethod;
  } else {
    reply.Placement = {"header", "", "X-Padding", ""};
  }
  ApplyXPaddingToResponse(w.Headers(), reply);
  // A preflight is answered before the request's padding is looked at, and it creates no session.
  if (req.Method == "OPTIONS") {
    (void)co_await w.WriteHeader(200);
    co_return;
  }
  auto padding = ExtractXPaddingFromRequest(config_, req, config_.XPaddingObfsMode);
  if (!IsPaddingValid(config_, padding, x_padding_bytes_.Min, x_padding_bytes_.Max, config_.XPaddingMethod)) {
    co_await HTTPError(w, "invalid xpadding", 400);
    co_return;
  }
  // With path "/x" and otherwise default settings, a POST to /x/s1/0 gives session "s1" and
  // sequence "0". The sequence stays text here and is parsed in ServePacketUp.
  auto [sessionID, seq] = config_.ExtractMetaFromRequest(req, prefix);
  std::shared_ptr<httpSession> session;
  if (!sessionID.empty()) {
    bool fresh = false;
    {
      std::lock_guard lock(mu_);
      fresh = !sessions_.contains(sessionID);
    }
    session = upsertSession(sessionID);
    if (fresh) {
      // Reaper: a session whose download does not come within 30 s is dropped.
      std::weak_ptr<ServerHandler> weak = shared_from_this();
      // The reaper holds the handler weakly, so a pending timeout does not keep it alive, but it
      // shares the closed signal and can wait on that even after the handler is gone.
      boost::asio::co_spawn(
          co_await boost::asio::this_coro::executor,
          [weak, session, id = sessionID, closed = closed_]() -> netio::Task<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto which = co_await (notify::WaitAny({session->connected, closed}) || SleepFor(kSessionConnectTimeout));
            // Index 1 means the time ran out. The signal is tested again because the download may
            // have arrived just as the timer fired.
            if (which.index() == 1 && !session->connected->Closed()) {
              if (auto self = weak.lock()) self->deleteSession(id);
            }
          },
          boost::asio::detached);
    }
  }
  const std::string mode = config_.NormalizedMode();
  const bool isGet = req.Method == "GET";
  auto served = [&mode](std::initializer_list<std::string_view> modes) {
    for (auto m : modes)
      if (m == mode) return true;
    return false;
  };
  // Any method but GET counts as an upload. A session without a number is stream-up, a session
  // with one is packet-up, and neither is stream-one; "auto" accepts all three. A shape the mode
  // does not serve falls through to 404, such as a POST without a session in packet-up mode.
  if (!isGet && session && seq.empty() && served({"auto", "stream-up"})) {
    co_await ServeStreamUp(w, req, session, !HeaderGet(req.Headers, "Referer").empty() || config_.XPaddingObfsMode);
  } else if (!isGet && session && !seq.empty() && served({"auto", "packet-up"})) {
    co_await ServePacketUp(w, req, session, seq);
  } else if (isGet && session && seq.empty() && served({"auto", "packet-up", "stream-up"})) {
    co_await ServeDownload(w, req, session, sessionID);
  } else if (isGet) {
    co_await HTTPError(w, "404 page not found", 404);
  } else if (!session && seq.empty() && served({"auto", "stream-up", "stream-one"})) {
    co_await ServeStreamOne(w, req);
  } else {
    co_await HTTPError(w, "404 page not found", 404);
  }
}

netio::Task<void> ServerHandler::ServeStreamUp(ResponseWriter& w, Request& req, std::shared_ptr<httpSession> s,
                                               bool keepAlive) {
  auto conn = std::make_shared<httpServerConn>(w, req.BodyStream);
  auto ex = co_await boost::asio::this_coro::executor;
  // Pushed before the preamble, while a refusal can still be answered with 409. Once the 200 is
  // out, the status is fixed.
  if (auto r = co_await s->uploadQueue->Push({.Seq = 0, .Payload = {}, .Reader = conn, .ReaderExecutor = ex}); !r) {
    co_await HTTPError(w, r.error().Message(), 409);
    co_return;
  }
  if (!co_await Preamble(w, true)) {
    (void)conn->Close();
    co_return;
  }
  // An upper bound of 0 turns the padding loop off. The loop is what puts bytes into this reply,
  // as the data for the client leaves through the download.
  if (sc_stream_up_server_secs_.Max > 0 && keepAlive) {
    boost::asio::co_spawn(
        ex,
        [conn, pad = x_padding_bytes_, secs = sc_stream_up_server_secs_]() -> netio::Task<void> {
          using namespace boost::asio::experimental::awaitable_operators;
          for (;;) {
            std::string xs(size_t(std::max<int64_t>(pad.Rand(), 0)), 'X');
            if (!co_await conn->Write(std::as_bytes(std::span(xs.data(), xs.size())))) co_return;
            // The pause is drawn anew each round. Index 0 means the stream closed during it; a
            // close at any other moment makes the next write fail, which also ends the loop.
            auto which = co_await (conn->Wait()->Wait() || SleepFor(std::chrono::seconds(secs.Rand())));
            if (which.index() == 0) co_return;
          }
        },
        boost::asio::detached);
  }
  co_await WaitDone(*conn, req);
  (void)conn->Close();
  // The padding coroutine shares conn and may be in the middle of a write, so w must not go away
  // before that write is over.
  co_await conn->Drain();
}

netio::Task<void> ServerHandler::ServePacketUp(ResponseWriter& w, Request& req, std::shared_ptr<httpSession> s,
                                               const std::string& seqText) {
  const int64_t max = sc_max_each_post_bytes_.Max;
  const std::string placement = config_.GetNormalizedUplinkDataPlacement();
  const std::string& key = config_.UplinkDataKey;
  std::string headerPart, cookiePart, bodyPart;
  if (placement == "auto" || placement == "header") {
    auto joined = JoinPieces(
        key, '-', [&](const std::string& name) -> std::optional<std::string> { return HeaderGet(req.Headers, name); });
    // Decoded after joining, so a base64 group may be split between two pieces.
    auto decoded = convert::DecodeBase64(joined, convert::Alphabet::kURL, false);
    if (!decoded) {
      co_await HTTPError(w, "invalid base64 in header's payload", 400);
      co_return;
    }
    headerPart = std::move(*decoded);
  }
  if (placement == "auto" || placement == "cookie") {
    auto cookies = ParseCookies(req.Headers);
    auto joined = JoinPieces(key, '_', [&](const std::string& name) -> std::optional<std::string> {
      for (const auto& c : cookies)
        if (c.Name == name) return c.Value;
      return std::nullopt;
    });
    auto decoded = convert::DecodeBase64(joined, convert::Alphabet::kURL, false);
    if (!decoded) {
      co_await HTTPError(w, "invalid base64 in cookies' payload", 400);
      co_return;
    }
    cookiePart = std::move(*decoded);
  }
  if (placement == "auto" || placement == "body") {
    // A declared length over the limit is refused before reading. A chunked body has length -1,
    // passes here and is caught by the counting below.
    if (req.ContentLength > max) {
      co_await HTTPError(w, "body too large", 413);
      co_return;
    }
    if (req.BodyStream) {
      std::array<std::byte, 16 * 1024> chunk;
      while (int64_t(bodyPart.size()) <= max) {
        // Reads at most one byte past the limit. With a limit of 100 the first read asks for 101
        // bytes; getting them all ends the loop and proves the body too large, without reading the
        // rest.
        size_t want = std::min(chunk.size(), size_t(max + 1 - int64_t(bodyPart.size())));
        auto n = co_await req.BodyStream->Read(std::span(chunk).first(want));
        if (!n) {
          if (n.error().Is(ErrorKind::kEof)) break;
          co_await HTTPError(w, "failed to read body", 400);
          co_return;
        }
        bodyPart.append(reinterpret_cast<const char*>(chunk.data()), *n);
      }
    }
  }
  std::string payload;
  if (placement == "header") {
    payload = std::move(headerPart);
  } else if (placement == "cookie") {
    payload = std::move(cookiePart);
  } else if (placement == "body") {
    payload = std::move(bodyPart);
  } else if (placement == "auto") {
    payload = headerPart + cookiePart + bodyPart;
  }
  // The limit holds for the decoded total, so under "auto" three parts that each fit can still be
  // refused together.
  if (int64_t(payload.size()) > max) {
    co_await HTTPError(w, "body too large", 413);
    co_return;
  }
  uint64_t seq = 0;
  // For an unsigned target from_chars accepts no sign, and the end check refuses trailing text, so
  // "-1", "abc" and "1a" all get 400.
  auto [end, ec] = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
  if (ec != std::errc() || end != seqText.data() + seqText.size()) {
    co_await HTTPError(w, "invalid xhttp seq", 400);
    co_return;
  }
  // Noted now because the payload is moved into the queue next.
  const bool empty = payload.empty();
  if (auto r = co_await s->uploadQueue->Push(
          {.Seq = seq, .Payload = std::move(payload), .Reader = {}, .ReaderExecutor = {}});
      !r) {
    co_await HTTPError(w, r.error().Message(), 500);
    co_return;
  }
  if (empty) w.Headers()["Cache-Control"] = {"no-store"};
  (void)co_await w.WriteHeader(200);
}

netio::Task<void> ServerHandler::ServeDownload(ResponseWriter& w, Request& req, std::shared_ptr<httpSession> s,
                                               const std::string& id) {
  // Done before anything here suspends, so the reaper cannot drop the session while the preamble
  // is being sent.
  s->markConnected();
  if (!co_await Preamble(w, true)) co_return;
  auto conn = std::make_shared<httpServerConn>(w, req.BodyStream);
  std::weak_ptr<ServerHandler> weak = shared_from_this();
  auto addr = std::make_shared<httputils::NetAddr>();
  httputils::SetAddrFromRequest(*addr, {req.RemoteAddr, req.LocalAddr});
  auto stream = deadline::NewConn(std::make_shared<Conn>(
      conn, s->uploadQueue,
      [weak, id] {
        if (auto self = weak.lock()) self->deleteSession(id);
      },
      addr));
  // The connection handler runs detached while this coroutine stays behind to keep w alive and to
  // notice the client leaving.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, conn_handler_(stream), boost::asio::detached);
  co_await WaitDone(*conn, req);
  (void)stream->Close();
  co_await conn->Drain();
}

netio::Task<void> ServerHandler::ServeStreamOne(ResponseWriter& w, Request& req) {
  if (!co_await Preamble(w, false)) co_return;
  auto conn = std::make_shared<httpServerConn>(w, req.BodyStream);
  auto addr = std::make_shared<httputils::NetAddr>();
  httputils::SetAddrFromRequest(*addr, {req.RemoteAddr, req.LocalAddr});
  // The same object is source and sink, as one request carries both directions. There is no
  // session, hence no callback to remove one.
  auto stream = deadline::NewConn(std::make_shared<Conn>(conn, conn, nullptr, addr));
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, conn_handler_(stream), boost::asio::detached);
  co_await WaitDone(*conn, req);
  (void)stream->Close();
  co_await conn->Drain();
}

}  // namespace zelk::xhttp
