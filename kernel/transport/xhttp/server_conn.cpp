/*
 * Looks at the first bytes of a connection to choose the protocol, then turns what arrives into
 * the same Request and ResponseWriter pair for either version, so one handler serves both. HTTP/2
 * requests come through an adapter, one call per stream. HTTP/1.1 requests are handled one after
 * another in a loop that goes on while the end of each body is known. Where a client's departure
 * can be watched, a detached coroutine fires the request's Gone signal, which streaming handlers
 * wait on.
 */
#include "kernel/transport/xhttp/server_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>

#include "kernel/common/net/buffered.h"
#include "kernel/transport/http/h2_server.h"
#include "kernel/transport/ws/http_head.h"
#include "kernel/transport/xhttp/h1_codec.h"

namespace zelk::xhttp {
namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string AddrText(const netio::Addr& a) { return a.String(); }

// Sends each reply chunked, since its length is unknown when the headers go out. Finish must come
// last: without the closing chunk the client cannot tell that the reply is complete.
class H1Writer final : public ResponseWriter {
 public:
  explicit H1Writer(netio::ConnPtr conn) : conn_(std::move(conn)) {}
  Header& Headers() override { return h_; }
  bool HeaderWritten() const override { return written_; }
  netio::Task<Result<void>> WriteHeader(int status) override {
    if (written_) co_return Result<void>{};
    // Set before the write suspends, so a second call cannot send another head. The first status
    // wins and later ones are ignored.
    written_ = true;
    h_.erase("Content-Length");
    h_["Transfer-Encoding"] = {"chunked"};
    std::string head = "HTTP/1.1 " + StatusLine(status) + "\r\n" + h1::HeaderLines(h_);
    auto r = co_await conn_->Write(h1::Bytes(head));
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }
  netio::Task<Result<void>> Write(std::span<const std::byte> p) override {
    if (!written_) {
      if (auto r = co_await WriteHeader(200); !r) co_return r;
    }
    co_return co_await h1::WriteChunk(*conn_, p);
  }
  netio::Task<Result<void>> Finish() {
    if (!written_) {
      if (auto r = co_await WriteHeader(200); !r) co_return r;
    }
    co_return co_await h1::WriteLastChunk(*conn_);
  }

 private:
  netio::ConnPtr conn_;
  Header h_;
  bool written_ = false;
};

class H2Writer final : public ResponseWriter {
 public:
  explicit H2Writer(mux::H2StreamPtr s) : s_(std::move(s)) {}
  Header& Headers() override { return h_; }
  bool HeaderWritten() const override { return written_; }
  netio::Task<Result<void>> WriteHeader(int status) override {
    if (written_) co_return Result<void>{};
    written_ = true;
    mux::Headers fields;
    for (const auto& [name, values] : h_) {
      std::string lower = name;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      // These fields are dropped because HTTP/2 frames the body itself and forbids
      // connection-level fields such as these last two. Names are lowered first, as HTTP/2
      // requires.
      if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") continue;
      for (const auto& v : values) fields.emplace_back(lower, v);
    }
    co_return s_->Respond(status, fields);
  }
  netio::Task<Result<void>> Write(std::span<const std::byte> p) override {
    if (!written_) {
      if (auto r = co_await WriteHeader(200); !r) co_return r;
    }
    // An empty write still sends the headers when they are not out yet, but puts nothing on the
    // stream.
    if (p.empty()) co_return Result<void>{};
    auto r = co_await s_->Write(p);
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }

 private:
  mux::H2StreamPtr s_;
  Header h_;
  bool written_ = false;
};

class H2Adapter final : public transport::http::H2Handler {
 public:
  H2Adapter(HTTPHandler h, std::string remote, netio::Addr local)
      : h_(std::move(h)), remote_(std::move(remote)), local_(std::move(local)) {}
  netio::Task<void> Serve(transport::http::H2Request r) override {
    Request req;
    for (const auto& [name, value] : r.headers) {
      if (name == ":method") {
        req.Method = value;
      } else if (name == ":authority") {
        req.Host = value;
      } else if (name == ":path") {
        if (auto u = ParseURL(value)) {
          req.Url.Path = u->Path;
          req.Url.RawQuery = u->RawQuery;
        }
      } else if (!name.empty() && name.front() != ':') {
        // HTTP/2 names arrive in lower case; the canonical form lets lookups such as
        // "Content-Length" work the same for both versions.
        auto& values = req.Headers[ws::CanonicalHeaderKey(name)];
        // HTTP/2 may split the Cookie line into several fields.
        if (name == "cookie" && !values.empty()) {
          values.front() += "; " + value;
        } else {
          values.push_back(value);
        }
      }
    }
    // A client may leave out :authority and send a plain Host field instead.
    if (req.Host.empty()) req.Host = HeaderGet(req.Headers, "Host");
    req.Url.Host = req.Host;
    if (auto cl = req.Headers.find("Content-Length"); cl != req.Headers.end() && !cl->second.empty()) {
      req.ContentLength = std::strtoll(cl->second.front().c_str(), nullptr, 10);
    }
    req.BodyStream = r.stream;
    req.Gone = notify::Signal::Make();
    // Holds the stream and the signal by shared ownership, not the request, so it may outlast this
    // call.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [s = r.stream, gone = req.Gone]() -> netio::Task<void> {
          co_await s->Ended();
          gone->Close();
        },
        boost::asio::detached);
    req.RemoteAddr = remote_;
    req.LocalAddr = local_;
    H2Writer w(r.stream);
    co_await h_(w, req);
    // A handler that wrote nothing still yields a 200. Closing the write side afterwards is what
    // ends the reply for the client.
    if (!w.HeaderWritten()) (void)co_await w.WriteHeader(200);
    (void)r.stream->CloseWrite();
  }

 private:
  HTTPHandler h_;
  std::string remote_;
  netio::Addr local_;
};

}  // namespace

netio::Task<void> ServeConn(netio::ConnPtr conn, std::shared_ptr<ServerHandler> handler) {
  return ServeConn(std::move(conn),
                   HTTPHandler([handler](ResponseWriter& w, Request& req) { return handler->ServeHTTP(w, req); }));
}

netio::Task<void> ServeConn(netio::ConnPtr raw, HTTPHandler handler) {
  auto conn = net::NewBufferedConn(raw);
  // Peeked bytes stay in the buffer, so whichever server is chosen reads the connection from its
  // first byte. From here on reads must go through conn, not raw.
  auto peek = co_await conn->Peek(kH2Preface.size());
  const bool h2 = peek.bytes.size() == kH2Preface.size() &&
                  std::memcmp(peek.bytes.data(), kH2Preface.data(), kH2Preface.size()) == 0;
  const std::string remote = AddrText(raw->RemoteAddr());
  if (h2) {
    (void)co_await transport::http::ServeHTTP2(conn, std::make_shared<H2Adapter>(handler, remote, raw->LocalAddr()));
    co_return;
  }
  for (;;) {
    auto head = co_await ws::ReadRequestHead(*conn);
    if (!head) break;
    auto framing = h1::FramingOf(head->header, true);
    // When the framing is unclear, so is the place where the next request would start; the
    // connection therefore ends after the 400.
    if (!framing) {
      std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)co_await conn->Write(h1::Bytes(reply));
      break;
    }
    Request req;
    req.Method = head->method;
    auto u = ParseURL(head->target);
    if (u) {
      req.Url.Path = u->Path;
      req.Url.RawQuery = u->RawQuery;
    }
    req.Host = head->host;
    req.Url.Host = req.Host;
    req.Headers = std::move(head->header);
    // The value -1 stands for an unknown length, which leaves size limits to whoever reads the
    // body.
    req.ContentLength = framing->chunked ? -1 : framing->length;
    auto body = h1::NewBodyReader(conn, *framing, true);
    req.BodyStream = body;
    req.RemoteAddr = remote;
    req.LocalAddr = raw->LocalAddr();
    // A GET has nothing more to read: a read that fails tells that the client is gone. Its
    // connection then ends with the reply, which also ends that read.
    const bool watched = req.Method == "GET";
    if (watched) {
      req.Gone = notify::Signal::Make();
      boost::asio::co_spawn(
          co_await boost::asio::this_coro::executor,
          [conn, gone = req.Gone]() -> netio::Task<void> {
            auto peek = co_await conn->Peek(1);
            // Any bytes found stay buffered and do not count as a departure; an empty result does.
            if (peek.bytes.empty()) gone->Close();
          },
          boost::asio::detached);
    }
    H1Writer w(conn);
    co_await handler(w, req);
    // Finish runs even after an error reply, because those are chunked too. If it fails, the
    // connection can carry no further reply.
    if (!co_await w.Finish() || watched) break;
    // The next request starts where this body ended; a body left unread ends the connection.
    if (!h1::BodyDone(body) || HeaderGet(req.Headers, "Connection") == "close") break;
  }
  (void)raw->Close();
}

}  // namespace zelk::xhttp
