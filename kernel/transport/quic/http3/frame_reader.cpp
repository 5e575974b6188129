/*
 * Serves frame heads, payloads and integers from a buffer filled by stream reads, with `pos_`
 * marking the first unread byte. Head and Varint parse from there and, if bytes are short, call
 * More and parse again. The reader does not remember how much of a payload is left, so after Head
 * the caller must consume exactly `length` bytes through Payload, Skip or Some before asking for
 * the next head.
 */
#include "kernel/transport/quic/http3/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace zelk::quic::http3 {

namespace {

constexpr size_t kReadChunk = 16 * 1024;

Error EndedInside(const Error& e, std::string_view where) {
  return e.Is(ErrorKind::kEof) ? Error("http3: stream ended inside " + std::string(where)) : e;
}

}  // namespace

std::optional<FrameHead> ParseFrameHead(wire::ByteView in) {
  wire::Reader r(in);
  FrameHead h;
  if (!r.Varint(h.type) || !r.Varint(h.length)) return std::nullopt;
  h.size = r.Pos();
  return h;
}

netio::Task<Result<void>> FrameReader::More() {
  const size_t had = buf_.size();
  buf_.resize(had + kReadChunk);
  auto n = co_await read_(std::as_writable_bytes(std::span(buf_).subspan(had)));
  // Cuts the buffer back to what arrived, or to its old size on failure, so that padding from the
  // resize is not parsed as stream data.
  buf_.resize(had + (n ? *n : 0));
  if (!n) co_return Fail(n.error());
  co_return Result<void>{};
}

void FrameReader::Compact() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
}

netio::Task<Result<std::optional<FrameHead>>> FrameReader::Head() {
  for (;;) {
    if (auto h = ParseFrameHead(wire::ByteView(buf_).subspan(pos_))) {
      pos_ += h->size;
      Compact();
      co_return h;
    }
    if (auto more = co_await More(); !more) {
      // An end is clean only with no unread bytes; leftovers are the start of a head that never
      // completed.
      if (more.error().Is(ErrorKind::kEof) && pos_ == buf_.size()) co_return std::optional<FrameHead>();
      co_return Fail(EndedInside(more.error(), "a frame header"));
    }
  }
}

// Holds all n bytes in memory, so callers must bound n first.
netio::Task<Result<wire::Bytes>> FrameReader::Payload(uint64_t n) {
  while (buf_.size() - pos_ < n) {
    if (auto more = co_await More(); !more) co_return Fail(EndedInside(more.error(), "a frame"));
  }
  wire::Bytes out(buf_.begin() + static_cast<ptrdiff_t>(pos_), buf_.begin() + static_cast<ptrdiff_t>(pos_ + n));
  pos_ += static_cast<size_t>(n);
  Compact();
  co_return out;
}

netio::Task<Result<void>> FrameReader::Skip(uint64_t n) {
  while (n > 0) {
    if (pos_ == buf_.size()) {
      if (auto more = co_await More(); !more) co_return Fail(EndedInside(more.error(), "a frame"));
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf_.size() - pos_));
    pos_ += take;
    n -= take;
    Compact();
  }
  co_return Result<void>{};
}

netio::Task<Result<size_t>> FrameReader::Some(std::span<std::byte> p, uint64_t left) {
  // Capping by `left` keeps a direct read out of the next frame. With 30 bytes buffered, left =
  // 100 and a 4096-byte p, this call gives 30 and the next, with left = 70, reads at most 70.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(p.size(), left));
  if (pos_ < buf_.size()) {
    const size_t n = std::min(want, buf_.size() - pos_);
    std::memcpy(p.data(), buf_.data() + pos_, n);
    pos_ += n;
    Compact();
    co_return n;
  }
  // Nothing buffered: the payload goes straight into the caller's buffer.
  auto n = co_await read_(p.first(want));
  if (!n) co_return Fail(EndedInside(n.error(), "a frame"));
  co_return *n;
}

netio::Task<Result<uint64_t>> FrameReader::Varint() {
  for (;;) {
    wire::Reader r(wire::ByteView(buf_).subspan(pos_));
    uint64_t v = 0;
    if (r.Varint(v)) {
      pos_ += r.Pos();
      Compact();
      co_return v;
    }
    // Unlike in Head, an end of stream keeps its own error kind here.
    if (auto more = co_await More(); !more) co_return Fail(more.error());
  }
}

}  // namespace zelk::quic::http3
