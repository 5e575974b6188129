/*
 * Serves reads from a buffer that can be peeked, edited and refilled, and falls back to the
 * wrapped connection when it is empty. Unread bytes lie between r_ and w_; reading moves r_,
 * filling moves w_, and edits slide or replace the buffer. An error met while filling is kept in
 * err_ and delivered once, after the bytes that came before it. The connection class forwards to
 * this reader until ReadCached detaches it, and then reads directly.
 */
#include "kernel/common/net/buffered.h"

#include <bit>
#include <cstring>
#include <limits>

namespace zelk::net {
namespace {

// Bounds the loop in Fill, so a source that keeps returning zero bytes without an error can't hold
// it forever.
constexpr int kMaxConsecutiveEmptyReads = 100;

Error ErrNoProgress() { return Error("multiple Read calls return no data or error"); }

// The smallest power of two not below need; need itself when that power would not fit a
// signed 64-bit size.
size_t GrowthSize(size_t need) {
  // 2^62 is the largest power of two that a signed 64-bit size can hold.
  constexpr size_t kMaxPow = size_t{1} << 62;
  if (need > kMaxPow) return need;
  return std::bit_ceil(std::max<size_t>(need, 1));
}

}  // namespace

Error ErrInvalidUnreadByte() { return Error("bufio: invalid use of UnreadByte"); }

// At least 16 bytes, even for a requested size of 0, so an emptied buffer has room to fill.
BufferedReader::BufferedReader(netio::ConnPtr src, size_t size)
    : src_(std::move(src)), buf_(std::max<size_t>(size, 16)) {}

// The buffer is sized to hold all of read_ahead, so the copy fits: 5,000 bytes with the default
// size give a 5,000-byte buffer.
BufferedReader::BufferedReader(netio::ConnPtr src, std::span<const std::byte> read_ahead, size_t size)
    : src_(std::move(src)), buf_(std::max({size, read_ahead.size(), size_t{16}})) {
  if (!read_ahead.empty()) std::memcpy(buf_.data(), read_ahead.data(), read_ahead.size());
  w_ = read_ahead.size();
}

// Makes at most one successful read, and either adds bytes or sets err_ unless the buffer is full.
// The callers' loops rely on this to end.
Task<void> BufferedReader::Fill() {
  // Slide the unread bytes to the front to make room.
  if (r_ > 0) {
    // The ranges may overlap, hence memmove. With r_ = 3 and w_ = 10, seven bytes move to the
    // front and w_ becomes 7.
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ >= buf_.size()) co_return;
  for (int i = 0; i < kMaxConsecutiveEmptyReads; ++i) {
    auto n = co_await src_->Read(std::span(buf_).subspan(w_));
    if (!n) {
      err_ = std::move(n.error());
      co_return;
    }
    // The count is capped at the free room, so w_ can't pass the end of the buffer.
    w_ += std::min(*n, buf_.size() - w_);
    if (*n > 0) co_return;
  }
  err_ = ErrNoProgress();
}

// Fills until n bytes are there or an error stops it. When enough bytes arrived, a pending error
// stays in err_ for a later call; only a short result takes it.
Task<PeekResult> BufferedReader::Peek(size_t n) {
  ForgetUndo();
  if (n > buf_.size()) co_return PeekResult{std::span(buf_).subspan(r_, w_ - r_), ErrBufferFull()};
  while (w_ - r_ < n && !err_) co_await Fill();
  std::optional<Error> err;
  if (size_t avail = w_ - r_; avail < n) {
    n = avail;
    err = TakeErr();
    if (!err) err = ErrBufferFull();
  }
  co_return PeekResult{std::span(buf_).subspan(r_, n), std::move(err)};
}

// Returns how many bytes were really skipped. If 10 are asked for and the stream fails after 4,
// the result is 4 with that error.
Task<DiscardResult> BufferedReader::Discard(size_t n) {
  ForgetUndo();
  size_t remain = n;
  while (remain > 0) {
    size_t skip = w_ - r_;
    if (skip == 0) {
      co_await Fill();
      skip = w_ - r_;
    }
    skip = std::min(skip, remain);
    r_ += skip;
    remain -= skip;
    if (remain == 0) break;
    if (err_) co_return DiscardResult{n - remain, TakeErr()};
  }
  co_return DiscardResult{n, std::nullopt};
}

// Makes at most one read of the source, and none while bytes are buffered, so the result may be
// shorter than p.
Task<Result<size_t>> BufferedReader::Read(std::span<std::byte> p) {
  if (p.empty()) {
    if (w_ > r_) co_return size_t{0};
    if (auto e = TakeErr()) co_return Fail(std::move(*e));
    co_return size_t{0};
  }
  if (r_ == w_) {
    if (auto e = TakeErr()) co_return Fail(std::move(*e));
    if (p.size() >= buf_.size()) {
      // A large read into an empty buffer goes straight into p.
      auto n = co_await src_->Read(p);
      if (!n) co_return Fail(std::move(n.error()));
      if (*n > 0) {
        // These bytes never pass through buf_, so the last one is noted here to let UnreadByte put
        // it back.
        last_byte_ = static_cast<int>(p[*n - 1]);
        last_rune_size_ = -1;
      }
      co_return *n;
    }
    r_ = w_ = 0;
    auto n = co_await src_->Read(std::span(buf_));
    if (!n) co_return Fail(std::move(n.error()));
    if (*n == 0) co_return size_t{0};
    w_ = std::min(*n, buf_.size());
  }
  // Only what is buffered is handed out: with 3 bytes left and room for 10, the caller gets 3 and
  // asks again.
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  last_byte_ = static_cast<int>(buf_[r_ - 1]);
  last_rune_size_ = -1;
  co_return n;
}

Task<Result<std::byte>> BufferedReader::ReadByte() {
  last_rune_size_ = -1;
  // Buffered bytes go out before a pending error, which is looked at only once the buffer is
  // empty.
  while (r_ == w_) {
    if (auto e = TakeErr()) co_return Fail(std::move(*e));
    co_await Fill();
  }
  std::byte c = buf_[r_++];
  last_byte_ = static_cast<int>(c);
  co_return c;
}

Result<void> BufferedReader::UnreadByte() {
  // Refused when nothing can be undone, or when unread bytes start at index 0 and leave no room in
  // front of them.
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return Fail(ErrInvalidUnreadByte());
  if (r_ > 0) {
    --r_;
  } else {
    // The buffer is empty at index 0, as after a large read straight into the caller's memory, so
    // the byte becomes its only content.
    w_ = 1;  // r_ == w_ == 0
  }
  buf_[r_] = static_cast<std::byte>(last_byte_);
  // One undo per read: a second call in a row fails.
  ForgetUndo();
  return {};
}

// Replaces the buffer by one of the growth size for `need`, holding `front` and then the
// buffered bytes from its start.
void BufferedReader::Regrow(size_t need, std::span<const std::byte> front) {
  // The new buffer is filled before the old one is replaced, because the unread bytes are still
  // copied from the old one.
  std::vector<std::byte> grown(GrowthSize(need));
  if (!front.empty()) std::memcpy(grown.data(), front.data(), front.size());
  size_t count = w_ - r_;
  if (count) std::memcpy(grown.data() + front.size(), buf_.data() + r_, count);
  buf_ = std::move(grown);
  r_ = 0;
  w_ = front.size() + count;
}

void BufferedReader::Grow(size_t n) {
  if (buf_.size() < n) Regrow(n, {});
}

// Three cases: grow when the total doesn't fit, slide when only the tail is too small, else copy
// in place. With 16 bytes, r_ = 10 and w_ = 14, adding 8 slides the 4 unread bytes to the front
// and ends with w_ = 12.
bool BufferedReader::AppendData(std::span<const std::byte> data) {
  size_t need = Buffered() + data.size();
  if (buf_.size() < need) Regrow(need, {});
  if (buf_.size() - w_ < data.size()) {
    size_t count = w_ - r_;
    std::memmove(buf_.data(), buf_.data() + r_, count);
    r_ = 0;
    w_ = count;
  }
  if (buf_.size() - w_ < data.size()) return false;
  if (!data.empty()) std::memcpy(buf_.data() + w_, data.data(), data.size());
  w_ += data.size();
  return true;
}

void BufferedReader::PrependData(std::span<const std::byte> data) {
  if (data.empty()) return;
  // Already consumed space in front of r_ is reused without moving anything: with r_ = 6, 4 new
  // bytes go to index 2 and r_ becomes 2.
  if (r_ >= data.size()) {
    r_ -= data.size();
    std::memcpy(buf_.data() + r_, data.data(), data.size());
  } else {
    size_t count = w_ - r_;
    size_t total = data.size() + count;
    if (buf_.size() < total) {
      Regrow(total, data);
    } else {
      // The unread bytes must move back before the new data is copied in, or it would overwrite
      // them.
      std::memmove(buf_.data() + data.size(), buf_.data() + r_, count);
      std::memcpy(buf_.data(), data.data(), data.size());
      r_ = 0;
      w_ = total;
    }
  }
  // The byte before r_ is no longer the last one read, so an undo would put back the wrong one.
  ForgetUndo();
}

// ---------------------------------------------------------------------------------------

BufferedConn::BufferedConn(std::shared_ptr<BufferedReader> reader, netio::ConnPtr conn, bool peeked)
    : r_(std::move(reader)), conn_(std::move(conn)), peeked_(peeked) {}

BufferedReader& BufferedConn::Attached() {
  if (!r_) r_ = std::make_shared<BufferedReader>(conn_);
  return *r_;
}

Task<PeekResult> BufferedConn::Peek(size_t n) {
  // Set before the read, so Peeked() is true even when the peek fails or is still waiting.
  peeked_.store(true);
  auto r = co_await Attached().Peek(n);
  co_return r;
}

Task<DiscardResult> BufferedConn::Discard(size_t n) {
  auto r = co_await Attached().Discard(n);
  co_return r;
}

Task<Result<std::byte>> BufferedConn::ReadByte() {
  if (!r_) {
    std::byte b{};
    auto n = co_await conn_->Read(std::span(&b, 1));
    if (!n) co_return Fail(std::move(n.error()));
    // An empty read has no byte to return, so it becomes an error instead of a zero byte.
    if (*n == 0) co_return Fail(ErrNoProgress());
    co_return b;
  }
  auto r = co_await r_->ReadByte();
  co_return r;
}

Result<void> BufferedConn::UnreadByte() {
  if (!r_) return Fail(ErrInvalidUnreadByte());
  return r_->UnreadByte();
}

void BufferedConn::Grow(size_t n) { Attached().Grow(n); }
bool BufferedConn::AppendData(std::span<const std::byte> data) { return Attached().AppendData(data); }
void BufferedConn::PrependData(std::span<const std::byte> data) { Attached().PrependData(data); }

Task<Result<size_t>> BufferedConn::Read(std::span<std::byte> p) {
  if (!r_) return conn_->Read(p);
  return r_->Read(p);
}

Task<Result<void>> BufferedConn::ReadBuffer(buf::Buffer& b) {
  if (r_ && r_->Buffered() > 0) {
    // A read into an empty span would return 0 and look like success, so a full buffer is reported
    // as an error.
    if (b.FreeLen() == 0) co_return Fail(ErrShortBuffer());
    // The local copy keeps the reader alive even if r_ is reset meanwhile. As bytes are buffered,
    // the read below only copies.
    auto r = r_;
    auto n = co_await r->Read(b.FreeBytes());
    if (!n) co_return Fail(std::move(n.error()));
    if (auto e = b.Extend(*n); !e) co_return Fail(std::move(e.error()));
    co_return Result<void>{};
  }
  auto conn = conn_;
  co_return co_await conn->ReadBuffer(b);
}

// Draining takes two calls: the first returns the bytes and empties the reader, the next finds it
// empty and detaches it.
std::optional<buf::Buffer> BufferedConn::ReadCached() {
  if (!r_) return std::nullopt;
  size_t n = r_->Buffered();
  if (n == 0) {
    r_.reset();
    return std::nullopt;
  }
  auto out = buf::Buffer::Copy(r_->BufferedBytes());
  r_->DropBuffered();
  return out;
}

BufferedConnPtr NewBufferedConn(netio::ConnPtr conn) {
  if (auto bc = std::dynamic_pointer_cast<BufferedConn>(conn)) return bc;
  // The reader takes its own copy of conn, which is moved into the wrapper only on the next line.
  auto reader = std::make_shared<BufferedReader>(conn);
  return std::make_shared<BufferedConn>(std::move(reader), std::move(conn), false);
}

netio::ConnPtr WarpConnWithBioReader(netio::ConnPtr conn, std::shared_ptr<BufferedReader> reader) {
  if (!reader || reader->Buffered() == 0) return conn;
  // conn already yields this reader's bytes first, so another layer over the same reader is not
  // needed.
  if (auto bc = std::dynamic_pointer_cast<BufferedConn>(conn); bc && bc->Reader() == reader) {
    return conn;
  }
  return std::make_shared<BufferedConn>(std::move(reader), std::move(conn), true);
}

netio::ConnPtr WarpConnWithBioReader(netio::ConnPtr conn, std::span<const std::byte> read_ahead) {
  if (read_ahead.empty()) return conn;
  auto reader = std::make_shared<BufferedReader>(conn, read_ahead);
  return std::make_shared<BufferedConn>(std::move(reader), std::move(conn), true);
}

}  // namespace zelk::net
