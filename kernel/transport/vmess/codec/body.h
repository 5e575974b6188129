// The VMess body: with the chunk-stream option a sequence of chunks, each a size field and a
// sealed payload; an empty payload ends the direction. The size field is 2 bytes, XORed with
// SHAKE128 of the IV under chunk masking, or sealed on its own (18 bytes) under authenticated
// length; global padding appends 0-63 random bytes, their count drawn from the same SHAKE128
// stream before each size. The payload is sealed with AES-128-GCM or ChaCha20-Poly1305
// (nonce: a 16-bit chunk counter and bytes 2-11 of the IV), prefixed with its FNV-1a
// checksum under the legacy security (the whole stream then in AES-128-CFB), or left plain.
// Without chunk stream the body is the raw bytes.
#pragma once

#include <optional>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"
#include "kernel/transport/shadowsocks/shadowaead/stream.h"
#include "kernel/transport/vmess/codec/header.h"

namespace zelk::vmess::codec {

// The largest chunk a reader accepts (size field value) and the payload a writer puts in one.
inline constexpr size_t kMaxChunkSize = 32 * 1024 - 2;
inline constexpr size_t kMaxChunkPayload = 16 * 1024;
inline constexpr size_t kMaxPadding = 64;

struct BodyParams {
  Security security = Security::kAes128Gcm;
  uint8_t option = 0;
  Key16 key{};
  Key16 iv{};
  // Datagrams (UDP and the like): chunks keep padding even without payload sealing.
  bool packet = false;
};

// The state both directions share: the payload AEAD and its nonce, the size mask and padding
// stream, the sealed-length AEAD and the legacy CFB stream.
class ChunkCodec {
 public:
  ChunkCodec(const BodyParams& p, bool encrypt);
  bool Chunked() const { return chunked_; }
  // Size field bytes, bytes between it and the payload, and the tag after the payload.
  size_t SizeBytes() const { return len_aead_ ? 2 + shadowaead::kTagSize : 2; }
  size_t Prefix() const { return security_ == Security::kLegacy ? 4 : 0; }
  size_t Tag() const { return aead_ ? shadowaead::kTagSize : 0; }
  size_t Front() const { return SizeBytes() + Prefix(); }
  size_t MaxRear() const { return Tag() + (padding_ ? kMaxPadding : 0); }

  // Writer: the payload lies at frame[Front(), Front()+n); seals the chunk in place (padding
  // included, which needs MaxRear() bytes of room) and returns the frame's length.
  size_t Seal(std::span<std::byte> frame, size_t n);
  // The same with the payload read from `payload` where it lies: a sealing cipher writes it
  // into the frame as it seals, the others take a copy.
  size_t SealFrom(std::span<std::byte> frame, std::span<const std::byte> payload);
  // Writer without chunk stream: encrypts raw body bytes in place (CFB for legacy).
  void SealRaw(std::span<std::byte> data) { Stream(data); }

  // Reader: decodes a size field in place; the chunk's length (payload, checksum, tag and
  // padding) behind it, or an error for a forged or oversized field.
  Result<size_t> OpenSize(std::span<std::byte> field);
  // Opens a chunk of that length in place; the payload's offset and length inside it. A
  // payload of length 0 is the end of the direction.
  Result<std::pair<size_t, size_t>> OpenChunk(std::span<std::byte> chunk);
  // Opens a chunk of a sealing cipher straight into dst when its payload fits there: the
  // payload's length; nothing (no nonce taken) when it cannot, and OpenChunk is for it.
  std::optional<Result<size_t>> OpenChunkTo(std::span<std::byte> chunk, std::span<std::byte> dst);
  // Applies the legacy stream cipher to bytes as they come off the wire.
  void Stream(std::span<std::byte> data) {
    if (cfb_) cfb_->Apply(data);
  }

 private:
  std::span<const std::byte> NextNonce(std::array<std::byte, 12>& nonce, uint16_t& count);
  // Seal's work; `plain` is the payload when it does not lie in the frame yet.
  size_t SealChunk(std::span<std::byte> frame, size_t n, const std::byte* plain);

  Security security_;
  bool chunked_;
  shadowaead::AEADPtr aead_;
  shadowaead::AEADPtr len_aead_;
  std::optional<Shake128Stream> shake_;
  bool padding_ = false;
  size_t pending_padding_ = 0;
  std::optional<CfbStream> cfb_;
  std::array<std::byte, 12> nonce_{}, len_nonce_{};
  uint16_t count_ = 0, len_count_ = 0;
};

// Errors of a body that is not what its peer sealed.
Error ErrChunkOpen();  // "vmess: failed to open chunk"
Error ErrChunkTooLarge(size_t n);

// Reads a body off one connection, chunks opened in place. A caller's buffer that can hold
// the largest chunk is filled from one pooled region of raw bytes: one read of the connection
// asks for as much as fills the buffer (framing included), every whole chunk in the region is
// opened where it lies and its payload copied out until the buffer is full; a payload that does
// not fit, and a last, partial chunk, wait in the region for the next read, also when a read
// fails (a deadline loses no bytes). A smaller buffer reads through one pooled chunk buffer.
class BodyReader {
 public:
  BodyReader(netio::ConnPtr r, const BodyParams& p) : r_(std::move(r)), codec_(p, false) {}
  BodyReader(netio::ConnPtr r, ChunkCodec codec) : r_(std::move(r)), codec_(std::move(codec)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p);
  // One chunk's payload as one datagram into a pooled buffer; end of body is ErrEOF().
  netio::Task<Result<buf::Buffer>> ReadChunkBuffer();
  // Reads header bytes ahead of the body: with the body's legacy stream applied, or raw.
  netio::Task<Result<void>> ReadExact(std::span<std::byte> p);
  netio::Task<Result<void>> ReadRaw(std::span<std::byte> p);
  bool Buffered() const { return off_ < len_; }
  // True when a read answers without reading the connection: bytes are held, or the body's
  // end or a failure is known.
  bool Holds() const { return ahead_off_ < ahead_len_ || pend_len_ > 0 || off_ < len_ || failed_ || eof_; }

 private:
  // One chunk into `into` (at least kMaxChunkSize bytes); the payload's offset and length.
  netio::Task<Result<std::pair<size_t, size_t>>> ReadChunk(std::span<std::byte> into);
  // Payloads into p (at least kMaxChunkSize bytes): what waits, then the whole chunks held,
  // reading the connection only when nothing is whole.
  netio::Task<Result<size_t>> ReadChunks(std::span<std::byte> p);
  // Opens the whole chunks held ahead and copies their payloads to p[*out...) while it has room.
  Result<void> OpenAhead(std::span<std::byte> p, size_t* out);
  // Room behind the bytes held for a read of up to `want` raw bytes in all, in a large region
  // with the partial chunk at its front.
  std::span<std::byte> BulkRoom(size_t want);
  // The opened payload that waits in the region.
  size_t TakePending(std::span<std::byte> dst);
  // Gives the region back once neither raw bytes nor a payload wait in it.
  void ReleaseSpentAhead();
  size_t Drain(std::span<std::byte> p);

  // Fills dst exactly: bytes read ahead first, then a long rest straight into dst, a short
  // one through a small region (all an idle connection holds while it waits).
  netio::Task<Result<void>> Fill(std::span<std::byte> dst);
  size_t TakeAhead(std::span<std::byte> dst);

  netio::ConnPtr r_;
  ChunkCodec codec_;
  shadowaead::PooledRegion ahead_;
  size_t ahead_off_ = 0, ahead_len_ = 0;
  // An opened payload inside ahead_, before ahead_off_, that a bulk read had no room for.
  size_t pend_off_ = 0, pend_len_ = 0;
  shadowaead::PooledRegion buf_;
  size_t off_ = 0, len_ = 0;
  // The length of the chunk whose size field is open and whose bytes are still to come.
  std::optional<size_t> chunk_len_;
  // A failure that came after payload bytes of the same read; the next read reports it.
  std::optional<Error> failed_;
  bool eof_ = false;
};

// Writes a body: each call seals its bytes as chunks into one pooled region and sends them,
// behind `prefix` (the request header) the first time, with one inner write.
class BodyWriter {
 public:
  BodyWriter(netio::ConnPtr w, const BodyParams& p) : w_(std::move(w)), codec_(p, true) {}
  netio::Task<Result<void>> Write(std::span<const std::byte> p, std::span<const std::byte> prefix = {});
  // One datagram as one chunk.
  netio::Task<Result<void>> WriteChunk(std::span<const std::byte> p, std::span<const std::byte> prefix = {});
  // The end of the direction: the empty chunk (nothing without chunk stream).
  netio::Task<Result<void>> WriteEnd(std::span<const std::byte> prefix = {});
  // Encrypts header bytes with the body's legacy stream, ahead of the body (legacy response).
  void StreamPrefix(std::span<std::byte> p) { codec_.Stream(p); }
  size_t MaxDatagram() const { return kMaxChunkSize - codec_.MaxRear() - codec_.Prefix(); }

 private:
  netio::ConnPtr w_;
  ChunkCodec codec_;
};

}  // namespace zelk::vmess::codec
