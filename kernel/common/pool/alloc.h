// The kernel's one source of reusable byte regions: 11 power-of-two size classes from 64 to
// 65,536 bytes, so that per-read and per-packet paths do not allocate. A region is handed out
// with its length as requested and its capacity equal to its class; the capacity tells Put
// which class it goes back to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::pool {

inline constexpr size_t kMinClass = 64;
inline constexpr size_t kMaxClass = 65536;
inline constexpr size_t kClassCount = 11;
// The copy loop moves one 32 KiB pooled buffer per read: a whole size class, no slack.
inline constexpr size_t kRelayBufferSize = 32 * 1024;
inline constexpr size_t kUDPBufferSize = 16 * 1024;

// A raw region: `len` usable bytes of a block of `cap` bytes. Plain value; whoever holds it
// last gives it back with Put (or frees it, for regions that never came from a pool).
struct Region {
  std::byte* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  std::span<std::byte> span() const { return {data, len}; }
};

class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual Region Get(size_t size) = 0;
  virtual Result<void> Put(Region region) = 0;
};

// Idle regions a thread keeps per class before it hands a batch back to the shared list:
// about 128 KiB per class, between 2 and this many regions.
inline constexpr size_t kMaxThreadCached = 32;

// The size-class allocator. Shared free lists keep a bounded number of idle regions per class
// and free the rest, so memory that traffic no longer needs goes back to the system. In front
// of them each thread keeps a small cache per class, so a steady Get/Put pattern (one relay
// read after another) takes no lock; a thread's cached regions go back to the shared lists
// when the thread exits.
class DefaultAllocator final : public Allocator {
 public:
  DefaultAllocator();
  ~DefaultAllocator() override;
  DefaultAllocator(const DefaultAllocator&) = delete;
  DefaultAllocator& operator=(const DefaultAllocator&) = delete;
  // size < 0 is not representable; sizes above 65,536 bypass the pool.
  Region Get(size_t size) override;
  // Takes any region allocated with ::operator new, as Get's are: a region of a capacity no
  // class holds is freed (with "allocator Put() incorrect buffer size" when the capacity is
  // not a power of two).
  Result<void> Put(Region region) override;
  // Idle regions of class i in the shared list and in the calling thread's cache (for tests
  // and statistics).
  size_t IdleCount(size_t class_index) const;
  // Idle regions of class i in the shared list only.
  size_t SharedIdleCount(size_t class_index) const;

  struct Shared;

 private:
  uint64_t id_;
  std::shared_ptr<Shared> shared_;  // also held by the thread caches that serve it
};

std::unique_ptr<DefaultAllocator> NewAllocator();

// The process-wide default allocator.
DefaultAllocator& Default();
inline Region Get(size_t size) { return Default().Get(size); }
inline Result<void> Put(Region region) { return Default().Put(region); }
// Get() for a signed size, as the protocol code computes them: a negative size is a
// programming error and fails with "alloc.Get: len out of range".
Result<Region> GetChecked(long long size);

// A growable byte buffer with a read position, for assembling protocol headers.
class ByteBuffer {
 public:
  std::vector<std::byte>& bytes() { return data_; }
  const std::vector<std::byte>& bytes() const { return data_; }
  size_t Len() const { return data_.size() - read_; }
  std::span<const std::byte> Unread() const { return {data_.data() + read_, Len()}; }
  void Write(std::span<const std::byte> p);
  void WriteByte(std::byte b) { data_.push_back(b); }
  // Consumes up to p.size() unread bytes into p.
  size_t Read(std::span<std::byte> p);
  void Reset() {
    data_.clear();
    read_ = 0;
  }

 private:
  std::vector<std::byte> data_;
  size_t read_ = 0;
};

std::unique_ptr<ByteBuffer> GetBuffer();
void PutBuffer(std::unique_ptr<ByteBuffer> buffer);

}  // namespace zelk::pool
