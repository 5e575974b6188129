// HTTP/3 over the kernel's QUIC stack: one connection at a time through the caller's QUIC
// dial (quic/http3/shared_client.h); each request one request stream whose request body is
// the stream's DATA and whose reply body its reads. The connection, its HTTP/3 client and
// its streams live on a strand of their own; everything reaches them through it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/http3/client.h"
#include "kernel/transport/quic/http3/shared_client.h"
#include "kernel/transport/xhttp/transport.h"

namespace zelk::xhttp {
namespace {

namespace asio = boost::asio;
namespace h3 = quic::http3;

// Given to the shared client as its limit for a dial.
constexpr auto kH3DialTimeout = std::chrono::seconds(10);

// Only the ordinary fields: method, scheme, authority and path travel separately in h3::Request.
// Names are lowered because HTTP/3 requires it, and the host and connection-level headers are
// dropped. Content-length comes from a fixed Body alone; a streamed body is ended by the stream.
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

// The reply body: reads hop to the connection's strand; closing it abandons the request.
class H3Body final : public netio::Conn {
 public:
  H3Body(asio::any_io_executor strand, std::shared_ptr<h3::RequestStream> rs, netio::Addr local, netio::Addr remote)
      : strand_(std::move(strand)), rs_(std::move(rs)), local_(std::move(local)), remote_(std::move(remote)) {}
  // Close posts a cancel that holds a reference of its own, then the member's reference moves into
  // a second handler. The destroying thread therefore never drops the last reference itself.
  ~H3Body() override {
    (void)Close();
    asio::post(strand_, [rs = std::move(rs_)] {});  // the stream belongs to the strand
  }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (closed_) co_return Fail(ErrNetClosing());
    // The read runs on the strand and the caller resumes on its own executor with the result. The
    // memory behind p must stay valid until then.
    co_return co_await asio::co_spawn(strand_, rs_->Read(p), asio::use_awaitable);
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte>) override {
    co_return Fail(Error("xhttp: the HTTP/3 reply body is read-only", ErrorKind::kUnsupported));
  }
  Result<void> Close() override {
    // The exchange lets one call through, so an explicit Close followed by the destructor posts a
    // single cancel. The flag is atomic because callers are not on the strand.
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
  // Copies taken at the start, so the addresses can be answered without a hop to the strand.
  const netio::Addr local_, remote_;
  std::atomic<bool> closed_{false};
};

// On the strand: the request body into the stream, then its end.
netio::Task<void> PumpBody(std::shared_ptr<h3::RequestStream> rs, std::optional<std::string> body,
                           netio::ConnPtr source) {
  if (body && !body->empty()) {
    // A failed write gives up the whole upload: the source is closed too, and CloseWrite is
    // skipped so that a cut body is not marked complete.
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

// The shared client holds the connection and decides when to dial, so this class needs no lock of
// its own. RoundTrip opens a stream there and Exchange carries the request over it, working only
// with what the open returned.
class H3Transport final : public RoundTripper,
                          public httputils::TransportCloser,
                          public std::enable_shared_from_this<H3Transport> {
 public:
  explicit H3Transport(DialQUICFunc dial)
      : client_(dial ? h3::DialConnFunc(std::move(dial)) : NoDial(), kH3DialTimeout) {}
  ~H3Transport() override { (void)Close(); }

  netio::Task<Result<Response>> RoundTrip(httputils::RequestContext rc, Request req) override {
    // The head is built from copies, because req goes on to Exchange with its body.
    auto head = h3::Request{.method = req.Method,
                            .scheme = req.Url.Scheme.empty() ? "https" : req.Url.Scheme,
                            .authority = req.Host.empty() ? req.Url.Host : req.Host,
                            .path = req.Url.RequestURI(),
                            .headers = ToH3Fields(req)};
    auto opened = co_await client_.Open(std::move(head));
    // No pump has started yet, so the body stream is still owned here and must be closed.
    if (!opened) {
      if (req.BodyStream) (void)req.BodyStream->Close();
      co_return Fail(opened.error());
    }
    co_return co_await Exchange(std::move(rc), std::move(req), std::move(*opened));
  }

  Result<void> Close() override {
    client_.Close();
    return {};
  }

 private:
  static h3::DialConnFunc NoDial() {
    return [](Context) -> netio::Task<Result<std::shared_ptr<quic::Connection>>> {
      co_return Fail(Error("xhttp: HTTP/3 needs a QUIC dial"));
    };
  }

  static netio::Task<Result<Response>> Exchange(httputils::RequestContext rc, Request req, h3::OpenedRequest opened) {
    // Every reference to the stream ends on the strand: moved out here, released there.
    auto rs = std::move(opened.stream);
    auto strand = opened.strand;
    httputils::RunGotConn(rc, {opened.local, opened.remote, false});
    // The upload starts before the reply is awaited, so the server can answer in the middle of it.
    // Both coroutines run on the strand and take turns there, so they do not touch the stream at
    // the same moment.
    asio::co_spawn(strand, PumpBody(rs, std::move(req.Body), std::move(req.BodyStream)), asio::detached);
    // The context may be cancelled on any thread, hence the hop to the strand. The weak pointer
    // keeps the callback from prolonging the stream's life or releasing it elsewhere; if the
    // stream is already gone, there is nothing to cancel.
    auto stop = rc.ctx.AfterFunc([strand, weak = std::weak_ptr<h3::RequestStream>(rs)] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) s->Cancel(h3::error::kRequestCancelled);
      });
    });
    auto reply = co_await asio::co_spawn(strand, rs->ReadResponse(), asio::use_awaitable);
    // From here the reply body decides the stream's fate: a later cancellation of the context no
    // longer reaches it, but closing the body does.
    stop();
    if (!reply) {
      // The reference moves into the handler, so both the cancel and this release happen on the
      // strand.
      asio::post(strand, [rs = std::move(rs)] { rs->Cancel(h3::error::kRequestCancelled); });
      // A cancellation makes ReadResponse fail as well, so the context's error is preferred as the
      // cause.
      if (auto err = rc.ctx.Err()) co_return Fail(*err);
      co_return Fail(reply.error());
    }
    Response resp;
    resp.Status = reply->status;
    resp.StatusLine = StatusLine(resp.Status);
    for (const auto& f : reply->headers) resp.Headers[ws::CanonicalHeaderKey(f.name)].push_back(f.value);
    // This function's own reference moves into the body, whose destructor takes over the duty of
    // releasing it on the strand.
    resp.Body = std::make_shared<H3Body>(strand, std::move(rs), std::move(opened.local), std::move(opened.remote));
    co_return resp;
  }

  h3::SharedClient client_;
};

}  // namespace

RoundTripperPtr NewH3Transport(DialQUICFunc dial) { return std::make_shared<H3Transport>(std::move(dial)); }

}  // namespace zelk::xhttp
