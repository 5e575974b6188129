// A byte ring bounded by a capacity: a TCP connection's send queue (bytes from the oldest
// unacknowledged one on) and its receive queue (bytes in order, not yet read). Copies in and
// out at both ends without moving what stays. Its storage grows with what it holds, up to the
// capacity, so a connection that carries little costs little.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace zelk::tun::netstack {

class ByteRing {
 public:
  explicit ByteRing(size_t capacity) : cap_(capacity) {}

  size_t Size() const { return size_; }
  size_t Capacity() const { return cap_; }
  size_t Free() const { return cap_ - size_; }
  bool Empty() const { return size_ == 0; }
  // Bytes of storage held now (tests).
  size_t Allocated() const { return buf_.size(); }

  // Appends as much of p as fits; returns the count.
  size_t Push(std::span<const std::byte> p) {
    const size_t n = std::min(p.size(), Free());
    if (n == 0) return 0;
    Grow(size_ + n);
    size_t at = (head_ + size_) % buf_.size();
    const size_t first = std::min(n, buf_.size() - at);
    std::memcpy(buf_.data() + at, p.data(), first);
    std::memcpy(buf_.data(), p.data() + first, n - first);
    size_ += n;
    return n;
  }

  // Copies out bytes from `offset` on (offset + out.size() <= Size()).
  void Peek(size_t offset, std::span<std::byte> out) const {
    if (out.empty()) return;
    const size_t at = (head_ + offset) % buf_.size();
    const size_t first = std::min(out.size(), buf_.size() - at);
    std::memcpy(out.data(), buf_.data() + at, first);
    std::memcpy(out.data() + first, buf_.data(), out.size() - first);
  }

  // Storage beyond the first allocation, which only an emptied ring can give back.
  bool Grown() const { return buf_.size() > kFirstAllocation; }
  // An empty ring gives back what it grew to for a burst (from an idle path: growing again
  // costs a copy of what it then holds).
  void ReleaseIfEmpty() {
    if (size_ != 0 || !Grown()) return;
    std::vector<std::byte>(kFirstAllocation).swap(buf_);
    head_ = 0;
  }

  // Drops n bytes from the front (n <= Size()).
  void Consume(size_t n) {
    if (n == 0) return;
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

 private:
  static constexpr size_t kFirstAllocation = 4096;

  // Room for `need` bytes: doubles the storage (at most to the capacity), the held bytes
  // moved to its front.
  void Grow(size_t need) {
    if (need <= buf_.size()) return;
    size_t c = std::max(buf_.size() * 2, kFirstAllocation);
    while (c < need) c *= 2;
    c = std::min(c, cap_);
    std::vector<std::byte> next(c);
    Peek(0, std::span(next.data(), size_));
    buf_.swap(next);
    head_ = 0;
  }

  size_t cap_;
  std::vector<std::byte> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace zelk::tun::netstack
