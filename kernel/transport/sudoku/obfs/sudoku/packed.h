// The packed downlink: the payload cut into 6-bit groups, each sent as one wire byte of the
// downlink layout, so three payload bytes take four wire bytes before padding. A write that
// does not end on a group boundary sends its last bits in the top of one more group followed
// by the layout's pad marker, which tells the reader to drop the filler bits. The first 14
// bytes of each write (a record's length and header) are interleaved with forced padding.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/sudoku/obfs/sudoku/codec.h"
#include "kernel/transport/sudoku/obfs/sudoku/rand.h"
#include "kernel/transport/sudoku/obfs/sudoku/table.h"

namespace zelk::sudoku {

class PackedConn final : public net::WrappedConn {
 public:
  PackedConn(netio::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // Sends bits still held (never any after a Write) and one padding opportunity.
  netio::Task<Result<void>> Flush();
  Result<void> CloseWrite() override { return CloseWriteOf(*conn_); }
  bool SupportsCloseWrite() const override { return true; }

  // The writer's encoding of one payload, appended to out (exposed for tests and benchmarks).
  void Encode(std::vector<uint8_t>& out, std::span<const std::byte> payload);

 private:
  void appendPackedGroup(std::vector<uint8_t>& out, uint8_t group);
  void maybeAppendPackedPadding(std::vector<uint8_t>& out);
  uint8_t getPaddingByte() { return pad_pool_[size_t(rng_.Intn(int(pad_pool_.size())))]; }
  size_t writeProtectedPrefix(std::vector<uint8_t>& out, std::span<const std::byte> payload);
  void pushBits(std::vector<uint8_t>& out, uint8_t b);

  TablePtr table_;
  std::vector<uint8_t> raw_buf_;
  PendingBuffer pending_data_;
  std::vector<uint8_t> write_buf_;
  uint64_t bit_buf_ = 0;
  int bit_count_ = 0;
  uint64_t read_bit_buf_ = 0;
  int read_bits_ = 0;
  SudokuRand rng_;
  uint64_t padding_threshold_;
  uint8_t pad_marker_;
  std::vector<uint8_t> pad_pool_;
};

}  // namespace zelk::sudoku
