/*
 * Carries a byte stream as sealed, length-prefixed frames and opens them again. V4Conn creates its
 * V4Writer and V4Reader at first use, each with a key derived from the psk and that direction's
 * salt. Both sides count a nonce that advances once per sealed piece, so frames must be opened in
 * exactly the order they were sealed. Write cuts data by a growing size limit, whereas
 * WritePacketFrame keeps each datagram in one frame. WriteTo and ReadFrom relay whole streams
 * through the same reader and writer.
 */
#include "kernel/transport/snell/v4conn.h"

#include <cstring>

#include <openssl/rand.h>

#include "kernel/transport/snell/cipher.h"
#include "kernel/transport/snell/padding.h"

namespace zelk::snell {
namespace {

constexpr size_t kTag = shadowaead::kTagSize;
// With 300 bytes of padding the limit is 1105, and 16 + 23 + 300 + 1105 + 16 fills 1460 bytes.
constexpr size_t kFirstLimitBase = 1405;  // 1460 - 16 (salt) - 23 - 16, before the padding

// The even-indexed bytes shared by the padding and the sealed payload change places; doing it
// twice restores them.
void Interleave(std::span<std::byte> padding, std::span<std::byte> sealed) {
  // The shorter span bounds the exchange, and the sealed part includes its tag. For 300 bytes of
  // padding and a 10-byte payload (26 sealed) 13 pairs change places.
  size_t n = std::min(padding.size(), sealed.size());
  for (size_t j = 0; j < n; j += 2) std::swap(padding[j], sealed[j]);
}

}  // namespace

Error ErrV4FrameTooLarge() { return Error("snell v4 frame too large"); }
Error ErrV4ZeroChunkWithPadding() { return Error("snell v4 zero chunk with padding"); }
Error ErrV4InvalidFrameHeader() { return Error("snell v4 invalid frame header"); }

// Returns the limit for the next frame and prepares the one after it. With 300 bytes of padding
// the limits run 1105, 2526, 3947 and so on up to 16383. WritePacketFrame does not come through
// here, so datagrams neither advance the schedule nor count as activity.
size_t V4Writer::NextPayloadLimit() {
  TimePoint now = now_();
  size_t limit;
  if (last_write_ == TimePoint{}) {
    // A fixed padding of 1405 gives 0 here and a larger one wraps around to a huge value. Write
    // replaces both with kV4MaxPayload.
    limit = kFirstLimitBase - initial_padding_;
  } else if (now - last_write_ <= kV4IdleReset) {
    limit = payload_limit_;
  } else {
    limit = kV4SegmentPayload;
  }
  last_write_ = now;
  // The comparison comes before the addition so that a wrapped limit cannot overflow it.
  payload_limit_ =
      uint16_t(limit > kV4MaxPayload - 1 ? kV4MaxPayload : std::min(limit + kV4SegmentPayload, kV4MaxPayload));
  return limit;
}

// Builds the whole frame in one region and sends it with one write, preceded by the salt if none
// was sent yet. Callers hold mu_, because the nonce and salt_sent_ change here.
netio::Task<Result<void>> V4Writer::WriteFrame(std::span<const std::byte> payload, size_t padding) {
  if (payload.size() > kV4MaxPayload || padding > kV4MaxPayload) co_return Fail(ErrV4FrameTooLarge());
  if (payload.empty() && padding > 0) co_return Fail(ErrV4ZeroChunkWithPadding());
  size_t salt = salt_sent_ ? 0 : salt_.size();
  size_t sealed_len = payload.empty() ? 0 : payload.size() + kTag;
  shadowaead::PooledRegion region(salt + kV4SealedHeaderSize + padding + sealed_len);
  auto frame = region.span();
  std::memcpy(frame.data(), salt_.data(), salt);
  auto header = frame.subspan(salt, kV4SealedHeaderSize);
  // Lengths are big-endian: padding 300 becomes 01 2C and payload 1105 becomes 04 51. The region's
  // last 16 bytes are left for the tag.
  header[0] = std::byte{4};
  header[1] = header[2] = std::byte{0};
  header[3] = std::byte(padding >> 8);
  header[4] = std::byte(padding & 0xFF);
  header[5] = std::byte(payload.size() >> 8);
  header[6] = std::byte(payload.size() & 0xFF);
  aead_->Seal(nonce_, header);
  shadowaead::IncrementNonce(nonce_);
  auto pad = frame.subspan(salt + kV4SealedHeaderSize, padding);
  auto sealed = frame.subspan(salt + kV4SealedHeaderSize + padding, sealed_len);
  // A data frame uses two nonces, an end-of-request frame only the header's. The reader counts the
  // same way.
  if (!payload.empty()) {
    std::memcpy(sealed.data(), payload.data(), payload.size());
    aead_->Seal(nonce_, sealed);
    shadowaead::IncrementNonce(nonce_);
  }
  // The padding is computed from the sealed bytes, so it has to follow the sealing, and the
  // exchange has to come last.
  if (padding > 0) {
    if (auto r = MakeV4Padding(sealed, pad); !r) co_return Fail(r.error());
    Interleave(pad, sealed);
  }
  // Set before the write, so a failed write does not make a later frame repeat the salt.
  salt_sent_ = true;
  auto w = co_await w_->Write(frame);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

netio::Task<Result<size_t>> V4Writer::Write(std::span<const std::byte> p) {
  // Held for the whole call, so frames of two concurrent writes do not mix.
  auto guard = co_await ScopedLock(mu_);
  if (p.empty()) {
    if (auto r = co_await WriteFrame({}, 0); !r) co_return Fail(r.error());
    co_return 0;
  }
  size_t done = 0;
  while (done < p.size()) {
    size_t limit = NextPayloadLimit();
    if (limit == 0 || limit > kV4MaxPayload) limit = kV4MaxPayload;
    size_t n = std::min(limit, p.size() - done);
    size_t padding = salt_sent_ ? 0 : initial_padding_;
    // An error hides the count of bytes already sent in earlier frames.
    if (auto r = co_await WriteFrame(p.subspan(done, n), padding); !r) co_return Fail(r.error());
    done += n;
  }
  co_return done;
}

netio::Task<Result<size_t>> V4Writer::WritePacketFrame(std::span<const std::byte> p) {
  auto guard = co_await ScopedLock(mu_);
  // An empty datagram goes without padding because WriteFrame refuses padding on an empty payload.
  size_t padding = !salt_sent_ && !p.empty() ? initial_padding_ : 0;
  if (auto r = co_await WriteFrame(p, padding); !r) co_return Fail(r.error());
  co_return p.size();
}

netio::Task<Result<V4Reader::Header>> V4Reader::ReadHeader() {
  std::array<std::byte, kV4SealedHeaderSize> header;
  if (auto r = co_await ahead_.ReadExact(*r_, header); !r) co_return Fail(r.error());
  bool ok = aead_->Open(nonce_, header);
  // Advances even when opening failed, keeping one nonce per sealed piece.
  shadowaead::IncrementNonce(nonce_);
  if (!ok) co_return Fail(shadowaead::ErrOpen());
  if (header[0] != std::byte{4}) co_return Fail(ErrV4InvalidFrameHeader());
  size_t padding = size_t(header[3]) << 8 | size_t(header[4]);
  size_t len = size_t(header[5]) << 8 | size_t(header[6]);
  // The marker has no body, so the next Read continues at the following header.
  if (len == 0) co_return Fail(padding == 0 ? shadowaead::ErrZeroChunk() : ErrV4ZeroChunkWithPadding());
  // The fields can state up to 65535; checking them here bounds the region Read allocates.
  if (len > kV4MaxPayload || padding > kV4MaxPayload) co_return Fail(ErrV4FrameTooLarge());
  co_return Header{padding, len};
}

netio::Task<Result<void>> V4Reader::ReadBody(std::span<std::byte> body, size_t padding) {
  if (auto r = co_await ahead_.ReadExact(*r_, body); !r) co_return Fail(r.error());
  auto sealed = body.subspan(padding);
  // The tag covers the sealed bytes as they were before the exchange, so they must be restored
  // before opening.
  Interleave(body.first(padding), sealed);
  bool ok = aead_->Open(nonce_, sealed);
  shadowaead::IncrementNonce(nonce_);
  if (!ok) co_return Fail(shadowaead::ErrOpen());
  co_return Result<void>{};
}

netio::Task<Result<size_t>> V4Reader::Read(std::span<std::byte> p) {
  auto guard = co_await ScopedLock(mu_);
  if (off_ == len_) {
    auto h = co_await ReadHeader();
    if (!h) co_return Fail(h.error());
    // The tag is read into p as well, so p needs 16 spare bytes and is overwritten beyond the
    // returned length. A 100-byte frame needs room for 116; with less it goes through buf_.
    if (h->padding == 0 && p.size() >= h->len + kTag) {
      if (auto r = co_await ReadBody(p.first(h->len + kTag), 0); !r) co_return Fail(r.error());
      co_return h->len;
    }
    shadowaead::PooledRegion region(h->padding + h->len + kTag);
    if (auto r = co_await ReadBody(region.span(), h->padding); !r) co_return Fail(r.error());
    // The region is kept only after it has opened, so unauthenticated bytes are not handed out.
    buf_ = std::move(region);
    off_ = h->padding;
    len_ = h->padding + h->len;
  }
  size_t n = std::min(p.size(), len_ - off_);
  std::memcpy(p.data(), buf_.span().data() + off_, n);
  off_ += n;
  if (off_ == len_) {
    buf_.Reset();
    off_ = len_ = 0;
  }
  co_return n;
}

netio::Task<Result<void>> V4Conn::InitReader() {
  std::array<std::byte, kSaltSize> salt;
  if (auto r = co_await netio::ReadFull(*conn_, salt); !r) co_return Fail(r.error());
  auto aead = V4AEAD(psk_, salt);
  if (!aead) co_return Fail(aead.error());
  r_ = std::make_unique<V4Reader>(conn_, std::move(*aead));
  co_return Result<void>{};
}

// Sends nothing itself: the salt travels with the first frame.
Result<void> V4Conn::InitWriter() {
  std::array<std::byte, kSaltSize> salt;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1)
    return Fail(Error("crypto/rand: random source failed"));
  auto aead = V4AEAD(psk_, salt);
  if (!aead) return Fail(aead.error());
  uint16_t padding = 0;
  if (options_.initial_padding) {
    padding = *options_.initial_padding;
  } else {
    auto r = CryptoRandomInt(256);
    if (!r) return Fail(r.error());
    padding = uint16_t(256 + *r);
  }
  w_ = std::make_unique<V4Writer>(conn_, std::move(*aead), salt, padding, options_.now);
  return {};
}

netio::Task<Result<size_t>> V4Conn::Read(std::span<std::byte> p) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  co_return co_await r_->Read(p);
}

netio::Task<Result<size_t>> V4Conn::Write(std::span<const std::byte> p) {
  if (!w_)
    if (auto i = InitWriter(); !i) co_return Fail(i.error());
  co_return co_await w_->Write(p);
}

netio::Task<Result<size_t>> V4Conn::WritePacketFrame(std::span<const std::byte> p) {
  // Checked before the writer exists, so a refused datagram leaves NeedHandshake() true.
  if (p.size() > kV4MaxPayload) co_return Fail(ErrV4FrameTooLarge());
  if (!w_)
    if (auto i = InitWriter(); !i) co_return Fail(i.error());
  co_return co_await w_->WritePacketFrame(p);
}

netio::Task<Result<int64_t>> V4Conn::WriteTo(netio::Conn& dst) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  shadowaead::PooledRegion region(kV4MaxPayload + kTag);  // a whole frame opens in place; reads stay <= 16383
  int64_t total = 0;
  for (;;) {
    auto n = co_await r_->Read(region.span());
    if (!n) {
      if (n.error().Kind() == ErrorKind::kEof) co_return total;
      co_return Fail(n.error());
    }
    auto w = co_await dst.Write(region.span().first(*n));
    if (!w) co_return Fail(w.error());
    total += int64_t(*w);
    if (*w != *n) co_return Fail(Error("short write"));
  }
}

netio::Task<Result<int64_t>> V4Conn::ReadFrom(netio::Conn& src) {
  if (!w_)
    if (auto i = InitWriter(); !i) co_return Fail(i.error());
  shadowaead::PooledRegion region(kV4MaxPayload);
  int64_t total = 0;
  for (;;) {
    auto n = co_await src.Read(region.span());
    if (!n) {
      // The end of src sends no end-of-request frame; a caller that wants one makes an empty
      // Write.
      if (n.error().Kind() == ErrorKind::kEof) co_return total;
      co_return Fail(n.error());
    }
    auto w = co_await w_->Write(region.span().first(*n));
    if (!w) co_return Fail(w.error());
    total += int64_t(*w);
  }
}

}  // namespace zelk::snell
