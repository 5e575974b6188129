#include "kernel/transport/vmess/codec/body.h"

#include <cstring>

#include "kernel/common/pool/alloc.h"
#include "kernel/common/utils/random.h"
#include "kernel/transport/shadowsocks/shadowaead/aead_evp.h"

namespace zelk::vmess::codec {
namespace {

// A chunk rest this long is read straight into its place; shorter reads go through a region
// of this size.
constexpr size_t kDirectRead = 1024;
constexpr size_t kSmallAhead = 2048;
// A bulk read takes raw bytes into a region of at least the pool's largest class, larger when
// the caller's buffer is, so that a whole caller's buffer of payload fits in it with the chunks'
// framing around it.
constexpr size_t kBulkAhead = pool::kMaxClass;
// The most framing one chunk carries (size field, checksum, tag, padding). A read asks for the
// caller's room plus that of the chunks it holds and two more, so that a buffer of 16 KiB
// chunks fills whole (two of them in 32 KiB, sixteen in 256 KiB) and a copy loop that grows its
// buffer on full reads sees them full.
constexpr size_t kChunkFraming = 2 + shadowaead::kTagSize + 4 + shadowaead::kTagSize + kMaxPadding;
size_t ReadWant(size_t room) { return room + (room / kMaxChunkPayload + 2) * kChunkFraming; }

shadowaead::AEADPtr MakeAEAD(Security s, const Key16& key) {
  if (s == Security::kAes128Gcm) return std::move(*shadowaead::NewAEAD(shadowaead::AeadKind::kAesGcm, key));
  // ChaCha20-Poly1305 takes a 32-byte key: MD5 of the key, then MD5 of that.
  std::array<std::byte, 32> k;
  Key16 a = Md5({Bytes(key)});
  Key16 b = Md5({Bytes(a)});
  std::memcpy(k.data(), a.data(), 16);
  std::memcpy(k.data() + 16, b.data(), 16);
  return std::move(*shadowaead::NewAEAD(shadowaead::AeadKind::kChacha20Poly1305, k));
}

bool IsAEAD(Security s) { return s == Security::kAes128Gcm || s == Security::kChacha20Poly1305; }

}  // namespace

Error ErrChunkOpen() { return Error("vmess: failed to open chunk"); }
Error ErrChunkTooLarge(size_t n) { return Error("vmess: chunk size too large: " + std::to_string(n)); }

ChunkCodec::ChunkCodec(const BodyParams& p, bool encrypt)
    : security_(p.security), chunked_(p.option & OptionChunkStream) {
  if (IsAEAD(p.security)) {
    aead_ = MakeAEAD(p.security, p.key);
    if (p.option & OptionAuthenticatedLength) len_aead_ = MakeAEAD(p.security, KDF16(p.key, {"auth_len"}));
  }
  if (p.option & OptionChunkMasking) {
    shake_.emplace(p.iv);
    // An unsealed stream body takes no padding; its datagrams do.
    padding_ = (p.option & OptionGlobalPadding) != 0 && (p.security != Security::kNone || p.packet);
  }
  if (p.security == Security::kLegacy) cfb_.emplace(p.key, p.iv, encrypt);
  std::memcpy(nonce_.data(), p.iv.data(), 12);
  std::memcpy(len_nonce_.data(), p.iv.data(), 12);
}

std::span<const std::byte> ChunkCodec::NextNonce(std::array<std::byte, 12>& nonce, uint16_t& count) {
  nonce[0] = std::byte(count >> 8);
  nonce[1] = std::byte(count);
  ++count;
  return nonce;
}

size_t ChunkCodec::Seal(std::span<std::byte> frame, size_t n) { return SealChunk(frame, n, nullptr); }

size_t ChunkCodec::SealFrom(std::span<std::byte> frame, std::span<const std::byte> payload) {
  return SealChunk(frame, payload.size(), payload.data());
}

size_t ChunkCodec::SealChunk(std::span<std::byte> frame, size_t n, const std::byte* plain) {
  size_t pad = padding_ ? shake_->NextUint16() % kMaxPadding : 0;
  size_t sb = SizeBytes();
  std::byte* payload = frame.data() + Front();
  if (plain && aead_) {
    aead_->SealFrom(NextNonce(nonce_, count_), std::span(plain, n), std::span(payload, n + Tag()));
  } else {
    if (plain && n) std::memcpy(payload, plain, n);
    if (aead_) aead_->Seal(NextNonce(nonce_, count_), std::span(payload, n + Tag()));
  }
  if (security_ == Security::kLegacy) PutU32(frame.data() + sb, Fnv1a32(std::span(payload, n)));
  size_t total = Prefix() + n + Tag() + pad;
  // The padding's bytes come from the thread's block of the kernel's generator: as
  // unpredictable as OpenSSL's, without a call of its generator for every chunk (8% of a
  // bulk sender's thread, measured).
  utils::TakeIdBytes(std::span(reinterpret_cast<uint8_t*>(payload + n + Tag()), pad));
  if (len_aead_) {
    uint16_t v = uint16_t(total - shadowaead::kTagSize);
    frame[0] = std::byte(v >> 8);
    frame[1] = std::byte(v);
    len_aead_->Seal(NextNonce(len_nonce_, len_count_), frame.first(sb));
  } else {
    uint16_t v = uint16_t(total);
    if (shake_) v ^= shake_->NextUint16();
    frame[0] = std::byte(v >> 8);
    frame[1] = std::byte(v);
  }
  Stream(frame.first(sb + total));
  return sb + total;
}

Result<size_t> ChunkCodec::OpenSize(std::span<std::byte> field) {
  pending_padding_ = padding_ ? shake_->NextUint16() % kMaxPadding : 0;
  size_t size;
  if (len_aead_) {
    if (!len_aead_->Open(NextNonce(len_nonce_, len_count_), field)) return Fail(ErrChunkOpen());
    size = (size_t(uint8_t(field[0])) << 8 | size_t(uint8_t(field[1]))) + shadowaead::kTagSize;
  } else {
    uint16_t v = uint16_t(uint16_t(field[0]) << 8 | uint16_t(field[1]));
    if (shake_) v ^= shake_->NextUint16();
    size = v;
  }
  if (size > kMaxChunkSize) return Fail(ErrChunkTooLarge(size));
  if (size < Prefix() + Tag() + pending_padding_)
    return Fail(Error("vmess: invalid chunk size: " + std::to_string(size)));
  return size;
}

Result<std::pair<size_t, size_t>> ChunkCodec::OpenChunk(std::span<std::byte> chunk) {
  auto body = chunk.first(chunk.size() - pending_padding_);
  if (aead_) {
    if (!aead_->Open(NextNonce(nonce_, count_), body)) return Fail(ErrChunkOpen());
    return std::pair<size_t, size_t>{0, body.size() - Tag()};
  }
  if (security_ == Security::kLegacy) {
    auto payload = body.subspan(4);
    if (Fnv1a32(payload) != GetU32(body.data())) return Fail(ErrChunkOpen());
    return std::pair<size_t, size_t>{4, payload.size()};
  }
  return std::pair<size_t, size_t>{0, body.size()};
}

std::optional<Result<size_t>> ChunkCodec::OpenChunkTo(std::span<std::byte> chunk, std::span<std::byte> dst) {
  if (!aead_) return std::nullopt;
  auto body = chunk.first(chunk.size() - pending_padding_);
  const size_t n = body.size() - Tag();  // the size field's check leaves room for the tag
  if (n > dst.size()) return std::nullopt;
  if (!aead_->OpenTo(NextNonce(nonce_, count_), body, dst.first(n))) return Result<size_t>(Fail(ErrChunkOpen()));
  return Result<size_t>(n);
}

size_t BodyReader::TakeAhead(std::span<std::byte> dst) {
  size_t n = std::min(dst.size(), ahead_len_ - ahead_off_);
  if (n == 0) return 0;
  std::memcpy(dst.data(), ahead_.span().data() + ahead_off_, n);
  ahead_off_ += n;
  ReleaseSpentAhead();
  return n;
}

void BodyReader::ReleaseSpentAhead() {
  if (ahead_off_ != ahead_len_ || pend_len_ != 0) return;
  ahead_.Reset();
  ahead_off_ = ahead_len_ = 0;
}

size_t BodyReader::TakePending(std::span<std::byte> dst) {
  size_t n = std::min(dst.size(), pend_len_);
  if (n == 0) return 0;
  std::memcpy(dst.data(), ahead_.span().data() + pend_off_, n);
  pend_off_ += n;
  pend_len_ -= n;
  ReleaseSpentAhead();
  return n;
}

netio::Task<Result<void>> BodyReader::Fill(std::span<std::byte> dst) {
  size_t got = TakeAhead(dst);
  auto fail = [&](const Error& e) { return Fail(e.Kind() == ErrorKind::kEof && got > 0 ? ErrUnexpectedEOF() : e); };
  while (got < dst.size()) {
    if (dst.size() - got >= kDirectRead) {
      if (auto r = co_await netio::ReadFull(*r_, dst.subspan(got)); !r) co_return fail(r.error());
      co_return Result<void>{};
    }
    ahead_ = shadowaead::PooledRegion(kSmallAhead);
    auto n = co_await r_->Read(ahead_.span());
    if (!n) {
      ahead_.Reset();
      co_return fail(n.error());
    }
    ahead_off_ = 0;
    ahead_len_ = *n;
    got += TakeAhead(dst.subspan(got));
  }
  co_return Result<void>{};
}

netio::Task<Result<void>> BodyReader::ReadExact(std::span<std::byte> p) {
  if (auto r = co_await Fill(p); !r) co_return Fail(r.error());
  codec_.Stream(p);
  co_return Result<void>{};
}

netio::Task<Result<void>> BodyReader::ReadRaw(std::span<std::byte> p) { co_return co_await Fill(p); }

netio::Task<Result<std::pair<size_t, size_t>>> BodyReader::ReadChunk(std::span<std::byte> into) {
  if (eof_) co_return Fail(ErrEOF());
  if (failed_) co_return Fail(*failed_);
  if (!chunk_len_) {
    std::array<std::byte, 18> field;
    auto f = std::span(field).first(codec_.SizeBytes());
    if (auto r = co_await ReadExact(f); !r) co_return Fail(r.error());
    auto size = codec_.OpenSize(f);
    if (!size) co_return Fail(size.error());
    chunk_len_ = *size;
  }
  auto chunk = into.first(*chunk_len_);
  chunk_len_.reset();
  if (auto r = co_await ReadExact(chunk); !r) {
    if (r.error().Kind() == ErrorKind::kEof) co_return Fail(ErrUnexpectedEOF());
    co_return Fail(r.error());
  }
  auto opened = codec_.OpenChunk(chunk);
  if (!opened) co_return Fail(opened.error());
  if (opened->second == 0) {
    eof_ = true;
    co_return Fail(ErrEOF());
  }
  co_return *opened;
}

Result<void> BodyReader::OpenAhead(std::span<std::byte> p, size_t* out) {
  while (*out < p.size() && pend_len_ == 0 && !eof_) {
    // Taking a payload may give the region back, so it is looked up again each round.
    auto raw = ahead_.span();
    if (!chunk_len_) {
      size_t sb = codec_.SizeBytes();
      if (ahead_len_ - ahead_off_ < sb) return {};
      // Bytes go through the legacy stream once, as they are used, so that what is kept for
      // the next read is as it came off the wire.
      auto field = raw.subspan(ahead_off_, sb);
      codec_.Stream(field);
      auto size = codec_.OpenSize(field);
      if (!size) return Fail(size.error());
      chunk_len_ = *size;
      ahead_off_ += sb;
    }
    if (ahead_len_ - ahead_off_ < *chunk_len_) return {};
    auto chunk = raw.subspan(ahead_off_, *chunk_len_);
    codec_.Stream(chunk);
    // A payload that fits is opened where it goes, without a copy.
    if (auto direct = codec_.OpenChunkTo(chunk, p.subspan(*out))) {
      if (!*direct) return Fail(direct->error());
      ahead_off_ += chunk.size();
      chunk_len_.reset();
      if (**direct == 0) eof_ = true;
      *out += **direct;
      ReleaseSpentAhead();
      continue;
    }
    auto opened = codec_.OpenChunk(chunk);
    if (!opened) return Fail(opened.error());
    ahead_off_ += chunk.size();
    chunk_len_.reset();
    if (opened->second == 0) {
      eof_ = true;
      ReleaseSpentAhead();
      return {};
    }
    pend_off_ = size_t(chunk.data() - raw.data()) + opened->first;
    pend_len_ = opened->second;
    *out += TakePending(p.subspan(*out));
  }
  return {};
}

std::span<std::byte> BodyReader::BulkRoom(size_t want) {
  const size_t held = ahead_len_ - ahead_off_;
  const size_t region_size = std::max(kBulkAhead, want);
  if (ahead_.Empty() || ahead_.span().size() < region_size || ahead_off_ > 0) {
    // The partial chunk moves to the front of a large region, the read goes behind it.
    if (!ahead_.Empty() && ahead_.span().size() >= region_size) {
      std::memmove(ahead_.span().data(), ahead_.span().data() + ahead_off_, held);
    } else {
      shadowaead::PooledRegion region(region_size);
      if (held) std::memcpy(region.span().data(), ahead_.span().data() + ahead_off_, held);
      ahead_ = std::move(region);
    }
    ahead_off_ = 0;
    ahead_len_ = held;
  }
  const size_t room = ahead_.span().size() - ahead_len_;
  return ahead_.span().subspan(ahead_len_, std::min(room, want > held ? want - held : size_t{1}));
}

netio::Task<Result<size_t>> BodyReader::ReadChunks(std::span<std::byte> p) {
  size_t out = TakePending(p);
  for (;;) {
    if (out < p.size() && !failed_ && !eof_) {
      if (auto r = OpenAhead(p, &out); !r) failed_ = r.error();
    }
    // Payload first; a failure or the end met behind it is for the next read.
    if (out > 0) co_return out;
    if (failed_) co_return Fail(*failed_);
    if (eof_) co_return Fail(ErrEOF());
    // Nothing whole yet: read behind the partial chunk, as much as fills p. No chunk is longer
    // than p, so what is missing fits.
    auto n = co_await r_->Read(BulkRoom(ReadWant(p.size())));
    if (!n) {
      bool inside = ahead_len_ > ahead_off_ || chunk_len_;
      ReleaseSpentAhead();
      if (n.error().Kind() == ErrorKind::kEof && inside) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    ahead_len_ += *n;
  }
}

size_t BodyReader::Drain(std::span<std::byte> p) {
  size_t n = std::min(p.size(), len_ - off_);
  std::memcpy(p.data(), buf_.span().data() + off_, n);
  off_ += n;
  if (off_ == len_) {
    buf_.Reset();
    off_ = len_ = 0;
  }
  return n;
}

netio::Task<Result<size_t>> BodyReader::Read(std::span<std::byte> p) {
  // A buffer that takes whole chunks gets the pending payload and the chunks behind it at once.
  if (pend_len_ > 0 && p.size() < kMaxChunkSize) co_return TakePending(p);
  if (Buffered()) co_return Drain(p);
  if (!codec_.Chunked()) {
    if (size_t held = TakeAhead(p); held > 0) {
      codec_.Stream(p.first(held));
      co_return held;
    }
    auto n = co_await r_->Read(p);
    if (n) codec_.Stream(p.first(*n));
    co_return n;
  }
  if (p.size() >= kMaxChunkSize) co_return co_await ReadChunks(p);
  shadowaead::PooledRegion region(kMaxChunkSize);
  auto c = co_await ReadChunk(region.span());
  if (!c) co_return Fail(c.error());
  buf_ = std::move(region);
  off_ = c->first;
  len_ = c->first + c->second;
  co_return Drain(p);
}

netio::Task<Result<buf::Buffer>> BodyReader::ReadChunkBuffer() {
  auto b = buf::Buffer::New(kMaxChunkSize);
  if (!codec_.Chunked()) {
    auto n = co_await Read(b.FreeBytes());
    if (!n) co_return Fail(n.error());
    if (auto e = b.Extend(*n); !e) co_return Fail(e.error());
    co_return b;
  }
  if (pend_len_ > 0) {
    if (auto e = b.Extend(TakePending(b.FreeBytes())); !e) co_return Fail(e.error());
    co_return b;
  }
  auto c = co_await ReadChunk(b.FreeBytes());
  if (!c) co_return Fail(c.error());
  if (auto e = b.Extend(c->first + c->second); !e) co_return Fail(e.error());
  if (auto e = b.Advance(c->first); !e) co_return Fail(e.error());
  co_return b;
}

netio::Task<Result<void>> BodyWriter::Write(std::span<const std::byte> p, std::span<const std::byte> prefix) {
  if (!codec_.Chunked()) {
    shadowaead::PooledRegion region(std::min(prefix.size() + p.size(), pool::kMaxClass));
    auto out = region.span();
    bool first = true;
    size_t done = 0;
    while (first || done < p.size()) {
      size_t at = 0;
      if (first) {
        if (!prefix.empty()) std::memcpy(out.data(), prefix.data(), prefix.size());
        at = prefix.size();
      }
      size_t n = std::min(p.size() - done, out.size() - at);
      if (n) std::memcpy(out.data() + at, p.data() + done, n);
      codec_.SealRaw(out.subspan(at, n));
      if (auto w = co_await w_->Write(out.first(at + n)); !w) co_return Fail(w.error());
      done += n;
      first = false;
    }
    co_return Result<void>{};
  }
  const size_t frame_max = codec_.Front() + kMaxChunkPayload + codec_.MaxRear();
  // Three full chunks and a header fit one 64 KiB region.
  constexpr size_t kChunksPerWrite = 3;
  bool first = true;
  size_t done = 0;
  while (first || done < p.size()) {
    size_t left = p.size() - done;
    size_t chunks = std::min(kChunksPerWrite, (left + kMaxChunkPayload - 1) / kMaxChunkPayload);
    size_t head = first ? prefix.size() : 0;
    shadowaead::PooledRegion region(head + chunks * frame_max);
    auto out = region.span();
    if (head) std::memcpy(out.data(), prefix.data(), head);
    size_t at = head;
    for (size_t i = 0; i < chunks; ++i) {
      size_t n = std::min(p.size() - done, kMaxChunkPayload);
      at += codec_.SealFrom(out.subspan(at), p.subspan(done, n));
      done += n;
    }
    first = false;
    if (at == 0) break;
    if (auto w = co_await w_->Write(out.first(at)); !w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

netio::Task<Result<void>> BodyWriter::WriteChunk(std::span<const std::byte> p, std::span<const std::byte> prefix) {
  if (!codec_.Chunked()) co_return co_await Write(p, prefix);
  if (p.size() > MaxDatagram()) co_return Fail(Error("vmess: datagram too large: " + std::to_string(p.size())));
  shadowaead::PooledRegion region(prefix.size() + codec_.Front() + p.size() + codec_.MaxRear());
  auto out = region.span();
  if (!prefix.empty()) std::memcpy(out.data(), prefix.data(), prefix.size());
  if (!p.empty()) std::memcpy(out.data() + prefix.size() + codec_.Front(), p.data(), p.size());
  size_t n = prefix.size() + codec_.Seal(out.subspan(prefix.size()), p.size());
  if (auto w = co_await w_->Write(out.first(n)); !w) co_return Fail(w.error());
  co_return Result<void>{};
}

netio::Task<Result<void>> BodyWriter::WriteEnd(std::span<const std::byte> prefix) {
  if (!codec_.Chunked()) {
    if (prefix.empty()) co_return Result<void>{};
    co_return co_await Write({}, prefix);
  }
  co_return co_await WriteChunk({}, prefix);
}

}  // namespace zelk::vmess::codec
