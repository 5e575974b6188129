/*
 * Disguises a byte stream as a WebSocket upgrade over HTTP/1.1. The client's first Write puts its
 * bytes behind a GET head as the request body, and the server's first Write sends a 101 head
 * before its own bytes. The first successful Read on either side strips the peer's head and keeps
 * what lies behind it in buf_, which Drain hands out before the connection is read again. Reading
 * and writing have separate first-time flags, so neither direction waits for the other, and once
 * both are cleared and buf_ is empty, calls go straight to conn_.
 */
#include "kernel/transport/simple-obfs/http.h"

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "kernel/common/convert/base64.h"
#include "kernel/common/pool/alloc.h"
#include "kernel/common/utils/bytes.h"
#include "kernel/common/utils/random.h"

namespace zelk::obfs {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Non-cryptographic choices (user agent, server version): a uniform value in [lo, hi].
int RandInt(int lo, int hi) { return lo + int(utils::FastRandomBelow(uint64_t(hi - lo) + 1)); }

// The static is filled on the first call and kept for the life of the process, so successive
// responses name the same server version, as one real server would.
const std::pair<int, int>& ServerVersion() {
  static const std::pair<int, int> v{RandInt(0, 10), RandInt(0, 11)};
  return v;
}

// The 16 random bytes encode to 24 characters, the last two being the padding "==".
std::string RandomKey() {
  std::string raw(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size()));
  return convert::EncodeBase64(raw, convert::Alphabet::kURL, true);
}

// Needs offset <= buf.size(). With 5 bytes buffered and room for 3, two calls give 3 and then 2
// bytes.
size_t Drain(std::vector<std::byte>& buf, size_t& offset, std::span<std::byte> p) {
  size_t n = std::min(p.size(), buf.size() - offset);
  std::memcpy(p.data(), buf.data() + offset, n);
  offset += n;
  // An empty buffer is the sign for Read to go back to the connection, so the drained one is
  // released and the offset starts again at 0 for the next fill.
  if (offset == buf.size()) {
    buf.clear();
    buf.shrink_to_fit();
    offset = 0;
  }
  return n;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct RequestHeadInfo {
  bool accepted = false;
  size_t body_len = 0;
};

// Only what the camouflage needs: the method, the first Connection value, the body length.
Result<RequestHeadInfo> ParseRequestHead(std::string_view head) {
  auto eol = head.find("\r\n");
  auto line = head.substr(0, eol);
  // For "GET / HTTP/1.1" the spaces are at 3 and 5 and the version starts at 6. A further space
  // inside the target moves the version check onto the wrong text and the request is refused.
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == line.npos ? line.npos : line.find(' ', sp1 + 1);
  if (sp2 == line.npos || !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return Failf("malformed HTTP request {:?}", std::string(line));
  RequestHeadInfo info;
  std::optional<std::string> connection;
  // Relies on the head holding at least one CRLF; the server passes it up to and including the
  // blank line.
  size_t pos = eol + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == head.npos) end = head.size();
    auto field = head.substr(pos, end - pos);
    pos = end + 2;
    if (field.empty()) break;
    auto colon = field.find(':');
    if (colon == field.npos) return Failf("malformed MIME header line: {}", std::string(field));
    auto name = field.substr(0, colon);
    auto value = Trim(field.substr(colon + 1));
    // A later Connection line is ignored, while a repeated Content-Length replaces the earlier
    // value.
    if (IEquals(name, "Connection") && !connection) connection = std::string(value);
    if (IEquals(name, "Content-Length")) {
      size_t n = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value has to be digits: an empty value, a sign, trailing text or a number too
      // large for size_t ends here.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size())
        return Failf("bad Content-Length {:?}", std::string(value));
      if (n > kMaxRequestBody) return Fail(Error("http: request body too large"));
      info.body_len = n;
    }
  }
  // A missing Connection header compares unequal too. The value must be exactly "Upgrade", case
  // included. Refusal is no parse error: the caller decides what to make of it.
  info.accepted = line.substr(0, sp1) == "GET" && connection == "Upgrade";
  return info;
}

}  // namespace

Result<std::string> RequestHead(std::string_view host, std::string_view port, size_t body_len) {
  // Blanks, line breaks and slashes would change the structure of the head, so they are refused
  // before any text is built.
  for (char c : host)
    if (uint8_t(c) <= 0x20 || c == '/' || c == 0x7F)
      return Failf("parse \"http://{}/\": invalid character in host name", std::string(host));
  // 80 is the default port of HTTP and is left out of the Host line.
  std::string host_line = port == "80" ? std::string(host) : fmt::format("{}:{}", host, port);
  std::string head = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: curl/7.{}.{}\r\n", host_line,
                                 RandInt(0, 53), RandInt(0, 1));
  if (body_len > 0) head += fmt::format("Content-Length: {}\r\n", body_len);
  head += fmt::format("Connection: Upgrade\r\nSec-Websocket-Key: {}\r\nUpgrade: websocket\r\n\r\n", RandomKey());
  return head;
}

netio::Task<Result<size_t>> HTTPObfs::Write(std::span<const std::byte> p) {
  if (!first_request_) co_return co_await conn_->Write(p);
  auto head = RequestHead(host_, port_, p.size());
  if (!head) co_return Fail(head.error());
  // Cleared only once the head could be built, but before the write: a refused host leaves the
  // flag set, while a failed write does not lead to a second head.
  first_request_ = false;
  // Head and body leave in a single write. The result counts only the caller's bytes, not the
  // head.
  std::vector<std::byte> out(head->size() + p.size());
  std::memcpy(out.data(), head->data(), head->size());
  if (!p.empty()) std::memcpy(out.data() + head->size(), p.data(), p.size());
  auto w = co_await conn_->Write(out);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<size_t>> HTTPObfs::Read(std::span<std::byte> p) {
  if (!buf_.empty()) co_return Drain(buf_, offset_, p);
  if (!first_response_) co_return co_await conn_->Read(p);
  auto region = pool::Get(32 * 1024);
  // One read of up to 32 KiB has to bring the complete head; without its end the caller gets EOF.
  auto n = co_await conn_->Read(region.span());
  if (!n) {
    (void)pool::Put(region);
    co_return Fail(n.error());
  }
  auto got = utils::AsText(region.span().first(*n));
  auto at = got.find(kHeadEnd);
  if (at == got.npos) {
    (void)pool::Put(region);
    co_return Fail(ErrEOF());
  }
  first_response_ = false;
  auto payload = region.span().subspan(at + kHeadEnd.size(), *n - at - kHeadEnd.size());
  // The payload points into the pooled region, so it is copied before the region goes back.
  buf_.assign(payload.begin(), payload.end());
  (void)pool::Put(region);
  offset_ = 0;
  // A head without payload: the payload is the next bytes of the stream (a read returns at
  // least one byte).
  if (buf_.empty()) co_return co_await conn_->Read(p);
  co_return Drain(buf_, offset_, p);
}

netio::Task<Result<size_t>> HTTPObfsServer::Read(std::span<std::byte> p) {
  if (!buf_.empty()) co_return Drain(buf_, offset_, p);
  if (!first_request_) co_return co_await conn_->Read(p);
  // The head, then the whole body it announces; bytes behind the body stay buffered too.
  std::vector<std::byte> in;
  size_t head_end = std::string_view::npos;
  std::array<std::byte, 4096> chunk;
  while (head_end == std::string_view::npos) {
    // Tested before each read, so the buffer can pass the limit by up to one chunk of 4096 bytes.
    if (in.size() > kMaxRequestHead) co_return Fail(Error("http: request head too large"));
    auto n = co_await conn_->Read(chunk);
    if (!n) co_return Fail(n.error());
    // The end mark may be split between two reads, for example "\r\n\r" and then "\n". Starting
    // three bytes back finds it without searching the older bytes again.
    size_t from = in.size() >= 3 ? in.size() - 3 : 0;
    in.insert(in.end(), chunk.begin(), chunk.begin() + long(*n));
    auto at = utils::AsText(in).find(kHeadEnd, from);
    if (at != std::string_view::npos) head_end = at + kHeadEnd.size();
  }
  auto info = ParseRequestHead(utils::AsText(std::span(in).first(head_end)));
  if (!info) co_return Fail(info.error());
  // A well-formed request that is no upgrade looks to the caller like a closed connection.
  if (!info->accepted) co_return Fail(ErrEOF());
  // head_end never exceeds in.size(), so the unsigned subtraction cannot wrap.
  while (in.size() - head_end < info->body_len) {
    auto n = co_await conn_->Read(chunk);
    if (!n) co_return Fail(n.error());
    in.insert(in.end(), chunk.begin(), chunk.begin() + long(*n));
  }
  first_request_ = false;
  buf_.assign(in.begin() + long(head_end), in.end());
  offset_ = 0;
  // Without a body or further bytes there is nothing to drain, so this call waits for the next
  // bytes of the stream.
  if (buf_.empty()) co_return co_await conn_->Read(p);
  co_return Drain(buf_, offset_, p);
}

netio::Task<Result<size_t>> HTTPObfsServer::Write(std::span<const std::byte> p) {
  if (first_response_) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &local);
    auto [major, minor] = ServerVersion();
    auto head = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.{}.{}\r\nDate: {}\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        major, minor, date, RandomKey());
    // The head is a write of its own and the flag falls only after it succeeded; the caller's
    // bytes follow separately below.
    auto w = co_await conn_->Write(std::as_bytes(std::span(head)));
    if (!w) co_return Fail(w.error());
    first_response_ = false;
  }
  co_return co_await conn_->Write(p);
}

std::shared_ptr<HTTPObfs> NewHTTPObfs(netio::ConnPtr conn, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}
std::shared_ptr<HTTPObfsServer> NewHTTPObfsServer(netio::ConnPtr conn) {
  return std::make_shared<HTTPObfsServer>(std::move(conn));
}

}  // namespace zelk::obfs
