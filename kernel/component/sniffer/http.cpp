/*
 * Finds the host name in the first bytes a client sends over cleartext HTTP/1 or HTTP/2. SniffHTTP
 * chooses the protocol by the HTTP/2 connection preface, and a name found on either path goes
 * through ParseHost, which normalises it or refuses an address literal. Nothing is kept between
 * calls, so each call parses its data from the first byte again. When the data ends too early, the
 * error names the total length needed to get further, which lets a caller retry with a longer
 * prefix.
 */
#include "kernel/component/sniffer/http.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "kernel/common/netio/addr.h"
#include "kernel/component/sniffer/errors.h"

namespace zelk::sniffer {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::array<std::string_view, 9> kMethods = {"GET",     "POST",    "HEAD",  "PUT",  "DELETE",
                                                      "OPTIONS", "CONNECT", "PATCH", "TRACE"};
constexpr size_t kFrameHeader = 9;
// HTTP/2's initial limit on a frame payload; a sender may go beyond it only after its peer has
// announced a larger one.
constexpr uint32_t kMaxFramePayload = 16384;
constexpr uint8_t kHeaders = 1, kSettings = 4, kContinuation = 9;
// Flag bits have a meaning per frame type: 0x1 is an acknowledgement on SETTINGS but something
// else on HEADERS, so kAck is tested only together with kSettings.
constexpr uint8_t kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

// `n` counts from the start of the data; it is not the number of bytes still missing.
Result<std::string> NeedMore(size_t n) { return Fail(ErrNeedAtLeastData(static_cast<int64_t>(n))); }
Result<std::string> GiveUp() { return Fail(ErrNoClue()); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsSpace(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The host part of "host:port" or "[host]:port" (a single colon, or brackets around the
// host); nothing when the text is not of that form. In place: most values have no port.
std::optional<std::string_view> HostOfHostPort(std::string_view s) {
  const size_t colon = s.rfind(':');
  // An empty text also returns here, before s.front() is read.
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t rest = 0;
  if (s.front() == '[') {
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the host is "::1".
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    rest = end + 1;
  } else {
    host = s.substr(0, colon);
    // A second colon means a bare IPv6 address such as "2001:db8::1", whose last group must not be
    // taken for a port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    rest = colon;
  }
  if (s.find_first_of("[]", rest) != std::string_view::npos) return std::nullopt;
  if (s.front() != '[' && host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// Only texts of digits and dots, or with a colon, can be address literals.
bool MaybeIP(std::string_view host) {
  return host.find(':') != std::string_view::npos || host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// A host from a target or header value: port and brackets removed, trailing dots dropped,
// lower case; an address literal is refused.
Result<std::string> ParseHost(std::string_view text) {
  if (text.empty()) return GiveUp();
  std::string_view part = HostOfHostPort(text).value_or(text);
  // "[::1]" without a port is not of the host:port form, so its brackets are still there.
  if (part.size() >= 2 && part.front() == '[' && part.back() == ']') part = part.substr(1, part.size() - 2);
  while (!part.empty() && part.back() == '.') part.remove_suffix(1);
  if (part.empty()) return GiveUp();
  std::string host(part);
  std::transform(host.begin(), host.end(), host.begin(), Lower);
  // Tested after the trailing dots are gone, so "1.2.3.4." is refused as an address too.
  if (MaybeIP(host) && netio::ParseIP(host)) return Fail(ErrHostIsIP());
  return host;
}

// The Host header, walking CR LF lines from the request line. A value folded onto the next
// lines (obsolete line folding, RFC 9112 section 5.2) is joined with single spaces.
Result<std::string> HostFromHeaders(std::string_view data) {
  size_t pos = 0;
  for (;;) {
    size_t eol = data.find("\r\n", pos);
    // The end of the line could be anywhere ahead, so just one more byte is requested.
    if (eol == std::string_view::npos) return NeedMore(data.size() + 1);
    std::string_view line = data.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) return GiveUp();
    size_t colon = line.find(':');
    // The request line passes through here as well and is skipped: the text before its first
    // colon, if it has one, starts with the method and is not "host".
    if (colon == std::string_view::npos || !EqualFold(line.substr(0, colon), "host")) continue;
    std::string_view value = Trim(line.substr(colon + 1));
    // The first byte after the line tells whether the value goes on; waiting for it keeps
    // every answer the same however the request is cut.
    std::string joined;
    while (pos == data.size() || IsSpace(data[pos])) {
      if (pos == data.size()) return NeedMore(data.size() + 1);
      size_t next = data.find("\r\n", pos);
      if (next == std::string_view::npos) return NeedMore(data.size() + 1);
      // With an empty first line `joined` stays empty, and the first non-empty part is then added
      // without a leading space. "Host: a" followed by " b" gives "a b".
      if (joined.empty()) joined = value;
      if (auto part = Trim(data.substr(pos, next - pos)); !part.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += part;
      }
      pos = next + 2;
    }
    return ParseHost(joined.empty() ? value : std::string_view(joined));
  }
}

Result<std::string> SniffHTTP1(std::string_view data) {
  size_t sp = data.find(' ');
  if (sp == std::string_view::npos) {
    for (auto m : kMethods) {
      // Without a space yet, the data may still be the start of a method: "PO" can become POST, so
      // a third byte is requested, while "GETX" fits none and fails.
      if (data.size() <= m.size() && EqualFold(data, m.substr(0, data.size()))) return NeedMore(data.size() + 1);
    }
    return Fail(ErrNotHTTP());
  }
  std::string_view method = data.substr(0, sp);
  if (std::none_of(kMethods.begin(), kMethods.end(), [&](auto m) { return EqualFold(method, m); })) {
    return Fail(ErrNotHTTP());
  }
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) return NeedMore(data.size() + 1);
  std::string_view line = data.substr(0, eol);
  // "GET / HTTP/1.1" has exactly 14 characters and is among the shortest lines accepted.
  if (line.size() < 14) return GiveUp();
  size_t sp2 = line.find(' ', sp + 1);
  // Two spaces in a row would make the target empty; refusing that keeps target.front() below
  // valid.
  if (sp >= line.size() || sp2 == std::string_view::npos || sp2 == sp + 1) return GiveUp();
  std::string_view target = line.substr(sp + 1, sp2 - sp - 1);
  // These two target forms carry no host, so only the Host header can name it.
  if (target.front() == '*' || target.front() == '/') return HostFromHeaders(data);
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    target.remove_prefix(scheme + 3);
  }
  target = target.substr(0, target.find_first_of("/?#"));
  if (size_t at = target.find('@'); at != std::string_view::npos) target.remove_prefix(at + 1);
  // Any failure here, an address literal included, falls back to the Host header.
  if (auto host = ParseHost(target)) return host;
  return HostFromHeaders(data);
}

struct InflaterDeleter {
  void operator()(nghttp2_hd_inflater* p) const { nghttp2_hd_inflate_del(p); }
};

// Decodes a header block fragment by fragment and keeps the two fields that name the host.
class HeaderBlock {
 public:
  HeaderBlock() {
    nghttp2_hd_inflater* p = nullptr;
    // On failure the pointer stays null and Feed reports false, so the constructor needs no error
    // of its own.
    if (nghttp2_hd_inflate_new(&p) == 0) inflater_.reset(p);
  }
  // False when the decoder failed.
  bool Feed(std::span<const std::byte> in) {
    if (!inflater_) return false;
    auto* at = reinterpret_cast<const uint8_t*>(in.data());
    size_t left = in.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // The final 0 says that more of the block may follow, so a fragment may end in the middle of
      // a field.
      ssize_t rv = nghttp2_hd_inflate_hd2(inflater_.get(), &nv, &flags, at, left, 0);
      if (rv < 0) return false;
      at += rv;
      left -= static_cast<size_t>(rv);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        // The values are copied because the decoder owns the memory behind `nv`. Exact comparison
        // is enough, as HTTP/2 field names are lower case.
        if (name == ":authority")
          authority_ = value;
        else if (name == "host")
          host_ = value;
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) nghttp2_hd_inflate_end_headers(inflater_.get());
      // One call emits at most one field, so the loop goes on after an emit even with no input
      // left, until the decoder has nothing more to give.
      if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return true;
    }
  }
  const std::optional<std::string>& Authority() const { return authority_; }
  const std::optional<std::string>& Host() const { return host_; }

 private:
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater_;
  std::optional<std::string> authority_;
  std::optional<std::string> host_;
};

// Big-endian: the bytes 00 01 2c give 300. At least three bytes must be present from `at`.
uint32_t U24(std::span<const std::byte> d, size_t at) {
  return std::to_integer<uint32_t>(d[at]) << 16 | std::to_integer<uint32_t>(d[at + 1]) << 8 |
         std::to_integer<uint32_t>(d[at + 2]);
}

Result<std::string> SniffHTTP2(std::span<const std::byte> data) {
  HeaderBlock block;
  size_t consumed = kPreface.size();
  // The stream whose header block is unfinished. While it is set, only CONTINUATION frames of that
  // stream may follow.
  std::optional<uint32_t> open;
  bool first = true;
  for (;;) {
    // The subtraction cannot wrap: the caller has matched the whole preface, and `consumed` later
    // moves only past frames that are completely present.
    if (data.size() - consumed < kFrameHeader) return NeedMore(consumed + kFrameHeader);
    const size_t length = U24(data, consumed);
    const uint8_t type = std::to_integer<uint8_t>(data[consumed + 3]);
    const uint8_t flags = std::to_integer<uint8_t>(data[consumed + 4]);
    // The top bit of the stream identifier is reserved and is masked off.
    const uint32_t stream =
        (U24(data, consumed + 5) << 8 | std::to_integer<uint32_t>(data[consumed + 8])) & 0x7fffffffu;
    // A client's first frame after the preface must be SETTINGS, and not an acknowledgement.
    if (first && (type != kSettings || (flags & kAck))) return GiveUp();
    first = false;
    if (length > kMaxFramePayload) return GiveUp();
    // SETTINGS belongs to stream 0 and holds entries of six bytes; an acknowledgement is empty.
    if (type == kSettings && (stream != 0 || ((flags & kAck) ? length != 0 : length % 6 != 0))) {
      return GiveUp();
    }
    const size_t payloadAt = consumed + kFrameHeader;
    const size_t buffered = std::min(length, data.size() - payloadAt);
    const size_t frameEnd = payloadAt + length;
    if (!open) {
      if (type == kContinuation || (type == kHeaders && stream == 0)) return GiveUp();
      if (type != kHeaders) {
        if (buffered < length) return NeedMore(frameEnd);
        consumed = frameEnd;
        continue;
      }
    } else if (type != kContinuation || stream != *open) {
      return GiveUp();
    }

    // Bounds of the header fragment within the payload. With length 50, ten bytes of padding and a
    // priority field, `start` goes to 1 and then 6 and `end` is 40, leaving 34 bytes to decode.
    size_t start = 0, end = length;
    if (type == kHeaders && (flags & kPadded)) {
      if (length == 0) return GiveUp();
      if (buffered < 1) return NeedMore(payloadAt + 1);
      const size_t pad = std::to_integer<uint8_t>(data[payloadAt]);
      if (pad >= length) return GiveUp();
      start = 1;
      end = length - pad;
    }
    if (type == kHeaders && (flags & kPriority)) {
      if (end - start < 5) return GiveUp();
      start += 5;
    }
    const size_t fedEnd = std::min(end, buffered);
    if (start < fedEnd) {
      bool ok = block.Feed(data.subspan(payloadAt + start, fedEnd - start));
      // Answers as soon as a name is decoded, even if the frame is incomplete or the decoder
      // failed after it. Pseudo-header fields come before regular ones, so a host field without
      // :authority means none is to follow.
      if (block.Authority()) return ParseHost(*block.Authority());
      if (block.Host()) return ParseHost(*block.Host());
      if (!ok) return GiveUp();
    }
    const bool fedAll = fedEnd == end;
    if ((flags & kEndHeaders) && (start == end || fedAll)) return GiveUp();
    if (buffered < length) {
      // Only padding is outstanding; the next useful byte lies in the frame after this one.
      if (fedAll) return NeedMore(frameEnd);
      if (buffered <= start) return NeedMore(payloadAt + start + 1);
      return NeedMore(data.size() + 1);
    }
    // Without END_HEADERS the block goes on, and the same decoder must take the following
    // CONTINUATION frames in order.
    open = stream;
    consumed = frameEnd;
  }
}

}  // namespace

Result<std::string> SniffHTTP(std::span<const std::byte> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.size() < kPreface.size()) {
    // "P" could begin the preface or POST, so the choice waits for another byte; "PO" goes to
    // HTTP/1 at once. Empty data matches here too and asks for one byte.
    if (kPreface.starts_with(text)) return NeedMore(text.size() + 1);
    return SniffHTTP1(text);
  }
  if (text.starts_with(kPreface)) return SniffHTTP2(data);
  return SniffHTTP1(text);
}

}  // namespace zelk::sniffer
