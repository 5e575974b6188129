/*
 * Wraps a connection so that its first write leaves as an HTTP request and its first read drops
 * the HTTP response head. HTTPObfs holds the per-proxy settings and builds the request; each
 * HTTPConn keeps its own two flags, one per direction, and steps aside once they are set. Write
 * splits the caller's data between the request path and the body. Read looks for the end of the
 * head in one segment and keeps in buf_ whatever the caller's span could not take.
 */
#include "kernel/transport/ssr/obfs/http.h"

#include <cstring>

#include <fmt/format.h>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/convert/names.h"
#include "kernel/transport/ssr/obfs/plugins.h"
#include "kernel/transport/ssr/tools/tools.h"

namespace zelk::ssr::obfs {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kBoundaryChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text; otherwise the "\n" inside a fresh "\r\n" would
  // match again and the loop would not end.
  for (size_t at = s.find(from); at != s.npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Returns at least one element, an empty one for empty input, so the random pick over the list has
// a bound above zero. The views point into s, whose storage must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == s.npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string_view HTTPUserAgent(size_t i) {
  // Two entries of our own; the rest is the kernel's list of Chrome agents.
  if (i == 0)
    return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/65.0.3325.162 Safari/537.36";
  if (i == 2)
    return "Mozilla/5.0 (Linux; Android 7.0; Moto C Build/NRD90M.059) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/69.0.3497.100 Mobile Safari/537.36";
  return convert::kUserAgents[i % convert::kUserAgents.size()];
}

std::vector<std::byte> HTTPObfs::Request(std::span<const std::byte> head, std::span<const std::byte> body) const {
  std::string hosts = base_.host;
  std::string custom;
  if (!base_.param.empty()) {
    auto hash = base_.param.find('#');
    // Text before '#' is the host list and text after it replaces the default headers. Line breaks
    // may be given as a real newline or as a backslash followed by 'n'; both become CRLF.
    if (hash != std::string::npos) {
      hosts = base_.param.substr(0, hash);
      custom = base_.param.substr(hash + 1);
      ReplaceAll(custom, "\n", "\r\n");
      ReplaceAll(custom, "\\n", "\r\n");
    } else {
      hosts = base_.param;
    }
  }
  auto list = Split(hosts, ',');
  auto host = list[size_t(tools::RandIntN(int64_t(list.size())))];

  std::string text;
  text.reserve(head.size() * 3 + custom.size() + 512);
  text += post_ ? "POST /" : "GET /";
  static const char* kHex = "0123456789abcdef";
  // Each byte takes three characters, high nibble first: 0x78 becomes "%78". The reserve above
  // counts on this factor of three.
  for (auto c : head) {
    text += '%';
    text += kHex[uint8_t(c) >> 4];
    text += kHex[uint8_t(c) & 15];
  }
  text += " HTTP/1.1\r\nHost: ";
  text += host;
  if (base_.port != 80) fmt::format_to(std::back_inserter(text), ":{}", base_.port);
  text += "\r\n";
  if (!custom.empty()) {
    text += custom;
    text += "\r\n\r\n";
  } else {
    text += "User-Agent: ";
    text += HTTPUserAgent(size_t(tools::RandIntN(kHTTPUserAgentCount)));
    text +=
        "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
        "\r\nAccept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
    if (post_) {
      text += "Content-Type: multipart/form-data; boundary=";
      for (int i = 0; i < 32; ++i) text += kBoundaryChars[size_t(tools::RandIntN(int64_t(kBoundaryChars.size())))];
      text += "\r\n";
    }
    text += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
  }
  std::vector<std::byte> out(text.size() + body.size());
  std::memcpy(out.data(), text.data(), text.size());
  if (!body.empty()) std::memcpy(out.data() + text.size(), body.data(), body.size());
  return out;
}

netio::ConnPtr HTTPObfs::StreamConn(netio::ConnPtr c) const {
  return std::make_shared<HTTPConn>(std::move(c), std::static_pointer_cast<const HTTPObfs>(shared_from_this()));
}

netio::Task<Result<size_t>> HTTPConn::Write(std::span<const std::byte> p) {
  if (has_sent_header_) co_return co_await conn_->Write(p);
  // With a 16-byte IV, h is 46. Up to 110 bytes go into the path whole; 200 bytes give a head of
  // 46 to 110 bytes and leave the rest for the body. The arithmetic is signed so that data shorter
  // than h gives a negative difference instead of wrapping.
  int64_t h = int64_t(obfs_->iv_size()) + 30;
  size_t head_len = p.size();
  if (int64_t(p.size()) - h > 64) head_len = size_t(h + tools::RandIntN(65));
  auto req = obfs_->Request(p.first(head_len), p.subspan(head_len));
  auto w = co_await conn_->Write(req);
  if (!w) co_return Fail(w.error());
  has_sent_header_ = true;
  // The caller is told about its own bytes, not the longer request that was written.
  co_return p.size();
}

netio::Task<Result<size_t>> HTTPConn::Read(std::span<std::byte> p) {
  // Leftovers come before the flag check, because has_recv_header_ is already set while buf_ still
  // holds bytes that precede anything on the socket.
  if (!buf_.empty()) co_return tools::DrainFront(buf_, buf_off_, p);
  if (has_recv_header_) co_return co_await conn_->Read(p);
  auto b = buf::Buffer::New(32768);
  auto n = co_await conn_->Read(b.FreeBytes());
  if (!n) co_return Fail(n.error());
  b.Truncate(*n);
  std::string_view got(reinterpret_cast<const char*>(b.Bytes().data()), *n);
  auto at = got.find(kHeadEnd);
  if (at == got.npos) co_return Fail(ErrEOF());
  has_recv_header_ = true;
  auto rest = b.Bytes().subspan(at + kHeadEnd.size());
  size_t copied = std::min(rest.size(), p.size());
  std::memcpy(p.data(), rest.data(), copied);
  buf_.assign(rest.begin() + long(copied), rest.end());
  buf_off_ = 0;
  // A read yields at least one byte: a head that ended the segment is followed by the stream.
  if (copied == 0) co_return co_await conn_->Read(p);
  co_return copied;
}

ObfsPtr NewHTTPObfs(const Base& base, bool post) { return std::make_shared<HTTPObfs>(base, post); }

}  // namespace zelk::ssr::obfs
