// One bit per byte of a QUIC CRYPTO stream: which bytes have arrived, so that the received
// prefix can be found however the datagrams were ordered.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <vector>

namespace zelk::sniffer {

class CryptoBitmap {
 public:
  // Marks [from, to); the words grow to the smallest power-of-two count holding the last one.
  void SetRange(int64_t from, int64_t to) {
    assert(from >= 0 && to >= from);
    if (to == from) return;
    const size_t last = static_cast<size_t>((to - 1) / 64);
    if (words_.size() <= last) words_.resize(std::bit_ceil(last + 1));
    for (int64_t i = from; i < to;) {
      const size_t w = static_cast<size_t>(i / 64);
      const int bit = static_cast<int>(i % 64);
      const int64_t n = std::min<int64_t>(64 - bit, to - i);
      const uint64_t bits = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << bit;
      words_[w] |= bits;
      i += n;
    }
  }

  // The first clear bit at or after `from`, but not beyond `limit`; bits past the words are clear.
  int64_t FirstUnset(int64_t from, int64_t limit) const {
    for (int64_t i = from; i < limit;) {
      const size_t w = static_cast<size_t>(i / 64);
      if (w >= words_.size()) return i;
      const uint64_t clear = ~words_[w] >> (i % 64);
      if (clear != 0) return std::min(limit, i + std::countr_zero(clear));
      i = static_cast<int64_t>(w + 1) * 64;
    }
    return limit;
  }

  void Clear() { words_.clear(); }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace zelk::sniffer
