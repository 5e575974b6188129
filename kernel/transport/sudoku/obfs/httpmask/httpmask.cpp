/*
 * Builds the HTTP request header sent ahead of a disguised stream, and reads one back off the
 * front of a connection. RandomRequestHeader draws the method, path and header values from fixed
 * tables, and WriteRandomRequestHeaderWithPathRoot sends the result. On the reading side
 * LooksLikeHTTPRequestStart tests the first four bytes, and ConsumeHeader takes lines from
 * ReadHeaderLine up to the empty one, keeping the raw bytes. The path helpers all pass the root
 * through normalizePathRoot, so that joining and stripping agree on its form.
 */
#include "kernel/transport/sudoku/obfs/httpmask/httpmask.h"

#include <cctype>

#include "kernel/common/netio/addr.h"
#include "kernel/common/utils/random.h"
#include "kernel/common/utils/text.h"

namespace zelk::sudoku::httpmask {
namespace {

constexpr std::string_view kContentTypes[] = {"application/octet-stream", "application/x-protobuf", "application/json"};
// The draws below use the table sizes as plain numbers, 8 for this one, in both
// appendCommonHeaders and RandomBrowserHeaders. A table that changes its length needs those
// numbers changed with it, or entries are never drawn or the index runs past the end.
constexpr std::string_view kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36",
};
constexpr std::string_view kAccepts[] = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
constexpr std::string_view kAcceptLanguages[] = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7", "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7",
    "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
constexpr std::string_view kAcceptEncodings[] = {"gzip, deflate, br", "gzip, deflate", "br, gzip, deflate"};

// Packs three bytes into 24 bits and writes them as four 6-bit indexes, with '=' for bytes that
// are not there. Sixteen bytes make five full groups and one of a single byte, so 24 characters
// ending in "==".
std::string Base64(const uint8_t* p, size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < n ? t[(v >> 6) & 63] : '=';
    out += i + 2 < n ? t[v & 63] : '=';
  }
  return out;
}

template <class Draw>
void appendCommonHeaders(std::string& b, std::string_view host, Draw& draw) {
  // The order of the draws decides the header for a given sequence of numbers, so moving one
  // changes what the later ones receive.
  const auto ua = kUserAgents[draw(8)];
  const auto accept = kAccepts[draw(4)];
  const auto lang = kAcceptLanguages[draw(5)];
  const auto enc = kAcceptEncodings[draw(3)];
  b.append("Host: ").append(host).append("\r\n");
  b.append("User-Agent: ").append(ua).append("\r\n");
  b.append("Accept: ").append(accept).append("\r\n");
  b.append("Accept-Language: ").append(lang).append("\r\n");
  b.append("Accept-Encoding: ").append(enc).append("\r\n");
  b.append("Connection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n");
}

}  // namespace

// Here draw(n) must return a value from 0 to n-1, as the results index the tables directly.
template <class Draw>
std::string RandomRequestHeader(std::string_view host, std::string_view pathRoot, Draw&& draw) {
  const std::string path = joinPathRoot(pathRoot, kPaths[draw(10)]);
  const auto contentType = kContentTypes[draw(3)];
  std::string b;
  b.reserve(1024);
  // Values 2 to 9 out of 0 to 9 give a POST, so eight in ten; the rest give a WebSocket upgrade by
  // GET.
  if (draw(10) >= 2) {
    // The added 1 makes the upper bound reachable: the largest draw is 10481664, and 4096 more
    // gives 10485760.
    const int64_t length = 4096 + int64_t(draw(10485760 - 4096 + 1));
    b.append("POST ").append(path).append(" HTTP/1.1\r\n");
    appendCommonHeaders(b, host, draw);
    // The line is left without its line end, because each optional header below starts with one
    // and the final append closes whichever came last.
    b.append("Content-Type: ").append(contentType).append("\r\nContent-Length: ").append(std::to_string(length));
    if (draw(2) == 0) b.append("\r\nX-Requested-With: XMLHttpRequest");
    if (draw(3) == 0) b.append("\r\nReferer: https://").append(trimPortForHost(host)).append("/");
    b.append("\r\n\r\n");
  } else {
    const std::string bare = trimPortForHost(host);
    // A WebSocket key is 16 random bytes in Base64.
    uint8_t key[16];
    for (auto& k : key) k = uint8_t(draw(256));
    b.append("GET ").append(path).append(" HTTP/1.1\r\n");
    appendCommonHeaders(b, host, draw);
    // Adds a second Connection line after the keep-alive one from the common headers.
    b.append("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ")
        .append(Base64(key, 16))
        .append("\r\nOrigin: https://")
        .append(bare)
        .append("\r\n\r\n");
  }
  return b;
}

namespace {
// Shapes traffic only.
int64_t drawShaping(int64_t n) { return int64_t(utils::FastRandomBelow(uint64_t(n))); }
}  // namespace

std::string RandomRequestHeader(std::string_view host, std::string_view pathRoot) {
  return RandomRequestHeader(host, pathRoot, drawShaping);
}

// The views point into the static tables, so they stay valid for the life of the program. The four
// values are drawn independently of each other.
BrowserHeaders RandomBrowserHeaders() {
  BrowserHeaders h;
  h.UserAgent = kUserAgents[drawShaping(8)];
  h.Accept = kAccepts[drawShaping(4)];
  h.AcceptLanguage = kAcceptLanguages[drawShaping(5)];
  h.AcceptEncoding = kAcceptEncodings[drawShaping(3)];
  return h;
}

netio::Task<Result<void>> WriteRandomRequestHeaderWithPathRoot(netio::Conn& w, std::string host, std::string pathRoot) {
  // Kept in a local so that the bytes outlive the suspended write.
  const std::string h = RandomRequestHeader(host, pathRoot);
  auto r = co_await w.Write(std::as_bytes(std::span(h.data(), h.size())));
  if (!r) co_return Fail(std::move(r.error()));
  co_return Result<void>{};
}

// Wants exactly four bytes. Longer methods are matched by their beginning only, so "OPTIMUS"
// passes here and is turned down by ConsumeHeader.
bool LooksLikeHTTPRequestStart(std::span<const std::byte> first) {
  if (first.size() != 4) return false;
  std::string_view s(reinterpret_cast<const char*>(first.data()), 4);
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"})
    if (s == m) return true;
  return false;
}

// Looks for the line feed in what is already buffered and takes nothing out until it is found,
// which is why a failed call leaves the partial line in place.
netio::Task<Result<std::string>> ReadHeaderLine(net::BufferedReader& r) {
  for (;;) {
    auto have = r.BufferedBytes();
    for (size_t i = 0; i < have.size(); ++i) {
      if (have[i] == std::byte('\n')) {
        // Copied before the discard, since the view points into the reader's buffer.
        std::string line(reinterpret_cast<const char*>(have.data()), i + 1);
        co_await r.Discard(i + 1);
        co_return line;
      }
    }
    // The buffer is full without a line feed, so waiting for more could not help.
    if (have.size() >= r.Size()) co_return Fail(ErrBufferFull());
    // Asks for one byte more than is held, which makes the reader fetch; the scan then starts
    // again over all that is buffered.
    auto p = co_await r.Peek(have.size() + 1);
    // An error that came with new bytes is put off, as those bytes may hold the line feed.
    if (p.error && p.bytes.size() <= have.size()) co_return Fail(std::move(*p.error));
  }
}

netio::Task<Consumed> ConsumeHeader(net::BufferedReader& r) {
  Consumed out;
  auto first = co_await ReadHeaderLine(r);
  if (!first) {
    out.error = std::move(first.error());
    co_return out;
  }
  auto add = [&](const std::string& line) {
    auto b = std::as_bytes(std::span(line.data(), line.size()));
    out.bytes.insert(out.bytes.end(), b.begin(), b.end());
  };
  // Stored before the method is checked, so the caller gets the line back even when it is
  // rejected.
  add(*first);
  bool ok = false;
  // The trailing space demands the whole method name, which the four-byte test cannot do.
  for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "})
    ok |= first->starts_with(m);
  if (!ok) {
    out.error = Errorf("invalid method or garbage: {}", utils::TrimSpace(*first));
    co_return out;
  }
  for (;;) {
    auto next = co_await ReadHeaderLine(r);
    if (!next) {
      out.error = std::move(next.error());
      co_return out;
    }
    add(*next);
    // A bare line feed ends the header as well as a carriage return and line feed.
    if (*next == "\r\n" || *next == "\n") co_return out;
  }
}

// Yields either an empty string or one segment with a leading slash: "  /api/ " becomes "/api". A
// root with any other character, such as the inner slash of "a/b", counts as no root at all.
std::string normalizePathRoot(std::string_view root) {
  std::string_view s = utils::TrimSpace(root);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return {};
  for (char c : s) {
    // The cast matters because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return {};
  }
  return "/" + std::string(s);
}

// Makes sure that a slash stands between the two parts: "x" and "session" give "/x/session".
std::string joinPathRoot(std::string_view root, std::string_view path) {
  const std::string r = normalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') return r + "/" + std::string(path);
  return r + std::string(path);
}

Stripped stripPathRoot(std::string_view root, std::string_view path) {
  const std::string r = normalizePathRoot(root);
  if (r.empty()) return {std::string(path), true};
  // The slash after the root keeps "/xy/session" from matching root "x"; a bare "/x" does not
  // match either.
  if (!path.starts_with(r + "/")) return {"", false};
  // Only the root is cut, so the rest keeps its slash: "/x/session" gives "/session".
  return {std::string(path.substr(r.size())), true};
}

std::string trimPortForHost(std::string_view host) {
  if (host.empty()) return std::string(host);
  auto hp = netio::SplitHostPort(host);
  // A host without a port does not split and is returned unchanged.
  if (!hp || hp->first.empty()) return std::string(host);
  return hp->first;
}

}  // namespace zelk::sudoku::httpmask
