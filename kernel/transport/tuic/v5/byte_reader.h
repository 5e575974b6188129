// Reading commands out of bytes already at hand (a QUIC datagram, the buffered part of a
// stream), and the big-endian integers they are written with. A failed read remembers how many
// bytes it wanted in all, so that a stream reader knows how much to wait for before decoding
// again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::tuic::v5 {

inline void AppendUint16(std::vector<std::byte>& out, uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xFF));
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::byte> in) : in_(in) {}

  // "EOF" when no byte is left.
  Result<uint8_t> ReadByte() {
    if (pos_ == in_.size()) return Short(1);
    return uint8_t(in_[pos_++]);
  }
  // Exactly n bytes, viewed in the input: "EOF" when none is left, "unexpected EOF" when
  // fewer than n are.
  Result<std::span<const std::byte>> ReadFull(size_t n) {
    if (in_.size() - pos_ < n) return Short(n);
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Result<uint16_t> ReadUint16() {
    auto b = ReadFull(2);
    if (!b) return Fail(b.error());
    return uint16_t(uint16_t(uint8_t((*b)[0])) << 8 | uint8_t((*b)[1]));
  }

  size_t Consumed() const { return pos_; }
  // The input length a failed read needed, counted from the start; 0 while none failed.
  size_t Wanted() const { return wanted_; }

 private:
  std::unexpected<Error> Short(size_t n) {
    wanted_ = pos_ + n;
    return Fail(pos_ == in_.size() || n == 0 ? ErrEOF() : ErrUnexpectedEOF());
  }

  std::span<const std::byte> in_;
  size_t pos_ = 0;
  size_t wanted_ = 0;
};

}  // namespace zelk::tuic::v5
