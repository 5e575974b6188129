// The grid byte codec over a stream: every payload byte becomes the four clue bytes of one of
// its clue sets, in a random order, with padding bytes at random places; the reader skips
// padding and looks each group of four clues up. `Conn` encodes what is written and decodes
// what is read (the client's uplink and the server's uplink reader); the server's downlink
// goes through `NewServerDownlinkWriter`, in this encoding or in the packed one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/sudoku/obfs/sudoku/rand.h"
#include "kernel/transport/sudoku/obfs/sudoku/table.h"

namespace zelk::sudoku {

// Raw read buffer of each decoding connection.
inline constexpr size_t kRawReadBufferSize = 32768;

// "INVALID_SUDOKU_MAP_MISS": four clue bytes that name no clue set, or a byte without a group.
Error ErrMapMiss();

// The connection's padding threshold T: each padding opportunity pads when a fresh 32-bit draw
// is below T, so T / 2^32 is the padding probability (percent bounds, clamped to 0..100).
uint64_t pickPaddingThreshold(SudokuRand* rng, int paddingMin, int paddingMax);

// Appends the encoding of payload to out.
void encodeSudokuPayload(std::vector<uint8_t>& out, const Table& table, SudokuRand& rng, uint64_t threshold,
                         std::span<const std::byte> payload);
void encodeSudokuPayloadNoPadding(std::vector<uint8_t>& out, const Table& table, SudokuRand& rng,
                                  std::span<const std::byte> payload);

// Decoded bytes that did not fit the caller's buffer.
class PendingBuffer {
 public:
  PendingBuffer() { data_.reserve(4096); }
  size_t available() const { return data_.size() - off_; }
  void appendByte(uint8_t b) {
    if (data_.size() == data_.capacity() && off_ > 0) {
      data_.erase(data_.begin(), data_.begin() + ptrdiff_t(off_));
      off_ = 0;
    }
    data_.push_back(b);
  }
  // Copies as much as fits into p; resets once emptied.
  size_t Take(std::span<std::byte> p);
  void reset() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

// Offered by the connections that recorded what a failed handshake consumed.
class RecordedBytes {
 public:
  virtual ~RecordedBytes() = default;
  virtual std::vector<std::byte> GetBufferedAndRecorded() const = 0;
};

class Conn final : public net::WrappedConn, public RecordedBytes {
 public:
  Conn(netio::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax, bool record);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  Result<void> CloseWrite() override;
  bool SupportsCloseWrite() const override { return true; }

  void StopRecording();
  std::vector<std::byte> GetBufferedAndRecorded() const override;
  uint64_t PaddingThreshold() const { return padding_threshold_; }

 private:
  TablePtr table_;
  mutable std::mutex record_lock_;
  bool recording_ = false;
  std::vector<std::byte> recorder_;
  std::vector<uint8_t> raw_buf_;
  PendingBuffer pending_data_;
  uint8_t hint_buf_[4] = {};
  int hint_count_ = 0;
  std::vector<uint8_t> write_buf_;
  SudokuRand rng_;
  uint64_t padding_threshold_;
};

std::shared_ptr<Conn> NewConn(netio::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax, bool record);

// A write-only connection: the server's downlink in the grid encoding. Reads fail with the
// closed-pipe error; everything else is the wrapped connection's.
class DownlinkWriter final : public net::WrappedConn {
 public:
  DownlinkWriter(netio::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax);
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  Result<void> CloseWrite() override;
  bool SupportsCloseWrite() const override { return true; }

 private:
  TablePtr table_;
  SudokuRand rng_;
  uint64_t padding_threshold_;
  std::vector<uint8_t> write_buf_;
};

// Operations a stack runs before it closes or half-closes (the packed writer's flush).
using Flusher = std::function<netio::Task<Result<void>>()>;

struct ServerDownlink {
  netio::ConnPtr writer;
  std::vector<Flusher> flushers;
};
// The grid-encoding writer with the pure-downlink flag, else a packed writer and its flush.
ServerDownlink NewServerDownlinkWriter(netio::ConnPtr conn, TablePtr downlinkTable, int paddingMin, int paddingMax,
                                       bool pureDownlink);

// Half close of any connection: its CloseWrite when offered, else nothing (success).
Result<void> CloseWriteOf(netio::Conn& c);

}  // namespace zelk::sudoku
