/*
 * Sends a byte stream as HTTP/1.1 message bodies, one message in each direction. The first write
 * puts a head before its payload, a request built from the config on the client side and a fixed
 * response on the server side; later writes pass straight through. The first read goes through
 * Reader, which skips the peer's head and keeps the buffered reader for all later reads. Each
 * direction has its own flag, so neither waits for the other.
 */
#include "kernel/transport/http/http_conn.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kernel/common/utils/bytes.h"
#include "kernel/transport/http/pick.h"

namespace zelk::transport::http {
namespace {

// Has no Content-Length, so by HTTP's rules the response body runs until the connection ends.
constexpr std::string_view kServerHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: keep-alive\r\n\r\n";

// The end of a message head (after the empty line that closes it), or npos. The first line is
// the start line whatever it holds, so an empty line only counts from the second line on.
size_t FindHeadEnd(std::span<const std::byte> bytes) {
  // In "a\r\n\r\nxy" the first newline is at 2, so next is 3 and the result is 5, the index of
  // 'x'. Bare newlines are taken too. Input cut off after the second '\r' gives npos, and Reader
  // then peeks further.
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t line = s.find('\n');
  while (line != std::string_view::npos) {
    size_t next = line + 1;
    if (next < s.size() && s[next] == '\n') return next + 1;
    if (next + 1 < s.size() && s[next] == '\r' && s[next + 1] == '\n') return next + 2;
    line = s.find('\n', next);
  }
  return std::string_view::npos;
}

// Request targets and header values go out on one line: what would end or break the line is
// escaped (targets) or blanked (values).
std::string EscapePath(std::string_view path) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare as large values and are escaped. "/a b?" becomes
  // "/a%20b%3F"; as '%' is escaped too, "%2F" in a configured path goes out as "%252F".
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '#' || c == '?' || c == '%')
      out += fmt::format("%{:02X}", c);
    else
      out += char(c);
  }
  return out;
}

// "a\r\nB: c" becomes "a  B: c", so a value cannot start a header field of its own.
std::string OneLine(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    // A letter is raised at the start and after each '-', the rest are lowered: "user-AGENT" gives
    // "User-Agent".
    c = upper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string BuildRequestHead(const HTTPConfig& cfg, size_t body_len) {
  std::string path = cfg.Path.empty() ? "/" : PickOne(cfg.Path);
  // The list may be filled and the picked entry still be empty.
  if (path.empty()) path = "/";
  std::string host = cfg.Host;
  std::map<std::string, std::string> fields;  // sorted by canonical name
  for (auto& [name, values] : cfg.Headers) {
    if (values.empty()) continue;
    // Names that differ only in case meet under one key, and the last one seen wins.
    auto key = CanonicalHeaderKey(name);
    auto& value = PickOne(values);
    // A Host among the headers overrides cfg.Host and stays out of fields, so the line is written
    // once.
    if (key == "Host")
      host = value;
    else
      fields[key] = value;
  }
  std::string ua(kDefaultUserAgent);
  if (auto it = fields.find("User-Agent"); it != fields.end()) {
    ua = it->second;
    // Taken out because the head writes this line itself, ahead of the sorted fields.
    fields.erase(it);
  }
  // The length written below comes from body_len; a configured length or transfer encoding would
  // contradict it.
  fields.erase("Content-Length");
  fields.erase("Transfer-Encoding");
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nContent-Length: {}\r\n",
                                 cfg.Method.empty() ? "GET" : OneLine(cfg.Method), EscapePath(path), OneLine(host),
                                 OneLine(ua), body_len);
  for (auto& [key, value] : fields) head += fmt::format("{}: {}\r\n", OneLine(key), OneLine(value));
  head += "\r\n";
  return head;
}

HTTPConn::HTTPConn(netio::ConnPtr conn, HTTPConfig cfg, Side side)
    : WrappedConn(std::move(conn)), cfg_(std::move(cfg)), side_(side) {}

std::string HTTPConn::Head(size_t body_len) const {
  return side_ == Side::kClient ? BuildRequestHead(cfg_, body_len) : std::string(kServerHead);
}

netio::Task<Result<net::BufferedConn*>> HTTPConn::Reader() {
  if (head_skipped_.load()) co_return reader_.get();
  auto r = net::NewBufferedConn(conn_);
  size_t want = 1;
  for (;;) {
    // Looks at everything already buffered, not just the bytes asked for. If 40 bytes hold no end
    // of head, want becomes 41, so the next peek waits for at least one more byte.
    want = std::max(want, r->Buffered());
    if (want > net::BufferedReader::kDefaultSize) r->Grow(want);
    auto peek = co_await r->Peek(want);
    // Searched before peek.error is checked, since a peek that came up short may still hold the
    // whole head.
    size_t end = FindHeadEnd(peek.bytes);
    if (end != std::string_view::npos) {
      // Drops the head alone; payload that arrived with it stays in r, which is why the reader is
      // kept.
      auto d = co_await r->Discard(end);
      if (d.error) co_return Fail(*d.error);
      break;
    }
    if (peek.error) co_return Fail(*peek.error);
    if (peek.bytes.size() >= kMaxHTTPHead) co_return Fail(Error("http: message head too long"));
    want = peek.bytes.size() + 1;
  }
  reader_ = std::move(r);
  // Set after reader_, because the other methods use reader_ without a null check once this is
  // true.
  head_skipped_.store(true);
  co_return reader_.get();
}

netio::Task<Result<size_t>> HTTPConn::Read(std::span<std::byte> p) {
  auto r = co_await Reader();
  if (!r) co_return Fail(r.error());
  co_return co_await (*r)->Read(p);
}

netio::Task<Result<void>> HTTPConn::ReadBuffer(buf::Buffer& b) {
  auto r = co_await Reader();
  if (!r) co_return Fail(r.error());
  co_return co_await (*r)->ReadBuffer(b);
}

netio::Task<Result<size_t>> HTTPConn::Write(std::span<const std::byte> p) {
  if (whandshake_.load()) co_return co_await conn_->Write(p);
  auto head = Head(p.size());
  // Head and first payload share one buffer and go out in one write; only this payload is counted
  // in the request's Content-Length.
  auto b = buf::Buffer::New(head.size() + p.size());
  b.Write(utils::AsBytes(head));
  b.Write(p);
  if (auto r = co_await conn_->WriteBuffer(std::move(b)); !r) co_return Fail(r.error());
  whandshake_.store(true);
  // Counts the caller's bytes only, not those of the head.
  co_return p.size();
}

netio::Task<Result<void>> HTTPConn::WriteBuffer(buf::Buffer b) {
  if (whandshake_.load()) co_return co_await conn_->WriteBuffer(std::move(b));
  // The first buffer takes the copying path through Write, which puts the head before it.
  auto r = co_await Write(b.Bytes());
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// Until the head is skipped, reading around this object would hand the peer's head to the caller
// as payload.
bool HTTPConn::ReaderReplaceable() const { return head_skipped_.load() && reader_->ReaderReplaceable(); }

std::optional<buf::Buffer> HTTPConn::ReadCached() {
  if (!head_skipped_.load()) return std::nullopt;
  return reader_->ReadCached();
}

netio::ConnPtr NewHTTPConn(netio::ConnPtr conn, HTTPConfig cfg) {
  return std::make_shared<HTTPConn>(std::move(conn), std::move(cfg), HTTPConn::Side::kClient);
}

netio::ConnPtr NewHTTPServerConn(netio::ConnPtr conn) {
  // The config can be empty because the server side's head is fixed.
  return std::make_shared<HTTPConn>(std::move(conn), HTTPConfig{}, HTTPConn::Side::kServer);
}

}  // namespace zelk::transport::http
