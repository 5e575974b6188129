/*
 * Serves a stored prefix ahead of a wrapped connection's stream. Read and ReadBuffer drain the
 * prefix through TakePrefix and turn to the connection only once it is used up, so one call does
 * not mix both sources, while ReadCached hands over the whole remainder.
 */
#include "kernel/common/net/cached.h"

#include <cstring>

namespace zelk::net {

CachedConn::CachedConn(netio::ConnPtr conn, std::vector<std::byte> data)
    : conn_(std::move(conn)), data_(std::move(data)) {}

size_t CachedConn::TakePrefix(std::span<std::byte> p) {
  size_t n = std::min(p.size(), data_.size() - off_);
  if (n) std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  // The storage is freed once drained, and off_ goes back to 0 with it so that off_ ==
  // data_.size() still means empty.
  if (off_ == data_.size()) {
    data_.clear();
    data_.shrink_to_fit();
    off_ = 0;
  }
  return n;
}

netio::Task<Result<size_t>> CachedConn::Read(std::span<std::byte> p) {
  if (off_ < data_.size()) co_return TakePrefix(p);
  // This copy keeps the connection alive while the read is suspended.
  auto conn = conn_;
  co_return co_await conn->Read(p);
}

netio::Task<Result<void>> CachedConn::ReadBuffer(buf::Buffer& b) {
  if (off_ < data_.size()) {
    if (b.FreeLen() == 0) co_return Fail(ErrShortBuffer());
    (void)b.Extend(TakePrefix(b.FreeBytes()));  // within the room: cannot fail
    co_return Result<void>{};
  }
  auto conn = conn_;
  co_return co_await conn->ReadBuffer(b);
}

std::optional<buf::Buffer> CachedConn::ReadCached() {
  if (off_ == data_.size()) return std::nullopt;
  auto out = buf::Buffer::Copy(std::span(data_).subspan(off_));
  data_.clear();
  data_.shrink_to_fit();
  off_ = 0;
  return out;
}

std::shared_ptr<CachedConn> NewCachedConn(netio::ConnPtr conn, std::span<const std::byte> data) {
  return std::make_shared<CachedConn>(std::move(conn), std::vector<std::byte>(data.begin(), data.end()));
}

}  // namespace zelk::net
