#include "kernel/common/pool/alloc.h"

#include <bit>
#include <cstring>
#include <mutex>
#include <new>

namespace zelk::pool {
namespace {

// Idle regions kept per class: about 4 MiB per class at most, never fewer than 16.
size_t IdleLimit(size_t cls_size) { return std::max<size_t>(16, (4u << 20) / cls_size); }

size_t ClassIndex(size_t cap) { return static_cast<size_t>(std::countr_zero(cap)) - 6; }

std::byte* Allocate(size_t n) { return static_cast<std::byte*>(::operator new(n)); }
void Free(std::byte* p) { ::operator delete(p); }

}  // namespace

struct DefaultAllocator::FreeList {
  mutable std::mutex mu;
  std::vector<std::byte*> idle;
  size_t limit = 0;
  ~FreeList() {
    for (auto* p : idle) Free(p);
  }
};

DefaultAllocator::DefaultAllocator() : lists_(new FreeList[kClassCount]) {
  for (size_t i = 0; i < kClassCount; ++i) lists_[i].limit = IdleLimit(kMinClass << i);
}

DefaultAllocator::~DefaultAllocator() = default;

Region DefaultAllocator::Get(size_t size) {
  if (size == 0) return {};
  if (size > kMaxClass) return {Allocate(size), size, size};
  size_t cls = std::max(kMinClass, std::bit_ceil(size));
  auto& list = lists_[ClassIndex(cls)];
  std::byte* p = nullptr;
  {
    std::lock_guard lock(list.mu);
    if (!list.idle.empty()) {
      p = list.idle.back();
      list.idle.pop_back();
    }
  }
  if (!p) p = Allocate(cls);
  return {p, size, cls};
}

Result<void> DefaultAllocator::Put(Region region) {
  size_t cap = region.cap;
  if (cap == 0) return {};
  if (cap > kMaxClass) {
    Free(region.data);  // an oversize region of Get: it was never pooled
    return {};
  }
  if (!std::has_single_bit(cap)) return Fail(Error("allocator Put() incorrect buffer size"));
  if (cap < kMinClass) return {};
  auto& list = lists_[ClassIndex(cap)];
  {
    std::lock_guard lock(list.mu);
    if (list.idle.size() < list.limit) {
      list.idle.push_back(region.data);
      return {};
    }
  }
  Free(region.data);
  return {};
}

size_t DefaultAllocator::IdleCount(size_t class_index) const {
  std::lock_guard lock(lists_[class_index].mu);
  return lists_[class_index].idle.size();
}

std::unique_ptr<DefaultAllocator> NewAllocator() { return std::make_unique<DefaultAllocator>(); }

DefaultAllocator& Default() {
  static auto* a = new DefaultAllocator();  // lives until exit: regions may be returned late
  return *a;
}

Result<Region> GetChecked(long long size) {
  if (size < 0) return Fail(Error("alloc.Get: len out of range", ErrorKind::kFault));
  return Default().Get(static_cast<size_t>(size));
}

size_t ByteBuffer::Read(std::span<std::byte> p) {
  size_t n = std::min(p.size(), Len());
  if (n) std::memcpy(p.data(), data_.data() + read_, n);
  read_ += n;
  if (read_ == data_.size()) Reset();
  return n;
}

namespace {
std::mutex g_buffers_mu;
std::vector<std::unique_ptr<ByteBuffer>>& Buffers() {
  static auto* v = new std::vector<std::unique_ptr<ByteBuffer>>();
  return *v;
}
}  // namespace

std::unique_ptr<ByteBuffer> GetBuffer() {
  std::lock_guard lock(g_buffers_mu);
  auto& v = Buffers();
  if (v.empty()) return std::make_unique<ByteBuffer>();
  auto b = std::move(v.back());
  v.pop_back();
  return b;
}

void PutBuffer(std::unique_ptr<ByteBuffer> buffer) {
  if (!buffer) return;
  buffer->Reset();
  std::lock_guard lock(g_buffers_mu);
  if (Buffers().size() < 64) Buffers().push_back(std::move(buffer));
}

}  // namespace zelk::pool
