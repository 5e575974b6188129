// A byte ring bounded by a capacity: a TCP connection's receive queue (bytes in order, not yet
// read). Copies in at the back and out at the front without moving what stays. Its storage
// grows with what it holds, up to the capacity, so a connection that carries little costs
// little.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace zelk::tun::netstack {

class ByteRing {
 public:
  explicit ByteRing(size_t capacity) : cap_(capacity) {}

  size_t Size() const { return size_; }
  size_t Capacity() const { return cap_; }
  size_t Free() const { return cap_ - size_; }
  bool Empty() const { return size_ == 0; }
  // Bytes of storage held now (tests).
  size_t Allocated() const { return len_; }

  // Appends as much of p as fits; returns the count.
  size_t Push(std::span<const std::byte> p) {
    const size_t n = std::min(p.size(), Free());
    if (n == 0) return 0;
    Grow(size_ + n);
    size_t at = (head_ + size_) % len_;
    const size_t first = std::min(n, len_ - at);
    std::memcpy(buf_.get() + at, p.data(), first);
    std::memcpy(buf_.get(), p.data() + first, n - first);
    size_ += n;
    return n;
  }

  // Copies out bytes from `offset` on (offset + out.size() <= Size()).
  void Peek(size_t offset, std::span<std::byte> out) const {
    const auto [a, b] = View(offset, out.size());
    if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
  }

  // The `n` bytes from `offset` on where they lie, in at most two pieces (the second after
  // the wrap). They stay valid until the next Push, Consume or ReleaseIfEmpty.
  std::array<std::span<const std::byte>, 2> View(size_t offset, size_t n) const {
    if (n == 0) return {};
    const size_t at = (head_ + offset) % len_;
    const size_t first = std::min(n, len_ - at);
    return {std::span<const std::byte>(buf_.get() + at, first), std::span<const std::byte>(buf_.get(), n - first)};
  }

  // Storage beyond the first allocation, which only an emptied ring can give back.
  bool Grown() const { return len_ > kFirstAllocation; }
  // An empty ring gives back what it grew to for a burst (from an idle path: growing again
  // costs a copy of what it then holds).
  void ReleaseIfEmpty() {
    if (size_ != 0 || !Grown()) return;
    Reallocate(kFirstAllocation);
  }

  // Drops n bytes from the front (n <= Size()).
  void Consume(size_t n) {
    if (n == 0) return;
    head_ = (head_ + n) % len_;
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

 private:
  static constexpr size_t kFirstAllocation = 4096;

  // Room for `need` bytes: doubles the storage (at most to the capacity), the held bytes
  // moved to its front.
  void Grow(size_t need) {
    if (need <= len_) return;
    size_t c = std::max(len_ * 2, kFirstAllocation);
    while (c < need) c *= 2;
    Reallocate(std::min(c, cap_));
  }
  // New storage of `n` bytes holding what the ring holds.
  void Reallocate(size_t n) {
    auto next = std::make_unique_for_overwrite<std::byte[]>(n);
    if (size_ > 0) Peek(0, std::span(next.get(), size_));
    buf_ = std::move(next);
    len_ = n;
    head_ = 0;
  }

  size_t cap_;
  std::unique_ptr<std::byte[]> buf_;
  size_t len_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace zelk::tun::netstack
