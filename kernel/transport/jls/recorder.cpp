/*
 * Passes traffic through while keeping a copy of what was read, until Stop hands the copy over and
 * ends recording.
 */
#include "kernel/transport/jls/recorder.h"

namespace zelk::jls {

std::vector<std::byte> HandshakeRecorderConn::Stop() {
  recording_ = false;
  return std::exchange(buffer_, {});
}

netio::Task<Result<size_t>> HandshakeRecorderConn::Read(std::span<std::byte> p) {
  auto n = co_await conn_->Read(p);
  // Only the bytes that actually arrived are kept, not the whole of p.
  if (n && recording_) buffer_.insert(buffer_.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(*n));
  co_return n;
}

netio::Task<Result<size_t>> HandshakeRecorderConn::Write(std::span<const std::byte> p) {
  auto n = co_await conn_->Write(p);
  if (n && recording_) wrote_ = true;
  co_return n;
}

}  // namespace zelk::jls
