// HTTP/3 over the kernel's QUIC stack: one connection at a time through the caller's QUIC
// dial, dialled again when it ended; each request one request stream whose request body is
// the stream's DATA and whose reply body its reads. The connection, its HTTP/3 client and
// its streams live on a strand of their own; everything reaches them through it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/http3/client.h"
#include "kernel/transport/xhttp/transport.h"

namespace zelk::xhttp {
namespace {

namespace asio = boost::asio;
namespace h3 = quic::http3;

constexpr auto kH3DialTimeout = std::chrono::seconds(10);

std::vector<quic::qpack::Field> ToH3Fields(const Request& req) {
  std::vector<quic::qpack::Field> f;
  for (const auto& [name, values] : req.Headers) {
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "host" || lower == "connection" || lower == "transfer-encoding" || lower == "content-length") continue;
    for (const auto& v : values) f.push_back({lower, v});
  }
  if (req.Body) f.push_back({"content-length", std::to_string(req.Body->size())});
  return f;
}

struct Live {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<h3::Client> client;
  asio::any_io_executor strand;
};

// Ends the connection on its strand, where its last references then go too.
void CloseLiveOn(Live l) {
  auto strand = l.strand;
  asio::post(strand, [l = std::move(l)] { (void)l.conn->CloseWithError(h3::error::kNoError, ""); });
}

// The reply body: reads hop to the connection's strand; closing it abandons the request.
class H3Body final : public netio::Conn {
 public:
  H3Body(asio::any_io_executor strand, std::shared_ptr<h3::RequestStream> rs, netio::Addr local, netio::Addr remote)
      : strand_(std::move(strand)), rs_(std::move(rs)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~H3Body() override {
    (void)Close();
    asio::post(strand_, [rs = std::move(rs_)] {});  // the stream belongs to the strand
  }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (closed_) co_return Fail(ErrNetClosing());
    co_return co_await asio::co_spawn(strand_, rs_->Read(p), asio::use_awaitable);
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte>) override {
    co_return Fail(Error("xhttp: the HTTP/3 reply body is read-only", ErrorKind::kUnsupported));
  }
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    asio::post(strand_, [rs = rs_] { rs->Cancel(h3::error::kRequestCancelled); });
    return {};
  }
  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(TimePoint) override {
    return Fail(Error("xhttp: deadlines are not supported on HTTP/3 bodies", ErrorKind::kUnsupported));
  }
  Result<void> SetWriteDeadline(TimePoint t) override { return SetReadDeadline(t); }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<h3::RequestStream> rs_;
  const netio::Addr local_, remote_;
  std::atomic<bool> closed_{false};
};

// On the strand: the request body into the stream, then its end.
netio::Task<void> PumpBody(std::shared_ptr<h3::RequestStream> rs, std::optional<std::string> body,
                           netio::ConnPtr source) {
  if (body && !body->empty()) {
    if (!co_await rs->Write(std::as_bytes(std::span(body->data(), body->size())))) {
      if (source) (void)source->Close();
      co_return;
    }
  }
  if (source) {
    std::vector<std::byte> chunk(16 * 1024);
    for (;;) {
      auto n = co_await source->Read(chunk);
      if (!n) break;
      if (!co_await rs->Write(std::span(chunk.data(), *n))) {
        (void)source->Close();
        co_return;
      }
    }
    (void)source->Close();
  }
  (void)rs->CloseWrite();
}

struct Opened {
  Result<std::shared_ptr<h3::RequestStream>> stream = Fail(ErrCanceled());
  bool noConnection = false;  // the connection had ended before the request: dial anew
  netio::Addr local, remote;
};

netio::Task<Opened> OpenOn(Live l, h3::Request head) {
  if (l.conn->CloseReason() || l.client->Failure()) {
    co_return Opened{.stream = Fail(ErrNetClosing()), .noConnection = true};
  }
  Opened out{.local = l.conn->LocalAddr(), .remote = l.conn->RemoteAddr()};
  out.stream = co_await l.client->OpenRequest(std::move(head));
  co_return out;
}

class H3Transport final : public RoundTripper,
                          public httputils::TransportCloser,
                          public std::enable_shared_from_this<H3Transport> {
 public:
  explicit H3Transport(DialQUICFunc dial) : dial_(std::move(dial)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  ~H3Transport() override { (void)Close(); }

  netio::Task<Result<Response>> RoundTrip(httputils::RequestContext rc, Request req) override {
    auto head = h3::Request{.method = req.Method,
                            .scheme = req.Url.Scheme.empty() ? "https" : req.Url.Scheme,
                            .authority = req.Host.empty() ? req.Url.Host : req.Host,
                            .path = req.Url.RequestURI(),
                            .headers = ToH3Fields(req)};
    std::shared_ptr<quic::Connection> ended;
    for (int attempt = 0;; ++attempt) {
      auto l = co_await Connection(ended);
      if (!l) {
        if (req.BodyStream) (void)req.BodyStream->Close();
        co_return Fail(l.error());
      }
      auto opened = co_await asio::co_spawn(l->strand, OpenOn(*l, head), asio::use_awaitable);
      if (opened.noConnection && attempt == 0) {
        ended = l->conn;
        continue;
      }
      if (!opened.stream) {
        if (req.BodyStream) (void)req.BodyStream->Close();
        co_return Fail(opened.stream.error());
      }
      co_return co_await Exchange(std::move(rc), std::move(req), l->strand, std::move(opened));
    }
  }

  Result<void> Close() override {
    std::optional<Live> live;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      live = std::exchange(live_, std::nullopt);
    }
    cancel_();
    if (live) CloseLiveOn(std::move(*live));
    return {};
  }

 private:
  static netio::Task<Result<Response>> Exchange(httputils::RequestContext rc, Request req,
                                                asio::any_io_executor strand, Opened opened) {
    // Every reference to the stream ends on the strand: moved out here, released there.
    auto rs = std::move(*opened.stream);
    httputils::RunGotConn(rc, {opened.local, opened.remote, false});
    asio::co_spawn(strand, PumpBody(rs, std::move(req.Body), std::move(req.BodyStream)), asio::detached);
    auto stop = rc.ctx.AfterFunc([strand, weak = std::weak_ptr<h3::RequestStream>(rs)] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) s->Cancel(h3::error::kRequestCancelled);
      });
    });
    auto reply = co_await asio::co_spawn(strand, rs->ReadResponse(), asio::use_awaitable);
    stop();
    if (!reply) {
      asio::post(strand, [rs = std::move(rs)] { rs->Cancel(h3::error::kRequestCancelled); });
      if (auto err = rc.ctx.Err()) co_return Fail(*err);
      co_return Fail(reply.error());
    }
    Response resp;
    resp.Status = reply->status;
    resp.StatusLine = StatusLine(resp.Status);
    for (const auto& f : reply->headers) resp.Headers[ws::CanonicalHeaderKey(f.name)].push_back(f.value);
    resp.Body = std::make_shared<H3Body>(strand, std::move(rs), std::move(opened.local), std::move(opened.remote));
    co_return resp;
  }

  std::optional<Live> Current(const std::shared_ptr<quic::Connection>& ended) {
    std::lock_guard lock(mu_);
    if (live_ && live_->conn != ended) return live_;
    return std::nullopt;
  }

  // The open connection, or a new one when there is none or it is `ended`.
  netio::Task<Result<Live>> Connection(std::shared_ptr<quic::Connection> ended) {
    if (auto l = Current(ended)) co_return *l;
    if (!co_await dialing_.Lock()) co_return Fail(ErrCanceled());
    notify::AsyncMutex::Guard guard(&dialing_);
    if (auto l = Current(ended)) co_return *l;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrNetClosing());
    }
    if (!dial_) co_return Fail(Error("xhttp: HTTP/3 needs a QUIC dial"));
    auto strand = NewStrandOf(co_await asio::this_coro::executor);
    auto made = co_await asio::co_spawn(strand, Open(dial_, ctx_), asio::use_awaitable);
    if (!made) co_return Fail(made.error());
    Live fresh{.conn = made->first, .client = made->second, .strand = strand};
    std::lock_guard lock(mu_);
    if (closed_) {
      CloseLiveOn(std::move(fresh));
      co_return Fail(ErrNetClosing());
    }
    if (live_) CloseLiveOn(std::move(*live_));
    live_ = fresh;
    co_return fresh;
  }

  using Pair = std::pair<std::shared_ptr<quic::Connection>, std::shared_ptr<h3::Client>>;
  static netio::Task<Result<Pair>> Open(DialQUICFunc dial, Context parent) {
    auto [ctx, cancel] = WithTimeout(parent, kH3DialTimeout);
    auto conn = co_await dial(ctx);
    cancel();
    if (!conn) co_return Fail(conn.error());
    auto client = co_await h3::Client::New(*conn);
    if (!client) {
      (void)(*conn)->CloseWithError(h3::error::kInternalError, "");
      co_return Fail(client.error());
    }
    co_return Pair{*conn, *client};
  }

  const DialQUICFunc dial_;
  Context ctx_;
  CancelFunc cancel_;
  notify::AsyncMutex dialing_;
  std::mutex mu_;
  bool closed_ = false;
  std::optional<Live> live_;  // under mu_
};

}  // namespace

RoundTripperPtr NewH3Transport(DialQUICFunc dial) { return std::make_shared<H3Transport>(std::move(dial)); }

}  // namespace zelk::xhttp
