// A fixed-capacity byte ring: a TCP connection's send queue (bytes from the oldest
// unacknowledged one on) and its receive queue (bytes in order, not yet read). Copies in and
// out at both ends without moving what stays.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace zelk::tun::netstack {

class ByteRing {
 public:
  explicit ByteRing(size_t capacity) : buf_(capacity) {}

  size_t Size() const { return size_; }
  size_t Capacity() const { return buf_.size(); }
  size_t Free() const { return buf_.size() - size_; }
  bool Empty() const { return size_ == 0; }

  // Appends as much of p as fits; returns the count.
  size_t Push(std::span<const std::byte> p) {
    const size_t n = std::min(p.size(), Free());
    size_t at = (head_ + size_) % buf_.size();
    const size_t first = std::min(n, buf_.size() - at);
    std::memcpy(buf_.data() + at, p.data(), first);
    std::memcpy(buf_.data(), p.data() + first, n - first);
    size_ += n;
    return n;
  }

  // Copies out bytes from `offset` on (offset + out.size() <= Size()).
  void Peek(size_t offset, std::span<std::byte> out) const {
    const size_t at = (head_ + offset) % buf_.size();
    const size_t first = std::min(out.size(), buf_.size() - at);
    std::memcpy(out.data(), buf_.data() + at, first);
    std::memcpy(out.data() + first, buf_.data(), out.size() - first);
  }

  // Drops n bytes from the front (n <= Size()).
  void Consume(size_t n) {
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

 private:
  std::vector<std::byte> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace zelk::tun::netstack
