/*
 * Turns request and response heads into HTTP/1.1 text and back. Both writers build their start
 * line and leave the header lines to one shared routine. Both readers share a loop that peeks
 * until the blank line is buffered, gives the Beast parser exactly the head and discards only
 * those bytes, so whatever follows is still there for the next reader. Parsed names and lookups go
 * through the same canonical spelling, which is why a header is found whatever case the peer sent.
 */
#include "kernel/transport/ws/http_head.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

namespace zelk::ws {

namespace bhttp = boost::beast::http;

// "sec-WebSocket-key" becomes "Sec-Websocket-Key": a letter is upper case at the start and after a
// dash, lower case elsewhere. A name with any other character, such as "x_id", comes back
// unchanged and so stays case-sensitive.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool valid = !out.empty() && std::all_of(out.begin(), out.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
  if (!valid) return out;
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string HeaderGet(const Header& h, std::string_view name) {
  auto it = h.find(CanonicalHeaderKey(name));
  // A missing name, an empty list and an empty first value all give "", so callers can't tell them
  // apart. The list is tested first because front() needs an element.
  return it == h.end() || it->second.empty() ? std::string() : it->second.front();
}

void HeaderSet(Header& h, std::string_view name, std::string value) {
  // Replaces all earlier values of the name, unlike CopyFields, which appends.
  h[CanonicalHeaderKey(name)] = {std::move(value)};
}

namespace {

// The lines of header (in name order, `first` before all others) and the empty line.
void AppendHeader(std::string& out, const Header& header, std::string_view first = {}) {
  auto lines = [&out](const std::string& name, const std::vector<std::string>& values) {
    // A name that is no HTTP token would break the head: such a line is left out.
    if (name.empty() || name.find_first_of("\r\n: \t") != std::string::npos) return;
    for (const auto& v : values) {
      // A value must not end the line it is on.
      std::string clean = v;
      std::replace_if(
          clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, clean);
    }
  };
  // This lookup takes `first` as spelled, so it must match the key in the map, as "User-Agent"
  // does.
  if (auto it = header.find(std::string(first)); !first.empty() && it != header.end()) lines(it->first, it->second);
  for (const auto& [name, values] : header) {
    if (name != first) lines(name, values);
  }
  // Written even when there are no header lines, since it is what ends the head.
  out += "\r\n";
}

template <class Fields>
Header CopyFields(const Fields& from) {
  Header h;
  // Repeated lines, even in different case, collect under one key.
  for (const auto& f : from) h[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
  return h;
}

// Peeks until the buffered bytes hold a whole head, feeds it to the parser and drops it.
template <class Parser>
netio::Task<Result<void>> ReadHead(net::BufferedConn& conn, Parser& parser) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  size_t want = 1;
  for (;;) {
    // With 16384 bytes buffered and no end in sight, want is 16385 and the read fails here, which
    // bounds what a peer can make us buffer.
    if (want > kMaxHeadBytes) co_return Fail(Error("http: header too large"));
    if (want > conn.Reader()->Size()) conn.Grow(want);
    auto pr = co_await conn.Peek(want);
    // Everything buffered so far, which may be more than was asked for.
    auto buffered = conn.Reader()->BufferedBytes();
    std::string_view seen(reinterpret_cast<const char*>(buffered.data()), buffered.size());
    // Searched before the peek's error is looked at, so a whole head counts even if the stream
    // ended right behind it.
    if (auto end = seen.find(kEnd); end != std::string_view::npos) {
      size_t len = end + kEnd.size();
      parser.eager(false);
      boost::beast::error_code ec;
      // The parser reads straight from the connection's buffer, so the discard has to come after
      // it. A malformed head is not discarded.
      parser.put(boost::asio::buffer(seen.data(), len), ec);
      if (ec || !parser.is_header_done()) {
        co_return Failf("http: malformed message: {}", ec ? ec.message() : "incomplete header");
      }
      (void)co_await conn.Discard(len);
      co_return Result<void>{};
    }
    // A stream that ends before its first byte is reported as plain EOF, one that ends inside a
    // head as unexpected EOF.
    if (pr.bytes.size() < want) {
      if (pr.error && pr.error->Kind() == ErrorKind::kEof && pr.bytes.empty()) co_return Fail(*pr.error);
      if (pr.error && pr.error->Kind() != ErrorKind::kEof && pr.error->Kind() != ErrorKind::kBufferFull) {
        co_return Fail(*pr.error);
      }
      co_return Fail(ErrUnexpectedEOF());
    }
    // One more than is already there, so the next peek has to wait for new bytes: after 300 bytes
    // without an end, want is 301.
    want = std::max(conn.Buffered(), want) + 1;
  }
}

}  // namespace

std::string WriteRequestHead(const RequestHead& req) {
  std::string target;
  for (char c : req.target) {
    // White space would split the request line, so "/a b" is sent as "/a%20b". Other characters,
    // "%" included, pass unchanged.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      fmt::format_to(std::back_inserter(target), "%{:02X}", static_cast<unsigned char>(c));
    } else {
      target.push_back(c);
    }
  }
  std::string host = req.host;
  std::replace_if(
      host.begin(), host.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, target, host);
  AppendHeader(out, req.header, "User-Agent");
  return out;
}

std::string WriteResponseHead(int status, const Header& header) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
  AppendHeader(out, header);
  return out;
}

netio::Task<Result<ResponseHead>> ReadResponseHead(net::BufferedConn& conn) {
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // the body, if any, is not ours to read
  if (auto r = co_await ReadHead(conn, parser); !r) co_return Fail(std::move(r.error()));
  const auto& msg = parser.get();
  ResponseHead head;
  // The number is taken rather than the enum, so a code Beast has no name for is kept.
  head.status = static_cast<int>(msg.result_int());
  auto reason = msg.reason();
  head.status_text = fmt::format("{} {}", head.status, std::string_view(reason.data(), reason.size()));
  head.header = CopyFields(msg);
  co_return head;
}

netio::Task<Result<RequestHead>> ReadRequestHead(net::BufferedConn& conn) {
  bhttp::request_parser<bhttp::empty_body> parser;
  if (auto r = co_await ReadHead(conn, parser); !r) co_return Fail(std::move(r.error()));
  const auto& msg = parser.get();
  RequestHead head;
  auto method = msg.method_string();
  head.method.assign(method.data(), method.size());
  auto target = msg.target();
  head.target.assign(target.data(), target.size());
  head.header = CopyFields(msg);
  head.host = HeaderGet(head.header, "Host");
  // Host lives in its own field; left in the map as well, it would be written twice by
  // WriteRequestHead.
  head.header.erase("Host");
  co_return head;
}

}  // namespace zelk::ws
