/*
 * Turns a connection into sealed chunks and back, with separate state for each direction. Conn
 * builds its Writer or Reader on first use, once the salt has been sent or read, and then forwards
 * calls to it. Writer seals a length and a payload under consecutive nonces; Reader draws
 * ciphertext through ReadAhead, opens the two records in the same order and keeps plaintext that
 * the caller had no room for. The nonce counters of both peers must move in step, so calls in one
 * direction must not overlap and sealed records must reach the wire in order.
 */
#include "kernel/transport/shadowsocks/shadowaead/stream.h"

#include <cstring>

#include <openssl/rand.h>

namespace zelk::shadowaead {
namespace {

constexpr size_t kLenSize = 2 + kTagSize;

}  // namespace

void Writer::SealRecord(std::span<std::byte> record) {
  auto nonce = std::span(nonce_).first(aead_->NonceSize());
  aead_->Seal(nonce, record);
  IncrementNonce(nonce);
}

// The payload must already lie at chunk[18]. The two records take two nonces, because a nonce must
// not repeat under one key. For n = 1000 the length bytes are 0x03 and 0xE8, and 1034 bytes are
// returned.
std::span<std::byte> Writer::SealChunk(std::span<std::byte> chunk, size_t n) {
  size_t ns = aead_->NonceSize();
  chunk[0] = std::byte(n >> 8);
  chunk[1] = std::byte(n & 0xFF);
  aead_->Seal(std::span(nonce_).first(ns), chunk.first(kLenSize));
  IncrementNonce(std::span(nonce_).first(ns));
  aead_->Seal(std::span(nonce_).first(ns), chunk.subspan(kLenSize, n + kTagSize));
  IncrementNonce(std::span(nonce_).first(ns));
  return chunk.first(kLenSize + n + kTagSize);
}

netio::Task<Result<size_t>> Writer::Write(std::span<const std::byte> p) {
  PooledRegion buf(kChunkBufferSize);
  auto chunk = buf.span();
  if (p.empty()) {
    // The end marker is the sealed length alone: one nonce, as the reader opens only that.
    size_t ns = aead_->NonceSize();
    chunk[0] = chunk[1] = std::byte{0};
    aead_->Seal(std::span(nonce_).first(ns), chunk.first(kLenSize));
    IncrementNonce(std::span(nonce_).first(ns));
    if (auto w = co_await w_->Write(chunk.first(kLenSize)); !w) co_return Fail(w.error());
    co_return 0;
  }
  size_t done = 0;
  while (done < p.size()) {
    size_t n = std::min(p.size() - done, kPayloadSizeMask);
    std::memcpy(chunk.data() + kLenSize, p.data() + done, n);
    auto w = co_await w_->Write(SealChunk(chunk, n));
    done += n;
    if (!w) co_return Fail(w.error());
  }
  co_return done;
}

netio::Task<Result<void>> Writer::WriteChunkInPlace(buf::Buffer b) {
  size_t n = b.Len();
  // The caller has checked the headroom; with b.Start() below 18 this subtraction would wrap
  // around.
  auto start = b.Start() - kLenSize;
  // The buffer is reopened 18 bytes earlier without moving the payload: a payload at 18 to 1018
  // becomes a view of 0 to 1034, with room for the length and both tags.
  b.Reset();
  if (auto r = b.Reserve(start); !r) co_return Fail(r.error());
  if (auto r = b.Extend(kLenSize + n + kTagSize); !r) co_return Fail(r.error());
  SealChunk(b.Bytes(), n);
  co_return co_await w_->WriteBuffer(std::move(b));
}

netio::Task<Result<void>> Writer::WriteCoalesced(std::span<const std::byte> p) {
  constexpr size_t kOverhead = kLenSize + kTagSize;
  // Rounds up: 32768 bytes give 49150 / 16383 = 3 chunks, so total is 32768 + 3 * 34 = 32870.
  size_t chunks = (p.size() + kPayloadSizeMask - 1) / kPayloadSizeMask;
  size_t total = p.size() + chunks * kOverhead;
  if (total > pool::kMaxClass) {
    auto w = co_await Write(p);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  PooledRegion buf(total);
  auto out = buf.span();
  size_t at = 0;
  for (size_t done = 0; done < p.size();) {
    size_t n = std::min(p.size() - done, kPayloadSizeMask);
    std::memcpy(out.data() + at + kLenSize, p.data() + done, n);
    at += SealChunk(out.subspan(at), n).size();
    done += n;
  }
  auto w = co_await w_->Write(out.first(at));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

netio::Task<Result<int64_t>> Writer::ReadFrom(netio::Conn& src) {
  PooledRegion buf(kChunkBufferSize);
  auto chunk = buf.span();
  int64_t total = 0;
  for (;;) {
    auto r = co_await src.Read(chunk.subspan(kLenSize, kPayloadSizeMask));
    // A failed read counts as 0 bytes, so the zero-length chunk goes out on an error of src as
    // well as at its end, before that error is looked at.
    size_t n = r ? *r : 0;
    if (auto w = co_await w_->Write(SealChunk(chunk, n)); !w) co_return Fail(w.error());
    total += int64_t(n);
    if (!r) {
      if (r.error().Kind() == ErrorKind::kEof) co_return total;
      co_return Fail(r.error());
    }
  }
}

netio::Task<Result<void>> ReadAhead::ReadExact(netio::Conn& r, std::span<std::byte> dst) {
  size_t got = 0;
  while (got < dst.size()) {
    // Equal offsets mean either that no region is held yet or that the last one is used up. A
    // request for 18 bytes with 10 held copies those 10, refills and copies 8 more.
    if (off_ == len_) {
      if (in_.Empty()) in_ = PooledRegion(kReadAheadSize);
      auto n = co_await r.Read(in_.span());
      if (!n) {
        in_.Reset();
        if (n.error().Kind() == ErrorKind::kEof && got > 0) co_return Fail(ErrUnexpectedEOF());
        co_return Fail(n.error());
      }
      off_ = 0;
      len_ = *n;
    }
    size_t n = std::min(dst.size() - got, len_ - off_);
    std::memcpy(dst.data() + got, in_.span().data() + off_, n);
    got += n;
    Consume(n);
  }
  co_return Result<void>{};
}

// n must not exceed what Held() shows, as only exact equality gives the region back.
void ReadAhead::Consume(size_t n) {
  off_ += n;
  if (off_ == len_) {
    in_.Reset();
    off_ = len_ = 0;
  }
}

netio::Task<Result<size_t>> Reader::ReadLength() {
  if (forged_) co_return Fail(ErrOpen());
  std::array<std::byte, kLenSize> len;
  auto nonce = std::span(nonce_).first(aead_->NonceSize());
  if (auto r = co_await ahead_.ReadExact(*r_, len); !r) co_return Fail(r.error());
  bool ok = aead_->Open(nonce, len);
  // The nonce moves on whether or not the record opened. A zero length has used it too, so the
  // next call can read the chunk after an end marker.
  IncrementNonce(nonce);
  if (!ok) co_return Fail(ErrOpen());
  // Big-endian, with the bits outside the mask dropped: 0xC003 & 0x3FFF = 3.
  size_t n = ((size_t(len[0]) << 8) | size_t(len[1])) & mask_;
  if (n == 0) co_return Fail(ErrZeroChunk());
  co_return n;
}

netio::Task<Result<void>> Reader::ReadPayload(std::span<std::byte> into, size_t n) {
  co_return co_await ReadRecord(into.first(n + kTagSize));
}

netio::Task<Result<void>> Reader::ReadRecord(std::span<std::byte> record) {
  if (forged_) co_return Fail(ErrOpen());
  auto nonce = std::span(nonce_).first(aead_->NonceSize());
  if (auto r = co_await ahead_.ReadExact(*r_, record); !r) co_return Fail(r.error());
  bool ok = aead_->Open(nonce, record);
  IncrementNonce(nonce);
  if (!ok) co_return Fail(ErrOpen());
  co_return Result<void>{};
}

netio::Task<Result<size_t>> Reader::ReadChunk(std::span<std::byte> into) {
  auto n = co_await ReadLength();
  if (!n) co_return Fail(n.error());
  if (auto r = co_await ReadPayload(into, *n); !r) co_return Fail(r.error());
  co_return *n;
}

size_t Reader::Drain(std::span<std::byte> p) {
  size_t n = std::min(p.size(), len_ - off_);
  std::memcpy(p.data(), buf_.span().data() + off_, n);
  off_ += n;
  if (off_ == len_) {
    buf_.Reset();
    off_ = len_ = 0;
  }
  return n;
}

netio::Task<Result<size_t>> Reader::Read(std::span<std::byte> p) {
  if (Buffered()) co_return Drain(p);
  // The length is still unknown here, so direct decryption needs room for the largest chunk and
  // its tag: 16383 + 16 = 16399 bytes with the default mask.
  if (p.size() >= MaxChunk()) co_return co_await ReadChunk(p);
  // The region is sized once the length is known: a pool class for every chunk size.
  auto n = co_await ReadLength();
  if (!n) co_return Fail(n.error());
  PooledRegion buf(*n + kTagSize);
  if (auto r = co_await ReadPayload(buf.span(), *n); !r) co_return Fail(r.error());
  // buf_ is set only after the payload has opened, so Drain cannot hand out bytes of a record that
  // failed.
  buf_ = std::move(buf);
  off_ = 0;
  len_ = *n;
  co_return Drain(p);
}

size_t Reader::TakeAheadChunk(std::span<std::byte> dst) {
  auto held = ahead_.Held();
  if (forged_ || held.size() < kLenSize) return 0;
  // The length is opened from a copy: when the chunk is not taken, its nonce and bytes stay.
  auto nonce = std::span(nonce_).first(aead_->NonceSize());
  std::array<std::byte, kLenSize> len;
  std::memcpy(len.data(), held.data(), kLenSize);
  if (!aead_->Open(nonce, len)) return 0;
  size_t n = ((size_t(len[0]) << 8) | size_t(len[1])) & mask_;
  // A chunk of n payload bytes needs 34 + n held bytes but only n in dst, since its tag stays in
  // the read-ahead.
  if (n == 0 || n > dst.size() || held.size() < kLenSize + n + kTagSize) return 0;
  IncrementNonce(nonce);
  auto payload = held.subspan(kLenSize, n + kTagSize);
  bool ok = aead_->Open(nonce, payload);
  IncrementNonce(nonce);
  if (ok) std::memcpy(dst.data(), payload.data(), n);
  // Consume may give the region back, so the copy to dst has to come before it. The bytes are
  // taken even on failure, as opening in place may have altered them.
  ahead_.Consume(kLenSize + n + kTagSize);
  // The error is held back: chunks already placed in the caller's buffer are delivered first, and
  // the next read reports it.
  if (!ok) forged_ = true;
  return ok ? n : 0;
}

netio::Task<Result<void>> Reader::ReadBuffer(buf::Buffer& b) {
  // Plaintext left in buf_ precedes anything still sealed, so it goes out first, even when b could
  // take a whole chunk.
  if (Buffered() || b.FreeLen() < MaxChunk()) {
    auto room = b.FreeBytes();
    if (room.empty()) co_return Fail(ErrShortBuffer());
    auto n = co_await Read(room);
    if (!n) co_return Fail(n.error());
    co_return b.Extend(*n);
  }
  auto n = co_await ReadChunk(b.FreeBytes());
  if (!n) co_return Fail(n.error());
  // Only the payload joins b; the tag behind it is left in the free room, where the next chunk may
  // overwrite it.
  if (auto e = b.Extend(*n); !e) co_return e;
  while (size_t more = TakeAheadChunk(b.FreeBytes())) {
    if (auto e = b.Extend(more); !e) co_return e;
  }
  co_return Result<void>{};
}

netio::Task<Result<int64_t>> Reader::WriteTo(netio::Conn& dst) {
  int64_t total = 0;
  if (Buffered()) {
    auto rest = buf_.span().subspan(off_, len_ - off_);
    auto w = co_await dst.Write(rest);
    if (!w) co_return Fail(w.error());
    total += int64_t(*w);
    buf_.Reset();
    off_ = len_ = 0;
  }
  PooledRegion buf(MaxChunk());
  for (;;) {
    auto n = co_await ReadChunk(buf.span());
    if (!n) {
      if (n.error().Kind() == ErrorKind::kEof) co_return total;
      co_return Fail(n.error());
    }
    auto w = co_await dst.Write(buf.span().first(*n));
    if (!w) co_return Fail(w.error());
    total += int64_t(*w);
  }
}

netio::Task<Result<void>> Conn::InitReader() {
  std::array<std::byte, kMaxSaltSize> salt;
  auto s = std::span(salt).first(cipher_->SaltSize());
  if (auto r = co_await netio::ReadFull(*conn_, s); !r) co_return Fail(r.error());
  auto aead = cipher_->Decrypter(s);
  if (!aead) co_return Fail(aead.error());
  r_ = std::make_unique<Reader>(conn_, std::move(*aead));
  co_return Result<void>{};
}

netio::Task<Result<void>> Conn::InitWriter() {
  std::array<std::byte, kMaxSaltSize> salt;
  auto s = std::span(salt).first(cipher_->SaltSize());
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(s.size())) != 1)
    co_return Fail(Error("crypto/rand: random source failed"));
  auto aead = cipher_->Encrypter(s);
  if (!aead) co_return Fail(aead.error());
  if (auto w = co_await conn_->Write(s); !w) co_return Fail(w.error());
  // w_ is set only after the salt is out, so a failed send leaves NeedHandshake() true.
  w_ = std::make_unique<Writer>(conn_, std::move(*aead));
  co_return Result<void>{};
}

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  co_return co_await r_->Read(p);
}

netio::Task<Result<void>> Conn::ReadBuffer(buf::Buffer& b) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  co_return co_await r_->ReadBuffer(b);
}

netio::Task<Result<void>> Conn::WaitReadable() {
  // Held bytes have already left the inner connection, so waiting there could block although a
  // read would answer at once.
  if (r_ && r_->Holds()) co_return Result<void>{};
  co_return co_await conn_->WaitReadable();
}

netio::Task<Result<int64_t>> Conn::WriteTo(netio::Conn& dst) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  co_return co_await r_->WriteTo(dst);
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  if (!w_)
    if (auto i = co_await InitWriter(); !i) co_return Fail(i.error());
  co_return co_await w_->Write(p);
}

netio::Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  if (!w_)
    if (auto i = co_await InitWriter(); !i) co_return Fail(i.error());
  // Unlike an empty Write, an empty buffer sends no end marker; on a new stream the salt still
  // goes out.
  if (b.IsEmpty()) co_return Result<void>{};
  if (b.Len() <= kPayloadSizeMask && b.Start() >= kFrontHeadroom && b.FreeLen() >= kRearHeadroom)
    co_return co_await w_->WriteChunkInPlace(std::move(b));
  co_return co_await w_->WriteCoalesced(b.Bytes());
}

netio::Task<Result<int64_t>> Conn::ReadFrom(netio::Conn& src) {
  if (!w_)
    if (auto i = co_await InitWriter(); !i) co_return Fail(i.error());
  co_return co_await w_->ReadFrom(src);
}

std::shared_ptr<Conn> NewConn(netio::ConnPtr conn, CipherPtr cipher) {
  return std::make_shared<Conn>(std::move(conn), std::move(cipher));
}

}  // namespace zelk::shadowaead
