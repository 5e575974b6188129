// Bytes in memory as a connection: reads take from the given bytes and then report the end
// of the stream; writes collect into a buffer and never fail. The early handshake builds its
// hellos over it, and the server's probe decodes recorded bytes with it.
#pragma once

#include <cstring>
#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::sudoku {

class MemoryConn final : public netio::Conn {
 public:
  explicit MemoryConn(std::vector<std::byte> reader = {}) : reader_(std::move(reader)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (off_ == reader_.size()) co_return Fail(ErrEOF());
    const size_t n = std::min(p.size(), reader_.size() - off_);
    std::memcpy(p.data(), reader_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    written_.insert(written_.end(), p.begin(), p.end());
    co_return p.size();
  }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  const std::vector<std::byte>& Written() const { return written_; }

 private:
  std::vector<std::byte> reader_;
  size_t off_ = 0;
  std::vector<std::byte> written_;
};

}  // namespace zelk::sudoku
