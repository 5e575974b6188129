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
  uint8_t getPaddingByte() { return padPool_[size_t(rng_.Intn(int(padPool_.size())))]; }
  size_t writeProtectedPrefix(std::vector<uint8_t>& out, std::span<const std::byte> payload);
  void pushBits(std::vector<uint8_t>& out, uint8_t b);

  TablePtr table_;
  std::vector<uint8_t> rawBuf_;
  PendingBuffer pendingData_;
  std::vector<uint8_t> writeBuf_;
  uint64_t bitBuf_ = 0;
  int bitCount_ = 0;
  uint64_t readBitBuf_ = 0;
  int readBits_ = 0;
  SudokuRand rng_;
  uint64_t paddingThreshold_;
  uint8_t padMarker_;
  std::vector<uint8_t> padPool_;
};

}  // namespace zelk::sudoku
