#include "kernel/transport/sudoku/obfs/sudoku/codec.h"

#include <algorithm>
#include <cstring>

#include "kernel/transport/sudoku/obfs/sudoku/packed.h"

namespace zelk::sudoku {
namespace {

constexpr uint64_t kAlways = uint64_t(1) << 32;

// The 24 orders of four items.
constexpr std::array<std::array<uint8_t, 4>, 24> kPerms = [] {
  std::array<std::array<uint8_t, 4>, 24> p{};
  int n = 0;
  for (uint8_t a = 0; a < 4; ++a)
    for (uint8_t b = 0; b < 4; ++b)
      for (uint8_t c = 0; c < 4; ++c)
        for (uint8_t d = 0; d < 4; ++d)
          if (a != b && a != c && a != d && b != c && b != d && c != d) p[n++] = {a, b, c, d};
  return p;
}();

inline const ClueSet& PickSet(const Table& t, SudokuRand& rng, uint8_t b) {
  const auto& sets = t.EncodeTable[b];
  return sets[size_t(rng.Intn(int(sets.size())))];
}

inline uint8_t PaddingByte(const Table& t, SudokuRand& rng) {
  return t.PaddingPool[size_t(rng.Intn(int(t.PaddingPool.size())))];
}

// The raw read size that keeps a read from pulling far more than the caller can take: a payload
// byte takes at most 9 wire bytes.
size_t SudokuReadSize(size_t room) {
  if (kRawReadBufferSize > 64 && (kRawReadBufferSize - 64) / 9 >= room) return 9 * room + 64;
  return kRawReadBufferSize;
}

}  // namespace

Error ErrMapMiss() { return Error("INVALID_SUDOKU_MAP_MISS"); }

uint64_t pickPaddingThreshold(SudokuRand* rng, int paddingMin, int paddingMax) {
  if (rng == nullptr) return 0;
  if (paddingMin < 0) paddingMin = 0;
  if (paddingMax < paddingMin) paddingMax = paddingMin;
  paddingMin = std::min(paddingMin, 100);
  paddingMax = std::min(paddingMax, 100);
  const uint64_t lo = uint64_t(paddingMin) * kAlways / 100;
  const uint64_t hi = uint64_t(paddingMax) * kAlways / 100;
  if (hi <= lo) return lo;
  return lo + (((hi - lo) * rng->Uint32()) >> 32);
}

void encodeSudokuPayloadNoPadding(std::vector<uint8_t>& out, const Table& table, SudokuRand& rng,
                                  std::span<const std::byte> payload) {
  size_t at = out.size();
  out.resize(at + 4 * payload.size());
  uint8_t* o = out.data() + at;
  // The generator works on a local copy: stores through the byte pointer may alias anything,
  // and would otherwise send its state through memory at every step.
  SudokuRand r = rng;
  for (std::byte b : payload) {
    const ClueSet& s = PickSet(table, r, uint8_t(b));
    const auto& perm = kPerms[size_t(r.Intn(24))];
    o[0] = s[perm[0]];
    o[1] = s[perm[1]];
    o[2] = s[perm[2]];
    o[3] = s[perm[3]];
    o += 4;
  }
  rng = r;
}

void encodeSudokuPayload(std::vector<uint8_t>& out, const Table& table, SudokuRand& rng, uint64_t threshold,
                         std::span<const std::byte> payload) {
  if (payload.empty()) return;
  if (threshold == 0) return encodeSudokuPayloadNoPadding(out, table, rng, payload);
  // At most five padding chances and four clues per byte, and one chance at the end: the
  // output is sized for that and cut back after, so the loop only stores.
  const size_t at = out.size();
  out.resize(at + 9 * payload.size() + 1);
  uint8_t* o = out.data() + at;
  const bool always = threshold >= kAlways;
  // Locals for what the loop reads (see above: the byte stores alias everything).
  SudokuRand r = rng;
  const uint8_t* pool = table.PaddingPool.data();
  const int poolSize = int(table.PaddingPool.size());
  // One generator step per chance, no branch: the low half decides, the high half picks the
  // padding byte, which is stored either way and kept only when the chance is taken (a taken
  // chance is a coin flip the branch predictor cannot learn).
  const auto opportunity = [&]() __attribute__((always_inline)) {
    const uint64_t v = r.Uint64();
    *o = pool[size_t((uint64_t(uint32_t(v >> 32)) * uint64_t(poolSize)) >> 32)];
    o += (always || uint32_t(v) < threshold) ? 1 : 0;
  };
  for (std::byte b : payload) {
    opportunity();
    const ClueSet& s = PickSet(table, r, uint8_t(b));
    const auto& perm = kPerms[size_t(r.Intn(24))];
    for (int i = 0; i < 4; ++i) {
      opportunity();
      *o++ = s[perm[i]];
    }
  }
  opportunity();
  rng = r;
  out.resize(size_t(o - out.data()));
}

size_t PendingBuffer::Take(std::span<std::byte> p) {
  const size_t n = std::min(p.size(), available());
  std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) reset();
  return n;
}

Conn::Conn(netio::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax, bool record)
    : WrappedConn(std::move(conn)),
      table_(std::move(table)),
      recording_(record),
      raw_buf_(kRawReadBufferSize),
      rng_(SudokuRand::Seeded()),
      padding_threshold_(pickPaddingThreshold(&rng_, paddingMin, paddingMax)) {
  write_buf_.reserve(4096);
}

std::shared_ptr<Conn> NewConn(netio::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax, bool record) {
  return std::make_shared<Conn>(std::move(conn), std::move(table), paddingMin, paddingMax, record);
}

// One write of the grid encoding: the whole encoded input in one call underneath.
netio::Task<Result<size_t>> EncodeAndWrite(netio::Conn* conn, const Table* table, SudokuRand& rng, uint64_t threshold,
                                           std::vector<uint8_t>& buf, std::span<const std::byte> p) {
  if (p.empty()) co_return 0;
  if (conn == nullptr || table == nullptr) co_return Fail(ErrClosedPipe());
  buf.clear();
  encodeSudokuPayload(buf, *table, rng, threshold, p);
  auto r = co_await conn->Write(std::as_bytes(std::span(buf)));
  if (!r) co_return Fail(std::move(r.error()));
  co_return p.size();
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  return EncodeAndWrite(conn_.get(), table_.get(), rng_, padding_threshold_, write_buf_, p);
}

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return 0;
  if (!conn_ || !table_) co_return Fail(ErrClosedPipe());
  if (pending_data_.available() > 0) co_return pending_data_.Take(p);
  const ByteLayout& layout = *table_->layout;
  const Table& table = *table_;
  for (;;) {
    size_t stored = 0;
    auto r = co_await conn_->Read(std::as_writable_bytes(std::span(raw_buf_).first(SudokuReadSize(p.size()))));
    if (r) {
      const size_t n = *r;
      {
        std::lock_guard lock(record_lock_);
        if (recording_) {
          auto got = std::as_bytes(std::span(raw_buf_).first(n));
          recorder_.insert(recorder_.end(), got.begin(), got.end());
        }
      }
      // Two passes without data-dependent branches: the clue bytes are gathered to the front
      // of the read buffer in place (every byte is stored, and counts only when it is a clue:
      // padding is interleaved at random, which no branch predictor learns), then whole
      // groups are looked up one after the other, so the lookups overlap.
      uint8_t* clues = raw_buf_.data();
      const bool* isHint = layout.hintTable.data();
      size_t k = 0;
      for (size_t i = 0; i < n; ++i) {
        clues[k] = clues[i];
        k += isHint[clues[i]] ? 1 : 0;
      }
      std::byte* out = p.data();
      const size_t room = p.size();
      const auto emit = [&](int v) {
        if (stored < room) {
          out[stored++] = std::byte(v);
        } else {
          pending_data_.appendByte(uint8_t(v));
        }
      };
      size_t g = 0;
      // The group the last read left unfinished comes first.
      if (hint_count_ > 0) {
        while (hint_count_ < 4 && g < k) hint_buf_[hint_count_++] = clues[g++];
        if (hint_count_ < 4) continue;
        const int v = table.Decode(hint_buf_[0], hint_buf_[1], hint_buf_[2], hint_buf_[3]);
        if (v < 0) co_return Fail(ErrMapMiss());
        emit(v);
        hint_count_ = 0;
      }
      for (; g + 4 <= k; g += 4) {
        const int v = table.Decode(clues[g], clues[g + 1], clues[g + 2], clues[g + 3]);
        if (v < 0) co_return Fail(ErrMapMiss());
        emit(v);
      }
      for (; g < k; ++g) hint_buf_[hint_count_++] = clues[g];
      if (stored > 0) co_return stored;
      continue;
    }
    if (pending_data_.available() > 0) co_return pending_data_.Take(p);
    co_return Fail(std::move(r.error()));
  }
}

Result<void> Conn::CloseWrite() { return CloseWriteOf(*conn_); }

void Conn::StopRecording() {
  std::lock_guard lock(record_lock_);
  recording_ = false;
  recorder_ = {};
}

std::vector<std::byte> Conn::GetBufferedAndRecorded() const {
  std::lock_guard lock(record_lock_);
  return recorder_;
}

Result<void> CloseWriteOf(netio::Conn& c) {
  if (!c.SupportsCloseWrite()) return {};
  return c.CloseWrite();
}

DownlinkWriter::DownlinkWriter(netio::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax)
    : WrappedConn(std::move(conn)),
      table_(std::move(table)),
      rng_(SudokuRand::Seeded()),
      padding_threshold_(pickPaddingThreshold(&rng_, paddingMin, paddingMax)) {
  write_buf_.reserve(4096);
}

netio::Task<Result<size_t>> DownlinkWriter::Read(std::span<std::byte>) { co_return Fail(ErrClosedPipe()); }

netio::Task<Result<size_t>> DownlinkWriter::Write(std::span<const std::byte> p) {
  return EncodeAndWrite(conn_.get(), table_.get(), rng_, padding_threshold_, write_buf_, p);
}

Result<void> DownlinkWriter::CloseWrite() { return CloseWriteOf(*conn_); }

ServerDownlink NewServerDownlinkWriter(netio::ConnPtr conn, TablePtr downlinkTable, int paddingMin, int paddingMax,
                                       bool pureDownlink) {
  if (pureDownlink) {
    return {std::make_shared<DownlinkWriter>(std::move(conn), std::move(downlinkTable), paddingMin, paddingMax), {}};
  }
  auto packed = std::make_shared<PackedConn>(std::move(conn), std::move(downlinkTable), paddingMin, paddingMax);
  Flusher flush = [weak = std::weak_ptr<PackedConn>(packed)]() -> netio::Task<Result<void>> {
    auto p = weak.lock();
    if (!p) co_return Result<void>{};
    co_return co_await p->Flush();
  };
  return {packed, {std::move(flush)}};
}

}  // namespace zelk::sudoku
