/*
 * Turns an HTTP/1.1 body into a plain byte stream. bodyFramingOf reads the framing from two header
 * values, and Read follows it: left_ holds the bytes still due in the body or the current chunk,
 * or -1 when the body runs to the end of the connection. For chunked bodies nextChunk refills
 * left_ from a size line, and at the zero chunk gathers the trailers and sets done_. A fault stays
 * in failed_, so later reads report it again.
 */
#include "kernel/transport/sudoku/obfs/httpmask/http_body.h"

#include <charconv>

#include "kernel/transport/sudoku/obfs/sudoku/text.h"
#include "kernel/transport/ws/http_head.h"

namespace zelk::sudoku::httpmask {
namespace {

constexpr size_t kMaxChunkLine = 4096;
// The closing empty line counts too, so at most 63 trailer lines fit before it.
constexpr int kMaxTrailerLines = 64;

}  // namespace

Result<BodyFraming> bodyFramingOf(std::string_view transferEncoding, std::string_view contentLength) {
  BodyFraming f;
  if (LowerASCII(transferEncoding).find("chunked") != std::string::npos) {
    f.chunked = true;
    return f;
  }
  const std::string_view cl = TrimSpace(contentLength);
  if (cl.empty()) return f;
  int64_t n = -1;
  auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  // The parse stops at the first character that is not a digit, so "12abc" fails the end check;
  // "-5" parses and is caught by the sign check.
  if (ec != std::errc() || end != cl.data() + cl.size() || n < 0) return Fail(Error("invalid content-length"));
  f.length = n;
  return f;
}

HTTPBody::HTTPBody(net::BufferedConnPtr conn, BodyFraming framing, std::function<void()> onClose)
    : conn_(std::move(conn)), framing_(framing), on_close_(std::move(onClose)) {
  if (!framing_.chunked) {
    left_ = framing_.length;
    done_ = left_ == 0;
  } else {
    // Zero makes the first Read fetch a chunk size line.
    left_ = 0;
  }
}

// Runs the hook for a body dropped without Close; after Close the hook is already empty.
HTTPBody::~HTTPBody() {
  if (on_close_) on_close_();
}

Result<void> HTTPBody::Close() {
  // The hook is taken out before it is called, so neither a second Close nor the destructor can
  // run it again.
  if (auto f = std::exchange(on_close_, nullptr)) f();
  return conn_->Close();
}

std::string HTTPBody::Trailer(std::string_view name) const { return ws::HeaderGet(trailers_, name); }

netio::Task<Result<std::string>> HTTPBody::line() {
  std::string l;
  for (;;) {
    auto b = co_await conn_->ReadByte();
    if (!b) co_return Fail(b.error().Is(ErrorKind::kEof) ? ErrUnexpectedEOF() : b.error());
    const char c = char(*b);
    if (c == '\n') break;
    l += c;
    if (l.size() > kMaxChunkLine) co_return Fail(Error("http: chunk line too long"));
  }
  if (!l.empty() && l.back() == '\r') l.pop_back();
  co_return l;
}

// Reads the next chunk size line; at the last chunk reads the trailers and ends the body.
netio::Task<Result<void>> HTTPBody::nextChunk() {
  auto l = co_await line();
  if (!l) co_return Fail(l.error());
  // Cuts off chunk extensions: "1a;x=y" leaves "1a", which is 26 bytes. Without a semicolon the
  // whole line is kept.
  std::string_view s = TrimSpace(std::string_view(*l).substr(0, l->find(';')));
  uint64_t size = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), size, 16);
  // The cap of 2^40 also keeps the cast to int64_t below from going negative.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || size > (uint64_t(1) << 40)) {
    co_return Fail(Error("http: malformed chunked encoding"));
  }
  if (size > 0) {
    left_ = int64_t(size);
    co_return Result<void>{};
  }
  for (int i = 0; i < kMaxTrailerLines; ++i) {
    auto t = co_await line();
    if (!t) co_return Fail(t.error());
    if (t->empty()) {
      done_ = true;
      co_return Result<void>{};
    }
    const size_t colon = t->find(':');
    if (colon == std::string::npos) continue;
    ws::Header one;
    ws::HeaderSet(one, TrimSpace(std::string_view(*t).substr(0, colon)),
                  std::string(TrimSpace(std::string_view(*t).substr(colon + 1))));
    for (auto& [k, v] : one) trailers_.emplace(k, std::move(v));
  }
  co_return Fail(Error("http: too many trailers"));
}

netio::Task<Result<size_t>> HTTPBody::Read(std::span<std::byte> p) {
  if (failed_) co_return Fail(*failed_);
  if (framing_.chunked && !done_ && left_ == 0) {
    if (auto r = co_await nextChunk(); !r) {
      failed_ = r.error();
      co_return Fail(r.error());
    }
  }
  // Checked after nextChunk, which may just have reached the last chunk.
  if (done_) co_return Fail(ErrEOF());
  if (p.empty()) co_return size_t{0};
  // Stops the read at the edge of the body or chunk: with 100 bytes left, a 4096-byte buffer is
  // cut to 100, and the framing that follows stays unread.
  if (left_ >= 0 && int64_t(p.size()) > left_) p = p.first(size_t(left_));
  auto n = co_await conn_->Read(p);
  if (!n) {
    // The end of the connection is a proper end only for a body without a known length; otherwise
    // data is missing.
    if (n.error().Is(ErrorKind::kEof) && left_ < 0) {
      done_ = true;
      co_return Fail(ErrEOF());
    }
    failed_ = n.error().Is(ErrorKind::kEof) ? ErrUnexpectedEOF() : n.error();
    co_return Fail(*failed_);
  }
  if (left_ >= 0) {
    left_ -= int64_t(*n);
    if (left_ == 0) {
      if (framing_.chunked) {
        // Chunk data is followed by an empty line, which must be gone before the next size line is
        // read.
        auto crlf = co_await line();
        if (!crlf || !crlf->empty()) {
          failed_ = crlf ? Error("http: malformed chunked encoding") : crlf.error();
          // The bytes of this read are good; the next read reports the fault.
        }
      } else {
        done_ = true;
      }
    }
  }
  co_return *n;
}

netio::Task<Result<std::string>> readBodyLimited(netio::Conn& body, size_t limit) {
  std::string out;
  std::array<std::byte, 4096> buf;
  // Stopping at the limit looks the same to the caller as a body that ended there.
  while (out.size() < limit) {
    const size_t want = std::min(buf.size(), limit - out.size());
    auto n = co_await body.Read(std::span(buf).first(want));
    if (!n) {
      if (n.error().Is(ErrorKind::kEof)) break;
      co_return Fail(std::move(n.error()));
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

}  // namespace zelk::sudoku::httpmask
