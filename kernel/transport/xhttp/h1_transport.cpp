// HTTP/1.1: every request on a connection of its own (dial then wrap), a streamed body in
// chunked coding; the reply body ends the connection when it is closed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/transport/ws/http_head.h"
#include "kernel/transport/xhttp/h1_codec.h"
#include "kernel/transport/xhttp/transport.h"

namespace zelk::xhttp {
namespace {

// The three headers that frame the message are removed from a copy and rebuilt from the request
// itself, so a caller's own Content-Length cannot disagree with the bytes sent. A Body of "abc"
// gives Content-Length: 3, a BodyStream gives chunked coding, and a request with neither gets no
// framing header. Host is written straight after the request line, from req.Host or else from the
// URL.
std::string RequestHead(const Request& req) {
  Header h = req.Headers;
  h.erase("Host");
  h.erase("Transfer-Encoding");
  h.erase("Content-Length");
  if (req.Body) {
    h["Content-Length"] = {std::to_string(req.Body->size())};
  } else if (req.BodyStream) {
    h["Transfer-Encoding"] = {"chunked"};
  }
  std::string host = req.Host.empty() ? req.Url.Host : req.Host;
  std::string target = req.Url.RequestURI();
  // A method or target that would break the request line is refused by the caller's check.
  return req.Method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + h1::HeaderLines(h);
}

// RequestHead pastes the method, target and host in unchecked, so this has to pass first. A space
// or line break in the method or target would shift the parts of the request line; the host sits
// on a line of its own and is refused only for line breaks.
bool BadRequestLine(const Request& req) {
  auto bad = [](std::string_view s) { return s.find_first_of(" \r\n") != std::string_view::npos; };
  return req.Method.empty() || bad(req.Method) || bad(req.Url.RequestURI()) ||
         (req.Host.empty() ? req.Url.Host : req.Host).find_first_of("\r\n") != std::string::npos;
}

// Runs detached while RoundTrip waits for the reply, and holds both pointers by value so that
// neither end goes away under it. A failed chunk write closes the source and returns without the
// last chunk.
netio::Task<void> PumpChunks(netio::ConnPtr conn, netio::ConnPtr source) {
  std::array<std::byte, 16 * 1024> chunk;
  for (;;) {
    auto n = co_await source->Read(chunk);
    if (!n) break;
    if (!co_await h1::WriteChunk(*conn, std::span(chunk).first(*n))) {
      (void)source->Close();
      co_return;
    }
  }
  (void)source->Close();
  (void)co_await h1::WriteLastChunk(*conn);
}

class H1Transport final : public RoundTripper {
 public:
  H1Transport(DialRawFunc dial, WrapTLSFunc wrap) : dial_(std::move(dial)), wrap_(std::move(wrap)) {}

  netio::Task<Result<Response>> RoundTrip(httputils::RequestContext rc, Request req) override {
    // For the steps before the upload starts, while req still owns BodyStream. Once PumpChunks has
    // taken the stream, failures use plain Fail instead.
    auto fail = [&req](Error e) -> Result<Response> {
      if (req.BodyStream) (void)req.BodyStream->Close();
      return Fail(std::move(e));
    };
    if (BadRequestLine(req)) co_return fail(Error("net/http: invalid request line"));
    auto raw = co_await dial_(rc.ctx);
    if (!raw) co_return fail(raw.error());
    auto conn = co_await wrap_(rc.ctx, *raw, false);
    // A failed wrap yields no connection to close, so the raw one is closed here.
    if (!conn) {
      (void)(*raw)->Close();
      co_return fail(conn.error());
    }
    auto c = *conn;
    httputils::RunGotConn(rc, {c->LocalAddr(), c->RemoteAddr(), false});
    // Cancelling the context closes the connection, which is what breaks a pending write or head
    // read. The callback is disarmed once the head read returns, so a later cancellation does not
    // cut off the reply body.
    const AfterFuncGuard stop(rc.ctx.AfterFunc([c] { (void)c->Close(); }));
    std::string head = RequestHead(req);
    // A fixed body joins the head and both leave in a single write.
    if (req.Body) head += *req.Body;
    if (auto w = co_await c->Write(h1::Bytes(head)); !w) {
      stop();
      (void)c->Close();
      co_return fail(w.error());
    }
    // The upload gets its own coroutine because the server may answer before the body is complete;
    // awaiting it here would hold the reply back.
    if (req.BodyStream) {
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, PumpChunks(c, std::move(req.BodyStream)),
                            boost::asio::detached);
    }
    // Reading the head may also pull in the first body bytes. The body reader is given this same
    // buffered connection, so they are not lost.
    auto buffered = net::NewBufferedConn(c);
    auto reply = co_await ws::ReadResponseHead(*buffered);
    stop();
    if (!reply) {
      (void)c->Close();
      // After a cancellation the read error only reflects the closed connection; the context's
      // error is the real reason and goes first.
      if (auto err = rc.ctx.Err()) co_return Fail(*err);
      co_return Fail(reply.error());
    }
    auto framing = h1::FramingOf(reply->header, false);
    if (!framing) {
      (void)c->Close();
      co_return Fail(framing.error());
    }
    Response resp;
    resp.Status = reply->status;
    resp.StatusLine = reply->status_text;
    resp.Headers = std::move(reply->header);
    resp.Body = h1::NewBodyReader(buffered, *framing, false);
    co_return resp;
  }

 private:
  const DialRawFunc dial_;
  const WrapTLSFunc wrap_;
};

}  // namespace

RoundTripperPtr NewH1Transport(DialRawFunc dial, WrapTLSFunc wrap) {
  return std::make_shared<H1Transport>(std::move(dial), std::move(wrap));
}

}  // namespace zelk::xhttp
