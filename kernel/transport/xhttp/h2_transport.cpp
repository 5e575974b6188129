// HTTP/2 with prior knowledge: one session at a time over dial then wrap, each request one
// stream whose request body is the stream's writes and whose reply body its reads.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/mux/h2_session.h"
#include "kernel/transport/xhttp/transport.h"

namespace zelk::xhttp {
namespace {

// One limit for dial and wrap together, since Open passes both the same context.
constexpr auto kH2DialTimeout = std::chrono::seconds(10);

// The pseudo-header fields come first, as HTTP/2 requires, and the other names are lowered, so
// "X-Probe" is sent as "x-probe". Host is dropped because :authority carries it, and the
// connection-level headers have no place in HTTP/2. Content-length is rebuilt from a fixed Body; a
// streamed one has none and ends with the stream. A header with two values becomes two fields.
mux::Headers ToH2Fields(const Request& req) {
  mux::Headers f = {{":method", req.Method},
                    {":scheme", req.Url.Scheme.empty() ? "https" : req.Url.Scheme},
                    {":authority", req.Host.empty() ? req.Url.Host : req.Host},
                    {":path", req.Url.RequestURI()}};
  for (const auto& [name, values] : req.Headers) {
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "host" || lower == "connection" || lower == "transfer-encoding" || lower == "content-length") continue;
    for (const auto& v : values) f.emplace_back(lower, v);
  }
  if (req.Body) f.emplace_back("content-length", std::to_string(req.Body->size()));
  return f;
}

// Copies the request body into the stream and ends the stream's write side.
netio::Task<void> PumpBody(mux::H2StreamPtr stream, std::optional<std::string> body, netio::ConnPtr source) {
  // An empty body needs no write; ending the write side below is enough to mark it complete.
  if (body && !body->empty()) {
    if (!co_await stream->Write(std::as_bytes(std::span(body->data(), body->size())))) co_return;
  }
  if (source) {
    for (;;) {
      // WriteBuffer takes the buffer over, so every round needs a new one.
      buf::Buffer b = buf::Buffer::New(16 * 1024);
      auto r = co_await source->ReadBuffer(b);
      if (!r) break;
      if (!co_await stream->WriteBuffer(std::move(b))) {
        (void)source->Close();
        co_return;
      }
    }
    (void)source->Close();
  }
  (void)stream->CloseWrite();
}

// Two locks share the work. dialing_ is held across the whole dial, so that concurrent requests
// lead to one session; mu_ guards session_ and closed_ for short sections and is not held across a
// co_await. Code that needs both takes dialing_ first.
class H2Transport final : public RoundTripper,
                          public httputils::Http2ConnectionsCloser,
                          public httputils::TransportCloser,
                          public std::enable_shared_from_this<H2Transport> {
 public:
  H2Transport(DialRawFunc dial, WrapTLSFunc wrap, std::chrono::milliseconds ping)
      : dial_(std::move(dial)), wrap_(std::move(wrap)), ping_(ping) {
    // Dials hang off this context rather than a request's: the session is shared, so one cancelled
    // request must not abort it for the others, while Close can.
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  ~H2Transport() override { (void)Close(); }

  netio::Task<Result<Response>> RoundTrip(httputils::RequestContext rc, Request req) override {
    auto session = co_await Session();
    if (!session) {
      if (req.BodyStream) (void)req.BodyStream->Close();
      co_return Fail(session.error());
    }
    // From here on the request owns only its stream; the session stays with the transport for
    // others to use.
    auto stream = (*session)->Request(ToH2Fields(req));
    if (!stream) {
      if (req.BodyStream) (void)req.BodyStream->Close();
      co_return Fail(stream.error());
    }
    auto s = *stream;
    const auto& raw = (*session)->Underlying();
    httputils::RunGotConn(rc, {raw->LocalAddr(), raw->RemoteAddr(), false});
    auto ex = co_await boost::asio::this_coro::executor;
    // Uploading beside the wait for the head lets a reply begin while the body is still being
    // sent. The body moves out of req here, so later failures have just the stream to close.
    boost::asio::co_spawn(ex, PumpBody(s, std::move(req.Body), std::move(req.BodyStream)), boost::asio::detached);
    // Cancellation closes this one stream, not the session, and the guard is disarmed once the
    // head is in.
    const AfterFuncGuard stop(rc.ctx.AfterFunc([s] { (void)s->Close(); }));
    auto head = co_await s->Head();
    stop();
    if (!head) {
      (void)s->Close();
      // A cancelled context closes the stream and so fails Head; its own error is reported in
      // place of that consequence.
      if (auto err = rc.ctx.Err()) co_return Fail(*err);
      co_return Fail(head.error());
    }
    Response resp;
    if (const auto* status = mux::FindHeader(*head, ":status")) {
      std::from_chars(status->data(), status->data() + status->size(), resp.Status);
    }
    // HTTP/2 sends no reason phrase, so the text is made from the code, as in "200 OK".
    resp.StatusLine = StatusLine(resp.Status);
    for (const auto& [name, value] : *head) {
      // Names with a leading colon are protocol fields and stay out of Headers. The others arrive
      // in lower case and are re-keyed; a repeated name collects its values in order.
      if (!name.empty() && name.front() != ':') resp.Headers[ws::CanonicalHeaderKey(name)].push_back(value);
    }
    resp.Body = s;
    co_return resp;
  }

  // The session is taken out under the lock and closed after it is released, so its Close does not
  // run with mu_ held. The transport stays usable: the next request finds no session and dials.
  void CloseHttp2Connections() override {
    std::shared_ptr<mux::H2Session> s;
    {
      std::lock_guard lock(mu_);
      s = std::exchange(session_, nullptr);
    }
    if (s) s->Close();
  }

  // Only the first call does the work. closed_ is set before the session is taken, so a dial that
  // finishes in between sees the flag in Session and closes its own result.
  Result<void> Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    cancel_();
    CloseHttp2Connections();
    return {};
  }

 private:
  // A draining session counts as none, which makes the next request dial a replacement.
  std::shared_ptr<mux::H2Session> Current() {
    std::lock_guard lock(mu_);
    if (session_ && !session_->Draining()) return session_;
    return nullptr;
  }

  // The current session, or a new one dialled on a strand of its own (the session's loops
  // and its socket live there).
  netio::Task<Result<std::shared_ptr<mux::H2Session>>> Session() {
    // The usual path: a live session is returned without touching the dial lock.
    if (auto s = Current()) co_return s;
    if (!co_await dialing_.Lock()) co_return Fail(ErrCanceled());
    notify::AsyncMutex::Guard guard(&dialing_);
    // Looked up again because another request may have finished dialling during the wait. Of three
    // requests starting together, the first dials and the other two return here.
    if (auto s = Current()) co_return s;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrNetClosing());
    }
    auto strand = NewStrandOf(co_await boost::asio::this_coro::executor);
    // Open runs on another strand and reads this object's members, so it gets a reference that
    // keeps the transport alive.
    auto self = shared_from_this();
    auto result = co_await boost::asio::co_spawn(strand, Open(self, strand), boost::asio::use_awaitable);
    if (!result) co_return result;
    std::lock_guard lock(mu_);
    // Close may have run during the dial. Checking and storing under one lock keeps a new session
    // from landing in a closed transport, where nothing would close it.
    if (closed_) {
      (*result)->Close();
      co_return Fail(ErrNetClosing());
    }
    session_ = *result;
    co_return result;
  }

  static netio::Task<Result<std::shared_ptr<mux::H2Session>>> Open(std::shared_ptr<H2Transport> self,
                                                                   boost::asio::any_io_executor strand) {
    auto [ctx, cancel] = WithTimeout(self->ctx_, kH2DialTimeout);
    auto raw = co_await self->dial_(ctx);
    if (!raw) co_return Fail(raw.error());
    auto conn = co_await self->wrap_(ctx, *raw, true);
    if (!conn) {
      (void)(*raw)->Close();
      co_return Fail(conn.error());
    }
    mux::H2Options options;
    options.auto_respond = false;
    options.require_ok = false;
    options.label = "xhttp";
    options.ping_interval = self->ping_;
    auto session = mux::StartHttp2(*conn, mux::Role::kClient, std::move(options), strand);
    // Ownership moves along the steps: a failed wrap closes the raw connection, a failed session
    // start the wrapped one.
    if (!session) (void)(*conn)->Close();
    co_return session;
  }

  const DialRawFunc dial_;
  const WrapTLSFunc wrap_;
  const std::chrono::milliseconds ping_;
  Context ctx_;
  CancelFunc cancel_;
  notify::AsyncMutex dialing_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<mux::H2Session> session_;
};

}  // namespace

RoundTripperPtr NewH2Transport(DialRawFunc dial, WrapTLSFunc wrap, std::chrono::milliseconds pingInterval) {
  return std::make_shared<H2Transport>(std::move(dial), std::move(wrap), pingInterval);
}

}  // namespace zelk::xhttp
