/*
 * Wraps a connection so that written bytes leave as Snappy framing chunks and read bytes are
 * unpacked and checked. Write cuts its input into blocks, builds every chunk in one buffer through
 * Chunk and passes that buffer on in a single write. Read hands out bytes from plain_ and, when
 * none are left, calls NextChunk until a chunk yields data. The two directions share only the
 * wrapped connection: each has its own flag for the stream identifier, which must come first on
 * the wire.
 */
#include "kernel/transport/kcptun/comp_stream.h"

#include <snappy.h>

#include <array>
#include <cstring>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/kcp/segment.h"

namespace zelk::kcptun {
namespace {

constexpr size_t kMaxBlock = 65536;
constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkStored = 0x01;
constexpr uint8_t kChunkPadding = 0xfe;
constexpr uint8_t kChunkStreamId = 0xff;
constexpr std::string_view kStreamId = "sNaPpY";
constexpr size_t kChecksum = 4;
// The largest chunk body: a block that did not compress, stored, or a compressed block at
// Snappy's bound for one block. Asked at the first chunk, not at the program's start: libsnappy
// is opened at its first call.
size_t MaxChunk() {
  static const size_t n = kChecksum + snappy::MaxCompressedLength(kMaxBlock);
  return n;
}

struct Crc32cTable {
  std::array<uint32_t, 256> t{};
  Crc32cTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Bits leave at the low end, so the CRC-32C polynomial stands here in its bit-reversed form.
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0x82f63b78u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};

uint32_t MaskedCrc(std::span<const std::byte> p) {
  static const Crc32cTable table;
  uint32_t c = 0xffffffffu;
  for (auto b : p) c = table.t[(c ^ uint8_t(b)) & 0xff] ^ (c >> 8);
  c = ~c;
  // The framing format stores the sum rotated right by 15 bits plus a constant, wrapping at 32
  // bits. The reader masks its own sum too and compares, so nothing is ever unmasked.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

Error Corrupt() { return Error("snappy: corrupt input"); }

class CompStream final : public net::WrappedConn {
 public:
  explicit CompStream(netio::ConnPtr conn) : WrappedConn(std::move(conn)) {}

  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    std::vector<std::byte> out;
    // Covers the worst case without growing: 10 bytes for the identifier chunk and 8 bytes of
    // header and checksum per block, as a chunk's data is never longer than its block.
    out.reserve(p.size() + p.size() / 8 + 64);
    // The identifier travels in the same buffer as the first data. An empty first write sends it
    // alone.
    if (!wrote_header_) {
      Chunk(out, kChunkStreamId, std::as_bytes(std::span(kStreamId)), 0, false);
      wrote_header_ = true;
    }
    std::string compressed;
    for (size_t at = 0; at < p.size(); at += kMaxBlock) {
      auto block = p.subspan(at, std::min(kMaxBlock, p.size() - at));
      // For a full block the limit below is 65,536 - 8,192 = 57,344 bytes: a result of that size
      // or more is dropped and the block is stored as it is.
      snappy::Compress(reinterpret_cast<const char*>(block.data()), block.size(), &compressed);
      // The sum covers the plain bytes, so the reader checks it after unpacking, the same way for
      // both chunk types.
      uint32_t crc = MaskedCrc(block);
      // Store blocks that shrink by less than an eighth.
      if (compressed.size() >= block.size() - block.size() / 8)
        Chunk(out, kChunkStored, block, crc, true);
      else
        Chunk(out, kChunkCompressed, std::as_bytes(std::span(compressed)), crc, true);
    }
    auto r = co_await conn_->Write(out);
    if (!r) co_return std::unexpected(r.error());
    // Callers count their own bytes, not the framed ones that went out.
    co_return p.size();
  }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (p.empty()) co_return size_t{0};
    // A loop, because an identifier, a skipped chunk or a data chunk of zero bytes succeeds
    // without leaving anything to read.
    while (at_ == plain_.size()) {
      if (auto r = co_await NextChunk(); !r) co_return std::unexpected(r.error());
    }
    size_t n = std::min(p.size(), plain_.size() - at_);
    std::copy_n(plain_.data() + at_, n, p.data());
    at_ += n;
    co_return n;
  }

 private:
  static void Chunk(std::vector<std::byte>& out, uint8_t type, std::span<const std::byte> body, uint32_t crc,
                    bool with_crc) {
    // The length counts the checksum but not the 4-byte header. A stored full block has 65,540,
    // written low byte first as 04 00 01.
    size_t len = body.size() + (with_crc ? kChecksum : 0);
    out.push_back(std::byte(type));
    for (int i = 0; i < 3; ++i) out.push_back(std::byte(len >> (8 * i)));
    if (with_crc) {
      std::array<std::byte, 4> c{};
      kcp::StoreLe32(c.data(), crc);
      out.insert(out.end(), c.begin(), c.end());
    }
    out.insert(out.end(), body.begin(), body.end());
  }

  // Reads one chunk; a data chunk refills plain_.
  netio::Task<Result<void>> NextChunk() {
    std::array<std::byte, 4> header{};
    if (auto r = co_await netio::ReadFull(*conn_, header); !r) co_return std::unexpected(r.error());
    auto type = uint8_t(header[0]);
    size_t len = size_t(header[1]) | size_t(header[2]) << 8 | size_t(header[3]) << 16;
    // Checked before the resize, since three length bytes can ask for almost 16 MiB. The limit
    // holds for skipped chunks as well.
    if (len > MaxChunk()) co_return std::unexpected(Corrupt());
    chunk_.resize(len);
    if (auto r = co_await netio::ReadFull(*conn_, chunk_); !r) {
      // The header promised more bytes, so an end of stream here is a cut chunk and not a normal
      // close.
      if (r.error().Is(ErrorKind::kEof)) co_return std::unexpected(ErrUnexpectedEOF());
      co_return std::unexpected(r.error());
    }
    if (type == kChunkStreamId) {
      if (len != kStreamId.size() || std::memcmp(chunk_.data(), kStreamId.data(), len) != 0)
        co_return std::unexpected(Corrupt());
      seen_header_ = true;
      co_return Result<void>{};
    }
    // Until the identifier has come, even padding is refused. A repeated identifier later is
    // accepted.
    if (!seen_header_) co_return std::unexpected(Corrupt());
    if (type == kChunkCompressed || type == kChunkStored) {
      if (len < kChecksum) co_return std::unexpected(Corrupt());
      uint32_t crc = kcp::LoadLe32(chunk_.data());
      auto body = std::span(chunk_).subspan(kChecksum);
      if (type == kChunkStored) {
        if (body.size() > kMaxBlock) co_return std::unexpected(Corrupt());
        plain_.assign(body.begin(), body.end());
      } else {
        size_t n = 0;
        auto* src = reinterpret_cast<const char*>(body.data());
        // The block's own length prefix is bounded before plain_ grows to it; RawUncompress then
        // needs exactly that much room.
        if (!snappy::GetUncompressedLength(src, body.size(), &n) || n > kMaxBlock) co_return std::unexpected(Corrupt());
        plain_.resize(n);
        if (!snappy::RawUncompress(src, body.size(), reinterpret_cast<char*>(plain_.data())))
          co_return std::unexpected(Corrupt());
      }
      at_ = 0;
      if (MaskedCrc(plain_) != crc) {
        // With at_ already 0, clearing leaves nothing unread, so a later Read cannot hand out data
        // that failed its checksum.
        plain_.clear();
        co_return std::unexpected(Corrupt());
      }
      co_return Result<void>{};
    }
    // Padding and the skippable range 0x80-0xfd are skipped; 0x02-0x7f must be understood.
    if (type == kChunkPadding || type >= 0x80) co_return Result<void>{};
    co_return std::unexpected(Error("snappy: unsupported input"));
  }

  bool wrote_header_ = false;
  bool seen_header_ = false;
  std::vector<std::byte> chunk_;
  std::vector<std::byte> plain_;
  // Index of the next unread byte in plain_; equal to its size when a new chunk is needed.
  size_t at_ = 0;
};

}  // namespace

netio::ConnPtr NewCompStream(netio::ConnPtr conn) { return std::make_shared<CompStream>(std::move(conn)); }

}  // namespace zelk::kcptun
