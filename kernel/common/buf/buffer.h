// A pooled buffer: a byte region with a start and an end index inside its capacity. Data
// paths read into its free room and write out its bytes, and hand it on by moving it, so a
// region is never copied; the last holder's destructor returns it to the pool (managed
// buffers) or frees it (buffers over storage of their own), exactly once.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <utility>

#include "kernel/common/pool/alloc.h"

namespace zelk::buf {

inline constexpr size_t kBufferSize = 20 * 1024;
inline constexpr size_t kUDPBufferSize = 16 * 1024;

class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { Release(); }
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Release();
      region_ = std::exchange(o.region_, {});
      start_ = std::exchange(o.start_, 0);
      end_ = std::exchange(o.end_, 0);
      managed_ = std::exchange(o.managed_, false);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // A managed buffer of at least `size` bytes of capacity from the pool.
  static Buffer New(size_t size);
  // A managed buffer over a region taken from the pool (its capacity is the region's length).
  static Buffer FromRegion(pool::Region region);
  // An unmanaged buffer holding a copy of `bytes` exactly (start 0, end = capacity = size).
  static Buffer Copy(std::span<const std::byte> bytes);

  bool Managed() const { return managed_; }
  bool IsNull() const { return region_.data == nullptr; }
  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  size_t Cap() const { return region_.len; }
  size_t Len() const { return end_ - start_; }
  bool IsEmpty() const { return end_ == start_; }
  size_t FreeLen() const { return region_.len - end_; }

  std::span<std::byte> Bytes() { return {region_.data + start_, Len()}; }
  std::span<const std::byte> Bytes() const { return {region_.data + start_, Len()}; }
  std::span<std::byte> FreeBytes() { return {region_.data + end_, FreeLen()}; }

  // The index moves below are checked: a count beyond the room fails, leaving the buffer as
  // it was, since counts may come from a peer's length field or a foreign read.
  // n bytes were written into FreeBytes().
  [[nodiscard]] Result<void> Extend(size_t n);
  // n bytes were consumed from the front.
  [[nodiscard]] Result<void> Advance(size_t n);
  // Moves the start back over n bytes of the headroom, for a header written in front of the
  // data; returns those bytes.
  [[nodiscard]] Result<std::span<std::byte>> ExtendHeader(size_t n);
  void Truncate(size_t n) { end_ = start_ + n; }
  void Reset() { start_ = end_ = 0; }
  // Leaves `n` bytes of headroom in front of an empty buffer.
  [[nodiscard]] Result<void> Reserve(size_t n);
  // Appends as much of p as fits; returns the count.
  size_t Write(std::span<const std::byte> p) {
    size_t n = std::min(p.size(), FreeLen());
    if (n) std::memcpy(region_.data + end_, p.data(), n);
    end_ += n;
    return n;
  }
  // Moves as much as fits of the unread bytes into p; returns the count.
  size_t Read(std::span<std::byte> p) {
    size_t n = std::min(p.size(), Len());
    if (n) std::memcpy(p.data(), region_.data + start_, n);
    start_ += n;
    return n;
  }

  // Gives the storage back now; the buffer becomes null.
  void Release();

 private:
  pool::Region region_;  // region_.len is the usable capacity
  size_t start_ = 0;
  size_t end_ = 0;
  bool managed_ = false;
};

// The standard 16,384-byte packet buffer.
inline Buffer NewPacket() { return Buffer::New(kUDPBufferSize); }

}  // namespace zelk::buf
