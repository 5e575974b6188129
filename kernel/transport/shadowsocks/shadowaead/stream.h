// The AEAD chunk stream: per direction a salt, then chunks of a sealed 2-byte length and a
// sealed payload of 1 to 16,383 bytes. Each direction starts lazily: the salt is read on the
// first read and sent with the first write. Records are sealed and opened in place in pooled
// buffers; a read buffer that can hold a whole chunk is decrypted into directly.
#pragma once

#include <array>
#include <cstdint>

#include "kernel/common/net/wrapped.h"
#include "kernel/common/pool/alloc.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowaead {

inline constexpr size_t kPayloadSizeMask = 0x3FFF;  // 16,383
// Room framing needs around a payload: the sealed length in front, the tag behind.
inline constexpr size_t kFrontHeadroom = 2 + kTagSize;
inline constexpr size_t kRearHeadroom = kTagSize;
inline constexpr size_t kChunkBufferSize = 17 * 1024;  // one whole chunk with its framing
inline constexpr size_t kReadAheadSize = 64 * 1024;

// A pooled region held by one object, given back when it is dropped.
class PooledRegion {
 public:
  PooledRegion() = default;
  explicit PooledRegion(size_t n) : r_(pool::Get(n)) {}
  ~PooledRegion() { Reset(); }
  PooledRegion(PooledRegion&& o) noexcept : r_(std::exchange(o.r_, {})) {}
  PooledRegion& operator=(PooledRegion&& o) noexcept {
    if (this != &o) {
      Reset();
      r_ = std::exchange(o.r_, {});
    }
    return *this;
  }
  std::span<std::byte> span() const { return r_.span(); }
  bool Empty() const { return r_.data == nullptr; }
  void Reset() {
    if (r_.data) (void)pool::Put(std::exchange(r_, {}));
  }

 private:
  pool::Region r_;
};

// Ciphertext read ahead of the records, so that one inner read serves several of them; holds
// its region only while it has bytes. Shared by the record readers of the AEAD streams.
class ReadAhead {
 public:
  // Fills dst exactly, refilling with one inner read at a time: end of stream before dst's
  // first byte is ErrEOF(), inside it ErrUnexpectedEOF().
  netio::Task<Result<void>> ReadExact(netio::Conn& r, std::span<std::byte> dst);
  // The bytes read ahead and not taken yet (writable: records may be opened where they lie),
  // and their removal from the front.
  std::span<std::byte> Held() const {
    return in_.Empty() ? std::span<std::byte>() : in_.span().subspan(off_, len_ - off_);
  }
  void Consume(size_t n);

 private:
  PooledRegion in_;
  size_t off_ = 0, len_ = 0;
};

class Writer {
 public:
  Writer(netio::ConnPtr w, AEADPtr aead) : w_(std::move(w)), aead_(std::move(aead)) {}
  // Seals one record in place (its last 16 bytes take the tag) under the next nonce: the
  // fixed-size headers of the 2022 methods travel so.
  void SealRecord(std::span<std::byte> record);
  // Splits p into chunks, each sealed and sent with one inner write; an empty p sends the
  // zero-length chunk (the end marker some protocols use).
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p);
  // b carries kFrontHeadroom before and kRearHeadroom after its bytes (at most 16,383): the
  // chunk is sealed around the payload where it lies.
  netio::Task<Result<void>> WriteChunkInPlace(buf::Buffer b);
  // Copies src to the stream until its end, which sends a last chunk of length 0.
  netio::Task<Result<int64_t>> ReadFrom(netio::Conn& src);
  // Seals all of p as consecutive chunks in one pooled region and sends them with one inner
  // write (the relay's buffers, up to 64 KiB of framed bytes); larger inputs go as Write.
  netio::Task<Result<void>> WriteCoalesced(std::span<const std::byte> p);

 private:
  // Seals the payload at chunk[18, 18+n) and the length in front of it; returns the chunk.
  std::span<std::byte> SealChunk(std::span<std::byte> chunk, size_t n);

  netio::ConnPtr w_;
  AEADPtr aead_;
  std::array<std::byte, 32> nonce_{};
};

class Reader {
 public:
  // payload_mask: the length bits of a chunk (kPayloadSizeMask; 0xFFFF for the 2022 methods).
  Reader(netio::ConnPtr r, AEADPtr aead, size_t payload_mask = kPayloadSizeMask)
      : r_(std::move(r)), aead_(std::move(aead)), mask_(payload_mask) {}
  // Reads and opens one record of known size (record = plaintext plus 16 tag bytes) under the
  // next nonce; the plaintext is left at its front.
  netio::Task<Result<void>> ReadRecord(std::span<std::byte> record);
  netio::Task<Result<size_t>> Read(std::span<std::byte> p);
  // Reads chunks into the free room of b when it can hold one (in place), else as Read; the
  // whole chunks already read ahead join the first while they fit, so that one write of the
  // caller carries them all.
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b);
  // Writes every chunk to dst until the stream ends (no error) or fails.
  netio::Task<Result<int64_t>> WriteTo(netio::Conn& dst);
  bool Buffered() const { return off_ < len_; }
  // True when a read answers without the inner connection: bytes are held or read ahead, or a
  // forged chunk is known.
  bool Holds() const { return off_ < len_ || !ahead_.Held().empty() || forged_; }

 private:
  // Reads one chunk into into (>= mask + 16 bytes); returns the payload length at its front.
  netio::Task<Result<size_t>> ReadChunk(std::span<std::byte> into);
  // The two halves of a chunk: its length (0 is ErrZeroChunk), then its payload into
  // into[0, n + 16).
  netio::Task<Result<size_t>> ReadLength();
  netio::Task<Result<void>> ReadPayload(std::span<std::byte> into, size_t n);
  size_t MaxChunk() const { return mask_ + kTagSize; }
  size_t Drain(std::span<std::byte> p);
  // Opens the next chunk where it lies in the read-ahead when all of it is there and its
  // payload fits dst, and copies the payload to dst; 0 when it does not (nothing is taken
  // then, and the next read meets the chunk as usual).
  size_t TakeAheadChunk(std::span<std::byte> dst);

  netio::ConnPtr r_;
  AEADPtr aead_;
  std::array<std::byte, 32> nonce_{};
  size_t mask_;
  PooledRegion buf_;
  size_t off_ = 0, len_ = 0;  // buf_[off_, len_) is decrypted and not handed out yet
  ReadAhead ahead_;
  bool forged_ = false;  // a chunk taken ahead failed to open: the stream ends with ErrOpen
};

class Conn final : public net::WrappedConn {
 public:
  Conn(netio::ConnPtr conn, CipherPtr cipher) : WrappedConn(std::move(conn)), cipher_(std::move(cipher)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  // What the reader holds answers at once, else the inner connection's wait.
  netio::Task<Result<void>> WaitReadable() override;
  netio::Task<Result<int64_t>> ReadFrom(netio::Conn& src);
  netio::Task<Result<int64_t>> WriteTo(netio::Conn& dst);

  bool NeedHandshake() const override { return w_ == nullptr; }

  static constexpr size_t FrontHeadroom() { return kFrontHeadroom; }
  static constexpr size_t RearHeadroom() { return kRearHeadroom; }
  const Cipher& cipher() const { return *cipher_; }

 private:
  netio::Task<Result<void>> InitReader();
  netio::Task<Result<void>> InitWriter();

  CipherPtr cipher_;
  std::unique_ptr<Reader> r_;
  std::unique_ptr<Writer> w_;
};

std::shared_ptr<Conn> NewConn(netio::ConnPtr conn, CipherPtr cipher);

}  // namespace zelk::shadowaead
