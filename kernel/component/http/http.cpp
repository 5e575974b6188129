/*
 * Sends an HTTP/1.1 request and hands the answer back once its header is in. HttpRequest settles
 * options, method and header keys, then runs one RoundTrip per hop until an answer is not a
 * redirect to follow. RoundTrip dials, adds TLS for https, writes the request and pumps the parser
 * to the end of the header. The Response takes over connection, parser and unparsed bytes, so
 * ReadBody and ReadChunk go on from exactly there. The User-Agent text is process-wide and guarded
 * by a mutex.
 */
#include "kernel/component/http/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <sstream>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "kernel/api/version.h"
#include "kernel/component/http/dial.h"
#include "kernel/component/http/tls_client.h"
#include "kernel/component/http/url.h"

namespace zelk::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr int kMaxRedirects = 10;

std::mutex uaMu;
// Call with uaMu held; SetUA and UA move the text in or copy it out under that lock, so no
// reference escapes.
std::string& UASlot() {
  static std::string ua = "vorta.prime/" + std::string(api::Version);
  return ua;
}

std::string Base64(std::string_view in) {
  std::string out(beast::detail::base64::encoded_size(in.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), in.data(), in.size()));
  return out;
}

// Credentials follow a redirect only to the same host and port or to a subdomain of the
// host the request started at; anywhere else they would be handed to a stranger.
bool KeepsCredentials(const Url& first, const Url& next) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  std::string from = lower(first.Host), to = lower(next.Host);
  if (from == to) return first.Port == next.Port;
  // The byte before the suffix must be a dot: for example.com, api.example.com passes (15 - 11 - 1
  // = 3, the dot), while notexample.com has a "t" there.
  return to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.';
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

std::string CanonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A dash makes the next byte upper case, so if-none-match becomes If-None-Match.
    upper = c == '-';
  }
  return out;
}

std::string HeaderGet(const Header& h, std::string_view key) {
  auto it = h.find(CanonicalKey(key));
  return it == h.end() || it->second.empty() ? std::string() : it->second.front();
}

OptionFunc WithSpecialProxy(std::string name) {
  return [name = std::move(name)](Option& o) { o.SpecialProxy = name; };
}
OptionFunc WithDialer(DialFunc dial) {
  return [dial = std::move(dial)](Option& o) { o.Dialer = dial; };
}
OptionFunc WithCAOption(ca::Option option) {
  return [option = std::move(option)](Option& o) { o.CAOption = option; };
}

OptionFunc WithoutRedirects() {
  return [](Option& o) { o.KeepRedirects = true; };
}

void SetUA(std::string ua) {
  std::lock_guard lock(uaMu);
  UASlot() = std::move(ua);
}
std::string UA() {
  std::lock_guard lock(uaMu);
  return UASlot();
}

struct Response::Impl {
  netio::ConnPtr conn;
  Context ctx;
  AfterFuncStop stopClose;
  bhttp::response_parser<bhttp::string_body> parser;
  std::string pending;  // read from the wire, not yet given to the parser
  bool eof = false;
  http::Header header;

  // The context's callback is stopped before the connection is closed here.
  ~Impl() {
    stopClose.StopAndWait();
    if (conn) conn->Close();
  }

  // A context that ends closes the connection, and the pending read or write then fails with a
  // transport error; the context's own error names the real cause.
  Error WireError(const Error& e) const {
    if (auto err = ctx.Err()) return *err;
    return e;
  }

  // Feeds the parser until `done` holds; the connection's end is given to the parser too.
  template <class Done>
  netio::Task<Result<void>> Pump(Done done) {
    std::byte chunk[16384];
    while (!done()) {
      beast::error_code ec;
      if (!pending.empty()) {
        size_t used = parser.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        // need_more means an incomplete piece, such as half a header: the unused bytes stay in
        // pending and are parsed again together with the next read.
        if (ec && ec != bhttp::error::need_more) co_return Failf("malformed HTTP response: {}", ec.message());
        if (!ec && used > 0) continue;
      }
      if (done()) break;
      if (eof) {
        // A peer that closes before its first byte sent no message at all, and the parser may
        // only be told of the end of one it has seen begin.
        if (!parser.got_some()) {
          co_return Fail(Error("malformed HTTP response: unexpected EOF", ErrorKind::kUnexpectedEof));
        }
        parser.put_eof(ec);
        if (ec)
          co_return Fail(Error(fmt::format("malformed HTTP response: {}", ec.message()), ErrorKind::kUnexpectedEof));
        // A clean end completes a body sent without a length or chunks; one cut short has failed
        // above.
        break;
      }
      auto n = co_await conn->Read(chunk);
      if (!n) {
        if (n.error().Is(ErrorKind::kEof)) {
          eof = true;
          continue;
        }
        co_return Fail(WireError(n.error()));
      }
      pending.append(reinterpret_cast<const char*>(chunk), *n);
    }
    co_return Result<void>{};
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::StatusCode() const { return static_cast<int>(impl_->parser.get().result_int()); }
std::string Response::Status() const {
  return fmt::format("{} {}", StatusCode(), std::string(impl_->parser.get().reason()));
}
const Header& Response::Header() const { return impl_->header; }
void Response::Close() {
  if (impl_ && impl_->conn) impl_->conn->Close();
}

netio::Task<Result<std::string>> Response::ReadBody(int64_t limit) {
  auto* impl = impl_.get();
  auto enough = [impl, limit] {
    return impl->parser.is_done() || (limit > 0 && static_cast<int64_t>(impl->parser.get().body().size()) >= limit);
  };
  if (auto r = co_await impl->Pump(enough); !r) co_return Fail(r.error());
  std::string body = std::move(impl->parser.get().body());
  // One read can add 16384 bytes: with a limit of 1000 and 900 bytes held, the body may reach
  // 17284 before it is cut to 1000.
  if (limit > 0 && static_cast<int64_t>(body.size()) > limit) body.resize(static_cast<size_t>(limit));
  co_return body;
}

netio::Task<Result<std::string>> Response::ReadChunk() {
  auto* impl = impl_.get();
  auto some = [impl] { return impl->parser.is_done() || !impl->parser.get().body().empty(); };
  if (auto r = co_await impl->Pump(some); !r) co_return Fail(r.error());
  std::string chunk = std::move(impl->parser.get().body());
  // A moved-from string has no promised content, and the next call would take a non-empty body for
  // new data.
  impl->parser.get().body().clear();
  co_return chunk;
}

namespace {

netio::Task<Result<Response>> RoundTrip(Context ctx, Option option, Url url, std::string method, Header header,
                                        std::string body) {
  auto raw = co_await DialForRequest(ctx, option, url.HostPort());
  if (!raw) co_return Fail(raw.error());
  netio::ConnPtr conn = *raw;
  auto impl = std::make_unique<Response::Impl>();
  impl->ctx = ctx;
  impl->conn = conn;
  // Ends a pending read or write when the context ends.
  impl->stopClose = ctx.AfterFunc([conn] { conn->Close(); });
  if (url.Scheme == "https") {
    auto tls = co_await TlsClientWithin(ctx, conn, url.Host, option.CAOption, kTLSHandshakeTimeout);
    if (!tls) co_return Fail(impl->WireError(tls.error()));
    // Reads and writes now go through TLS, while the context's callback keeps the raw connection
    // and closes that one.
    impl->conn = *tls;
  }

  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(url.Target);
  req.version(11);
  req.set(bhttp::field::host, url.HostHeader());
  for (const auto& [key, values] : header) {
    for (const auto& v : values) {
      // HttpRequest made the keys canonical, so this catches "host" in any case. set replaces the
      // URL's host, while insert keeps repeated values of a key.
      if (key == "Host") {
        req.set(bhttp::field::host, v);
      } else {
        req.insert(key, v);
      }
    }
  }
  if (req.find(bhttp::field::user_agent) == req.end()) req.set(bhttp::field::user_agent, UA());
  if (url.HasUser) {
    // set replaces an Authorization from the caller's header, so credentials in the URL win.
    req.set(bhttp::field::authorization, "Basic " + Base64(url.User + ":" + url.Password));
  }
  req.set(bhttp::field::connection, "close");
  // POST and PUT announce a Content-Length even when the body is empty.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  std::ostringstream wire;
  wire << req;
  std::string bytes = wire.str();
  if (auto w = co_await impl->conn->Write(std::as_bytes(std::span(bytes))); !w) {
    co_return Fail(impl->WireError(w.error()));
  }

  // Beast limits a response body by default, which a large download would exceed; ReadBody applies
  // its own limit.
  impl->parser.body_limit(boost::none);
  // Eager parsing goes on from the header into the body, so body bytes may already be held when
  // the header is done.
  impl->parser.eager(true);
  // An answer to HEAD may name a Content-Length and send no body; without skip the parser would
  // wait for it.
  if (method == "HEAD") impl->parser.skip(true);
  auto* p = impl.get();
  if (auto r = co_await impl->Pump([p] { return p->parser.is_header_done(); }); !r) co_return Fail(r.error());
  for (const auto& f : impl->parser.get()) {
    impl->header[CanonicalKey(std::string(f.name_string()))].emplace_back(f.value());
  }
  co_return Response(std::move(impl));
}

}  // namespace

netio::Task<Result<Response>> HttpRequest(Context ctx, std::string url, std::string method, Header header,
                                          std::string body, std::vector<OptionFunc> options) {
  Option option;
  for (const auto& apply : options) apply(option);
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto parsed = ParseUrl(url);
  if (!parsed) co_return Fail(parsed.error());
  Header canonical;
  for (auto& [key, values] : header) {
    auto& slot = canonical[CanonicalKey(key)];
    // Keys that differ in case, such as x-a and X-A, merge into one list of values.
    slot.insert(slot.end(), values.begin(), values.end());
  }
  Url target = *parsed;
  for (int hop = 0;; ++hop) {
    // The body is passed as a copy, since a 307 or 308 sends it again on the next hop.
    auto resp = co_await RoundTrip(ctx, option, target, method, canonical, body);
    if (!resp)
      co_return Fail(
          Error::Wrap(fmt::format("{} {:?}: {}", method, target.String(), resp.error().Message()), resp.error()));
    std::string location = HeaderGet(resp->Header(), "Location");
    if (option.KeepRedirects || !IsRedirect(resp->StatusCode()) || location.empty()) co_return resp;
    // hop counts from 0, so the tenth request (9 + 1 >= 10) is the last, and a redirect in its
    // answer becomes this error.
    if (hop + 1 >= kMaxRedirects)
      co_return Failf("{} {:?}: stopped after {} redirects", method, target.String(), kMaxRedirects);
    auto next = ResolveReference(target, location);
    if (!next) co_return Fail(next.error());
    // A 303 turns any method into GET, 301 and 302 do so for POST; otherwise method and body are
    // repeated.
    if (resp->StatusCode() == 303 || ((resp->StatusCode() == 301 || resp->StatusCode() == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
    // The comparison is with the caller's URL, not the previous hop. Headers erased here stay
    // erased for the remaining hops, even if one leads back to the first host.
    if (!KeepsCredentials(*parsed, *next)) {
      for (const char* key : {"Authorization", "Proxy-Authorization", "Www-Authenticate", "Cookie"})
        canonical.erase(key);
    }
    target = *next;
  }
}

}  // namespace zelk::http
