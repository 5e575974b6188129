/*
 * Turns HTTP/1.x heads into Request and Response values and back into text, and copies bodies
 * between connections. Reading a request or a response goes through ParseHead, which takes just
 * the head's bytes from the connection and leaves what follows buffered. The framing found in the
 * head tells RelayBody where the body ends, so the body has to be relayed from the same connection
 * before the next head is read. No state is kept between calls except what the connection itself
 * buffers.
 */
#include "kernel/listener/http/message.h"

#include <strings.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

namespace zelk::listener::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kMaxLine = 4096;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Feeds the buffered bytes to the parser until its head is complete, then drops the head's
// bytes from the buffer; the bytes behind it stay buffered.
template <class Parser>
netio::Task<Result<void>> ParseHead(net::BufferedConn& conn, Parser& p) {
  // The number of unread bytes that must be buffered before the parser is called again.
  size_t want = 1;
  for (;;) {
    if (want > kMaxHeadBytes) co_return Fail(Error("http: header too large"));
    if (want > conn.Reader()->Size()) conn.Grow(want);
    auto pr = co_await conn.Peek(want);
    if (pr.bytes.size() < want) {
      // An end of stream with nothing buffered is passed on unchanged, while one behind buffered
      // bytes becomes an unexpected EOF, so callers can tell a plain close from a cut-off message.
      if (pr.error && pr.error->Kind() == ErrorKind::kEof && pr.bytes.empty()) co_return Fail(*pr.error);
      co_return Fail(pr.error ? Error::Wrap("http: " + pr.error->Message(), ErrorKind::kUnexpectedEof, *pr.error)
                              : ErrUnexpectedEOF());
    }
    boost::beast::error_code ec;
    auto bytes = pr.bytes;
    size_t used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    // need_more only means that the head is still incomplete; the parser may have used some bytes
    // even then, so they are discarded below before the next round.
    if (ec && ec != bhttp::error::need_more) co_return Failf("http: malformed message: {}", ec.message());
    if (used > 0) (void)co_await conn.Discard(used);
    if (p.is_header_done()) co_return Result<void>{};
    // Asks for one byte more than the parser left unread, which makes the next Peek wait for new
    // data. With 100 bytes seen and none used, want becomes 101; asking for 100 again would return
    // the same bytes and loop.
    want = bytes.size() - used + 1;
  }
}

void CopyFields(const bhttp::fields& from, Header& to) {
  for (const auto& f : from) to.Add(std::string(f.name_string()), std::string(f.value()));
}

// Splits an absolute-form target into scheme, authority and origin-form path.
void SplitTarget(Request& req) {
  std::string_view t = req.target;
  auto sep = t.find("://");
  // Absolute form only when a scheme (RFC 3986: a letter, then letters, digits, "+-.")
  // starts the target: an origin-form path may contain "://" too.
  bool absolute = sep != std::string_view::npos && sep > 0 && std::isalpha(static_cast<unsigned char>(t[0])) &&
                  std::all_of(t.begin(), t.begin() + static_cast<ptrdiff_t>(sep), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                  });
  // An authority-form target such as "example.com:443" ends here too, so scheme and urlHost stay
  // empty for it.
  if (!absolute) {
    req.path = req.target.empty() ? "/" : req.target;
    return;
  }
  std::string scheme(t.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  std::string_view rest = t.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  req.scheme = std::move(scheme);
  req.urlHost = std::string(authority);
  req.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (req.path.front() != '/') req.path.insert(0, "/");
}

// Returns the line with its newline, so that callers can forward it unchanged. Peeking first and
// then discarding exactly the line keeps the bytes behind it buffered.
netio::Task<Result<std::string>> ReadLine(net::BufferedConn& conn) {
  size_t want = 1;
  for (;;) {
    auto pr = co_await conn.Peek(want);
    std::string_view s(reinterpret_cast<const char*>(pr.bytes.data()), pr.bytes.size());
    if (auto nl = s.find('\n'); nl != std::string_view::npos) {
      std::string line(s.substr(0, nl + 1));
      (void)co_await conn.Discard(nl + 1);
      co_return line;
    }
    if (pr.bytes.size() < want) co_return Fail(pr.error ? *pr.error : ErrUnexpectedEOF());
    if (s.size() >= kMaxLine) co_return Fail(Error("http: chunk line too long"));
    want = s.size() + 1;
  }
}

netio::Task<Result<void>> CopyN(net::BufferedConn& src, netio::Conn& dst, uint64_t n) {
  std::array<std::byte, 16 * 1024> buf;
  while (n > 0) {
    // Never reads past the body, because what follows in src belongs to the next message. With n =
    // 40000 and full reads the steps are 16384, 16384 and 7232 bytes.
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    auto r = co_await src.Read(std::span(buf).first(want));
    // An end of stream while bytes are still owed is an error, so a shortened body is not taken
    // for a whole one.
    if (!r) co_return Fail(r.error().Kind() == ErrorKind::kEof ? ErrUnexpectedEOF() : r.error());
    if (auto w = co_await dst.Write(std::span(buf).first(*r)); !w) co_return Fail(w.error());
    n -= *r;
  }
  co_return Result<void>{};
}

// Forwards size lines, data and trailers as they came; the size is decoded only to know how many
// bytes to copy.
netio::Task<Result<void>> RelayChunked(net::BufferedConn& src, netio::Conn& dst) {
  for (;;) {
    auto line = co_await ReadLine(src);
    if (!line) co_return Fail(line.error());
    uint64_t size = 0;
    // Parsing stops at the first character that is not a hex digit, so "1a;x=y" gives 26 and the
    // extension still goes out with the line. A line without a leading digit leaves p at its start
    // and is refused.
    auto [p, ec] = std::from_chars(line->data(), line->data() + line->size(), size, 16);
    if (ec != std::errc() || p == line->data()) co_return Fail(Error("http: malformed chunk size"));
    if (auto w = co_await dst.Write(AsBytes(*line)); !w) co_return Fail(w.error());
    if (size == 0) {
      // Trailers up to the empty line.
      for (;;) {
        auto t = co_await ReadLine(src);
        if (!t) co_return Fail(t.error());
        if (auto w = co_await dst.Write(AsBytes(*t)); !w) co_return Fail(w.error());
        if (*t == "\r\n" || *t == "\n") co_return Result<void>{};
      }
    }
    if (auto c = co_await CopyN(src, dst, size); !c) co_return Fail(c.error());
    auto end = co_await ReadLine(src);
    if (!end) co_return Fail(end.error());
    // The data must be followed by a bare line end; anything else means that the declared size
    // does not match the data, and the next size line could not be found.
    if (*end != "\r\n" && *end != "\n") co_return Fail(Error("http: malformed chunk end"));
    if (auto w = co_await dst.Write(AsBytes(*end)); !w) co_return Fail(w.error());
  }
}

void AppendHeader(std::string& out, const Header& h) {
  for (const auto& [k, v] : h.Fields()) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Tells a field with an empty value from a missing one, which Get returns alike.
bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// The field moves to the end of the list. Since Del runs before name is copied, name must not
// point into this header's own fields.
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

netio::Task<Result<Request>> ReadRequest(net::BufferedConn& conn) {
  bhttp::request_parser<bhttp::empty_body> p;
  // Without eager parsing the parser stops after the head, which leaves the body bytes in the
  // connection for RelayBody.
  p.eager(false);
  p.header_limit(kMaxHeadBytes);
  // Only the head is parsed here; the body is relayed in its framing, so the parser's default
  // body limit (1 MiB) must not refuse a larger Content-Length.
  p.body_limit(boost::none);
  if (auto r = co_await ParseHead(conn, p); !r) co_return Fail(r.error());
  const auto& m = p.get();
  Request req;
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  // Beast keeps the version as one number: 11 gives major 1 and minor 1.
  req.major = static_cast<int>(m.version() / 10);
  req.minor = static_cast<int>(m.version() % 10);
  CopyFields(m.base(), req.header);
  // With neither chunks nor a length the framing stays empty, which for a request means no body.
  if (p.chunked()) {
    req.framing.chunked = true;
  } else if (auto len = p.content_length()) {
    req.framing.length = *len;
  }
  SplitTarget(req);
  std::string hostHeader = req.header.Get("Host");
  req.host = hostHeader.empty() ? req.urlHost : hostHeader;
  co_return req;
}

netio::Task<Result<Response>> ReadResponse(net::BufferedConn& conn, bool head, bool stopAtContinue) {
  // Interim answers (1xx but 101) come before the final one; they are not the response.
  std::optional<bhttp::response_parser<bhttp::empty_body>> p;
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterimResponses) co_return Fail(Error("http: too many 1xx responses"));
    // A parser handles one message, so each round needs a fresh one. Sixteen interim heads may
    // precede the final one; a seventeenth ends in the error above.
    p.emplace();
    p->eager(false);
    p->header_limit(kMaxHeadBytes);
    p->body_limit(boost::none);  // the body is relayed, not parsed (default limit: 8 MiB)
    // The answer to a HEAD request may declare a length though no body follows; skip makes the
    // parser finish with the head.
    if (head) p->skip(true);
    if (auto r = co_await ParseHead(conn, *p); !r) co_return Fail(r.error());
    const unsigned status = p->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
    if (status == 100 && stopAtContinue) break;
  }
  const auto& m = p->get();
  Response resp;
  resp.status = static_cast<int>(m.result_int());
  resp.reason = std::string(m.reason());
  resp.major = static_cast<int>(m.version() / 10);
  resp.minor = static_cast<int>(m.version() % 10);
  CopyFields(m.base(), resp.header);
  if (resp.status == 100) co_return resp;
  // The parser is already done when no body can follow, as for HEAD, 204, 304 or a zero length;
  // the framing then stays empty. Otherwise a missing length means that the body runs to the end
  // of the stream.
  if (!p->is_done()) {
    if (p->chunked()) {
      resp.framing.chunked = true;
    } else if (auto len = p->content_length()) {
      resp.framing.length = *len;
    } else {
      resp.framing.untilEOF = true;
    }
  }
  resp.close = !m.keep_alive() || resp.framing.untilEOF;
  co_return resp;
}

// Writes path rather than target, so an absolute-form request goes out in origin form. Header
// edits must be made before this call.
std::string WriteRequestHead(const Request& req) {
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", req.method, req.path, req.major, req.minor);
  AppendHeader(out, req.header);
  return out;
}

std::string WriteResponseHead(const Response& resp) {
  std::string out = fmt::format("HTTP/{}.{} {:03d} {}\r\n", resp.major, resp.minor, resp.status,
                                resp.reason.empty() ? StatusText(resp.status) : resp.reason);
  AppendHeader(out, resp.header);
  return out;
}

netio::Task<Result<void>> RelayBody(net::BufferedConn& src, netio::Conn& dst, Framing framing) {
  if (framing.chunked) co_return co_await RelayChunked(src, dst);
  if (framing.length) co_return co_await CopyN(src, dst, *framing.length);
  if (!framing.untilEOF) co_return Result<void>{};
  std::array<std::byte, 16 * 1024> buf;
  for (;;) {
    auto r = co_await src.Read(buf);
    if (!r) {
      // Here the end of the stream is the body's regular end, unlike in CopyN.
      if (r.error().Kind() == ErrorKind::kEof) co_return Result<void>{};
      co_return Fail(r.error());
    }
    if (auto w = co_await dst.Write(std::span(buf).first(*r)); !w) co_return Fail(w.error());
  }
}

std::string_view StatusText(int status) {
  auto sv = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return {sv.data(), sv.size()};
}

}  // namespace zelk::listener::http
