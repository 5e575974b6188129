// A connection that first returns bytes already taken from it, then reads the live
// connection. Whatever it replays stays recorded, for a fallback that must see the stream as
// the client sent it; a rejected one tells the inbound to hand it to its fallback untouched.
#pragma once

#include <cstring>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/sudoku/obfs/sudoku/codec.h"

namespace zelk::sudoku::httpmask {

class PreBufferedConn final : public net::WrappedConn {
 public:
  PreBufferedConn(netio::ConnPtr conn, std::vector<std::byte> b, bool rejected = false)
      : WrappedConn(std::move(conn)), buf_(std::move(b)), rejected_(rejected) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (off_ < buf_.size()) {
      const size_t n = std::min(p.size(), buf_.size() - off_);
      std::memcpy(p.data(), buf_.data() + off_, n);
      off_ += n;
      co_return n;
    }
    if (!conn_) co_return Fail(ErrEOF());
    co_return co_await conn_->Read(p);
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  Result<void> CloseWrite() override { return CloseWriteOf(*conn_); }
  bool SupportsCloseWrite() const override { return true; }

  bool IsHTTPMaskRejected() const { return rejected_; }
  // The whole replayed prefix, read or not.
  const std::vector<std::byte>& Recorded() const { return buf_; }
  // The replayed bytes no read has taken yet.
  std::span<const std::byte> Unread() const { return std::span(buf_).subspan(off_); }

 private:
  std::vector<std::byte> buf_;
  size_t off_ = 0;
  bool rejected_ = false;
};

inline std::vector<std::byte> ConcatBytes(std::span<const std::byte> a, std::span<const std::byte> b) {
  std::vector<std::byte> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace zelk::sudoku::httpmask
