/*
 * Encodes payload as 6-bit groups, one wire byte each, and decodes them back through the layout of
 * a shared table. Write clears a reused buffer, lets Encode fill it, and hands the result to the
 * wrapped connection; Encode finishes with no bits held, so each write decodes independently. Read
 * works the other way, carrying a partial byte between raw reads and keeping decoded bytes that
 * did not fit in a pending buffer. The write side and the read side hold separate bit
 * accumulators, while the random generator serves the writing side alone.
 */
#include "kernel/transport/sudoku/obfs/sudoku/packed.h"

#include <algorithm>

namespace zelk::sudoku {
namespace {

constexpr size_t kProtectedPrefix = 14;

// Caps the raw read at the buffer size while leaving room for padding: space for 100 payload bytes
// asks for 264 wire bytes. Comparing by division first means 2 * room cannot overflow for a huge
// buffer.
size_t PackedReadSize(size_t room) {
  if ((kRawReadBufferSize - 64) / 2 >= room) return 2 * room + 64;
  return kRawReadBufferSize;
}

}  // namespace

// The table must not be null here, since its layout is read at once. The generator is declared
// before the padding threshold in the class, so it is already seeded when the threshold is drawn
// from it.
PackedConn::PackedConn(netio::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax)
    : WrappedConn(std::move(conn)),
      table_(std::move(table)),
      raw_buf_(kRawReadBufferSize),
      rng_(SudokuRand::Seeded()),
      padding_threshold_(pickPaddingThreshold(&rng_, paddingMin, paddingMax)),
      pad_marker_(table_->layout->padMarker) {
  write_buf_.reserve(4096);
  // The marker is kept out of the random pool because the reader discards its held bits on seeing
  // it; as ordinary padding inside a payload byte it would lose data.
  for (uint8_t b : table_->PaddingPool)
    if (b != pad_marker_) pad_pool_.push_back(b);
  if (pad_pool_.empty()) pad_pool_.push_back(pad_marker_);
}

// May put one padding byte in front of the group, with probability threshold / 2^32. The second
// draw is scaled to an index by multiply and shift: with 15 pool entries, a draw of 0x80000000
// picks index 7.
void PackedConn::appendPackedGroup(std::vector<uint8_t>& out, uint8_t group) {
  if (padding_threshold_ != 0 && rng_.Uint32() < padding_threshold_) {
    out.push_back(pad_pool_[size_t((uint64_t(pad_pool_.size()) * rng_.Uint32()) >> 32)]);
  }
  out.push_back(table_->layout->groupByte(group));
}

void PackedConn::maybeAppendPackedPadding(std::vector<uint8_t>& out) {
  if (padding_threshold_ != 0 && rng_.Uint32() < padding_threshold_) {
    out.push_back(pad_pool_[size_t((uint64_t(pad_pool_.size()) * rng_.Uint32()) >> 32)]);
  }
}

// Appends eight bits and emits every complete group, highest bits first. From an empty state, 0xAB
// (10101011) emits 42 (101010) and keeps the two bits 11. The final mask removes the bits already
// sent, so fewer than six remain.
void PackedConn::pushBits(std::vector<uint8_t>& out, uint8_t b) {
  bit_buf_ = (bit_buf_ << 8) | b;
  bit_count_ += 8;
  while (bit_count_ >= 6) {
    bit_count_ -= 6;
    appendPackedGroup(out, uint8_t((bit_buf_ >> bit_count_) & 63));
  }
  bit_buf_ &= (uint64_t(1) << bit_count_) - 1;
}

// Writes one or two padding bytes, then another after every one or two payload bytes, whatever the
// padding threshold is. Padding may land while part of a byte is still held; the reader skips it
// without disturbing its own bits. Returns how many payload bytes were consumed.
size_t PackedConn::writeProtectedPrefix(std::vector<uint8_t>& out, std::span<const std::byte> payload) {
  const size_t n = std::min(payload.size(), kProtectedPrefix);
  out.push_back(getPaddingByte());
  if (rng_.Intn(2) == 1) out.push_back(getPaddingByte());
  int gap = rng_.Intn(2) + 1;
  int count = 0;
  for (size_t i = 0; i < n; ++i) {
    pushBits(out, uint8_t(payload[i]));
    if (++count == gap) {
      out.push_back(getPaddingByte());
      gap = rng_.Intn(2) + 1;
      count = 0;
    }
  }
  return n;
}

void PackedConn::Encode(std::vector<uint8_t>& out, std::span<const std::byte> payload) {
  // Only a reservation: the vector still grows if random padding exceeds it. Without random
  // padding, 10 bytes reserve 4 * 4 + 32 = 48, where the 32 covers the forced padding and the
  // tail.
  const size_t need = padding_threshold_ != 0 ? 3 * payload.size() / 2 + 32 : 4 * ((payload.size() + 2) / 3) + 32;
  out.reserve(out.size() + need);
  size_t i = writeProtectedPrefix(out, payload);
  while (bit_count_ != 0 && i < payload.size()) pushBits(out, uint8_t(payload[i++]));
  // Whole triples can skip the accumulator only when it is empty. A full prefix of 14 bytes is 112
  // bits, or 18 groups with 4 bits over, so the loop above pushes one more byte to reach a
  // boundary. For example, 4d 61 6e then becomes the groups 19, 22, 5, 46.
  for (; i + 3 <= payload.size(); i += 3) {
    const uint8_t a = uint8_t(payload[i]), b = uint8_t(payload[i + 1]), c = uint8_t(payload[i + 2]);
    appendPackedGroup(out, a >> 2);
    appendPackedGroup(out, uint8_t(((a & 3) << 4) | (b >> 4)));
    appendPackedGroup(out, uint8_t(((b & 15) << 2) | (c >> 6)));
    appendPackedGroup(out, c & 63);
  }
  for (; i < payload.size(); ++i) pushBits(out, uint8_t(payload[i]));
  // Left-aligns the last bits in a final group: the bits 11 left from 0xAB go out as 110000 (48).
  // The reader completes 0xAB from that group, and the marker makes it drop the four filler bits.
  if (bit_count_ > 0) {
    appendPackedGroup(out, uint8_t((bit_buf_ << (6 - bit_count_)) & 63));
    out.push_back(pad_marker_);
    bit_buf_ = 0;
    bit_count_ = 0;
  }
  maybeAppendPackedPadding(out);
}

// Reports payload bytes, not wire bytes. The shared write buffer stays in use until the inner
// write completes, so a second Write or Flush must not start before then.
netio::Task<Result<size_t>> PackedConn::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return 0;
  if (!conn_ || !table_) co_return Fail(ErrClosedPipe());
  write_buf_.clear();
  Encode(write_buf_, p);
  auto r = co_await conn_->Write(std::as_bytes(std::span(write_buf_)));
  if (!r) co_return Fail(std::move(r.error()));
  co_return p.size();
}

netio::Task<Result<void>> PackedConn::Flush() {
  if (!conn_ || !table_) co_return Fail(ErrClosedPipe());
  write_buf_.clear();
  if (bit_count_ > 0) {
    write_buf_.push_back(table_->layout->groupByte(int((bit_buf_ << (6 - bit_count_)) & 63)));
    write_buf_.push_back(pad_marker_);
    bit_buf_ = 0;
    bit_count_ = 0;
  }
  maybeAppendPackedPadding(write_buf_);
  if (write_buf_.empty()) co_return Result<void>{};
  auto r = co_await conn_->Write(std::as_bytes(std::span(write_buf_)));
  if (!r) co_return Fail(std::move(r.error()));
  co_return Result<void>{};
}

netio::Task<Result<size_t>> PackedConn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return 0;
  if (!conn_ || !table_) co_return Fail(ErrClosedPipe());
  if (pending_data_.available() > 0) co_return pending_data_.Take(p);
  const ByteLayout& layout = *table_->layout;
  for (;;) {
    // Bounding the read by the caller's space limits how much decoded data can spill into the
    // pending buffer.
    auto r = co_await conn_->Read(std::as_writable_bytes(std::span(raw_buf_).first(PackedReadSize(p.size()))));
    if (!r) {
      // At end of stream an unfinished byte can no longer be completed, so its bits are dropped.
      if (r.error().Is(ErrorKind::kEof)) {
        read_bit_buf_ = 0;
        read_bits_ = 0;
      }
      if (pending_data_.available() > 0) co_return pending_data_.Take(p);
      co_return Fail(std::move(r.error()));
    }
    const uint8_t* raw = raw_buf_.data();
    const size_t n = *r;
    size_t stored = 0, i = 0;
    uint64_t bits = read_bit_buf_;
    int held = read_bits_;
    while (i < n) {
      // Fast path for four adjacent groups on a byte boundary, with room for all three results. It
      // needs no groupValid check because FinishLayout makes that table equal to hintTable.
      if (held == 0 && p.size() - stored >= 3 && n - i >= 4 && layout.isHint(raw[i]) && layout.isHint(raw[i + 1]) &&
          layout.isHint(raw[i + 2]) && layout.isHint(raw[i + 3])) {
        const uint8_t g0 = layout.decodeGroup[raw[i]], g1 = layout.decodeGroup[raw[i + 1]];
        const uint8_t g2 = layout.decodeGroup[raw[i + 2]], g3 = layout.decodeGroup[raw[i + 3]];
        p[stored++] = std::byte(uint8_t((g0 << 2) | (g1 >> 4)));
        p[stored++] = std::byte(uint8_t((g1 << 4) | (g2 >> 2)));
        p[stored++] = std::byte(uint8_t((g2 << 6) | g3));
        i += 4;
        continue;
      }
      const uint8_t b = raw[i++];
      if (layout.isHint(b)) {
        if (!layout.groupValid[b]) co_return Fail(ErrMapMiss());
        bits = (bits << 6) | layout.decodeGroup[b];
        held += 6;
        // At most 6 bits are held before a group arrives, so one group completes at most one byte.
        if (held >= 8) {
          held -= 8;
          const uint8_t v = uint8_t(bits >> held);
          bits &= (uint64_t(1) << held) - 1;
          if (stored < p.size()) {
            p[stored++] = std::byte(v);
          } else {
            pending_data_.appendByte(v);
          }
        }
      } else if (b == pad_marker_) {
        bits = 0;
        held = 0;
      }
    }
    // A raw read can end in the middle of a payload byte, so the remaining bits are saved for the
    // next one. If only padding or a partial byte arrived, the loop reads again instead of
    // returning zero.
    read_bit_buf_ = bits;
    read_bits_ = held;
    if (stored > 0) co_return stored;
  }
}

}  // namespace zelk::sudoku
