/*
 * Creates buffers, moves their indices with checks and gives the storage back. The moves keep
 * start <= end <= capacity and change nothing on failure; the managed flag set at creation decides
 * how Release disposes of the region.
 */
#include "kernel/common/buf/buffer.h"

namespace zelk::buf {

Buffer Buffer::New(size_t size) { return FromRegion(pool::Get(size)); }

Buffer Buffer::FromRegion(pool::Region region) {
  Buffer b;
  b.region_ = region;
  b.managed_ = true;
  return b;
}

Buffer Buffer::Copy(std::span<const std::byte> bytes) {
  Buffer b;
  // Empty input gives a null buffer with no allocation.
  if (bytes.empty()) return b;
  auto* p = static_cast<std::byte*>(::operator new(bytes.size()));
  std::memcpy(p, bytes.data(), bytes.size());
  b.region_ = {p, bytes.size(), bytes.size()};
  b.end_ = bytes.size();
  return b;
}

namespace {
Error OutOfRange(std::string_view op, size_t n, size_t room) {
  return Error(fmt::format("buf.{}: {} out of range (room {})", op, n, room), ErrorKind::kInvalidArgument);
}
}  // namespace

Result<void> Buffer::Extend(size_t n) {
  // Compares against the room left, since end_ + n could wrap around for a huge n.
  if (n > FreeLen()) return Fail(OutOfRange("Extend", n, FreeLen()));
  end_ += n;
  return {};
}

Result<void> Buffer::Advance(size_t n) {
  if (n > Len()) return Fail(OutOfRange("Advance", n, Len()));
  start_ += n;
  return {};
}

Result<std::span<std::byte>> Buffer::ExtendHeader(size_t n) {
  if (n > start_) return Fail(OutOfRange("ExtendHeader", n, start_));
  start_ -= n;
  return std::span<std::byte>(region_.data + start_, n);
}

Result<void> Buffer::Reserve(size_t n) {
  if (n > Cap()) return Fail(OutOfRange("Reserve", n, Cap()));
  // Moving both indices drops any bytes held before.
  start_ = end_ = n;
  return {};
}

void Buffer::Release() {
  if (region_.data) {
    if (managed_) {
      (void)pool::Put(region_);
    } else {
      ::operator delete(region_.data);
    }
  }
  // Clearing the fields makes a second Release do nothing.
  region_ = {};
  start_ = end_ = 0;
  managed_ = false;
}

}  // namespace zelk::buf
