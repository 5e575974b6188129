/*
 * Sends HEAD requests over one connection and returns the status code. Head sets the time limit
 * and wraps errors, and Exchange writes the request and parses the answer. For https, Exchange
 * first runs Handshake, which stores the TLS stream for later calls. Calls must follow one
 * another, since they share the stream and the buffer of unparsed bytes.
 */
#include "kernel/adapter/url_test_client.h"

#include <sstream>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "kernel/common/net/context.h"

namespace zelk::adapter {
namespace http = boost::beast::http;

HeadClient::HeadClient(netio::ConnPtr conn, TestURL url, HeadClientOptions options)
    : conn_(std::move(conn)), url_(std::move(url)), options_(std::move(options)) {}

netio::Task<Result<unsigned>> HeadClient::Head(Context ctx) {
  Result<unsigned> result = Fail(Error(""));
  if (url_.scheme != "http" && url_.scheme != "https") {
    result = Failf("unsupported protocol scheme \"{}\"", url_.scheme);
  } else {
    // The limit starts before Exchange, so a first https request shares it with the handshake.
    auto [request, cancel] = WithTimeout(ctx, options_.request_timeout);
    auto done = net::SetupContextForConn(request, conn_);
    result = co_await Exchange(request);
    co_await done(&result);
  }
  // Closing here keeps a late answer to this request from being read as the answer to the next.
  if (!result) {
    (void)conn_->Close();
    co_return Fail(Error::Wrap(fmt::format("Head \"{}\": {}", url_.raw, result.error()), result.error()));
  }
  co_return result;
}

netio::Task<Result<void>> HeadClient::Handshake(Context request) {
  auto [handshake, cancel] = WithTimeout(request, options_.tls_handshake_timeout);
  auto done = net::SetupContextForConn(handshake, conn_);
  auto tls = co_await TlsClient(conn_, options_.tls, url_.host);
  std::optional<Error> ended = co_await done();
  // The handshake context ended while the request's still runs, so it was the shorter handshake
  // limit that expired, such as 10 s within 30 s.
  if (ended && !request.Done()) co_return Fail(Error("TLS handshake timeout", ErrorKind::kTimeout));
  if (ended) co_return Fail(std::move(*ended));
  if (!tls) co_return Fail(tls.error());
  stream_ = std::move(*tls);
  co_return Result<void>{};
}

netio::Task<Result<unsigned>> HeadClient::Exchange(Context request) {
  if (!stream_) {
    if (url_.scheme == "https") {
      if (auto r = co_await Handshake(request); !r) co_return Fail(r.error());
    } else {
      stream_ = conn_;
    }
  }

  http::request<http::empty_body> req{http::verb::head, url_.target, 11};
  req.set(http::field::host, url_.authority);
  std::ostringstream wire;
  wire << req;
  const std::string text = wire.str();
  auto written = co_await stream_->Write(std::as_bytes(std::span<const char>(text.data(), text.size())));
  if (!written) co_return Fail(written.error());

  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a HEAD response has no body, whatever its headers say
  std::array<std::byte, 4096> chunk;
  for (;;) {
    if (!pending_.empty()) {
      boost::system::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending_), ec);
      // Drops only what the parser took; an incomplete rest waits for the next read to be
      // appended.
      pending_.erase(0, used);
      if (ec && ec != http::error::need_more) {
        co_return Failf("malformed HTTP response: {}", ec.message());
      }
      if (parser.is_done()) break;
    }
    auto n = co_await stream_->Read(chunk);
    if (!n) {
      // An end of stream after part of an answer is an unexpected one; before any byte it is
      // passed on as a plain EOF.
      if (n.error().Is(ErrorKind::kEof) && (parser.got_some() || !pending_.empty())) {
        co_return Fail(ErrUnexpectedEOF());
      }
      co_return Fail(n.error());
    }
    pending_.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  const auto& res = parser.get();
  // The status still counts as success; it is the next Head call that fails on the closed
  // connection.
  if (!res.keep_alive()) (void)conn_->Close();
  co_return res.result_int();
}

}  // namespace zelk::adapter
