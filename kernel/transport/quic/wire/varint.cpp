/*
 * Turns bytes into integers and spans and back, in network byte order. Reads check the remaining
 * length before touching data and advance the position only on success, while writes grow the
 * caller's vector.
 */
#include "kernel/transport/quic/wire/varint.h"

#include <algorithm>

namespace zelk::quic::wire {

bool Reader::Varint(uint64_t& v) {
  size_t len = 0;
  return Varint(v, len);
}

bool Reader::Varint(uint64_t& v, size_t& len) {
  if (!Need(1)) return false;
  // The top two bits give the length as a power of two: 0x9d starts with binary 10, so 1 << 2 = 4
  // bytes.
  len = size_t{1} << (data_[pos_] >> 6);
  if (!Need(len)) return false;
  v = data_[pos_] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += len;
  return true;
}

bool Reader::U8(uint8_t& v) {
  if (!Need(1)) return false;
  v = data_[pos_++];
  return true;
}

bool Reader::U16(uint16_t& v) {
  uint64_t x = 0;
  if (!Uint(2, x)) return false;
  v = static_cast<uint16_t>(x);
  return true;
}

bool Reader::U32(uint32_t& v) {
  uint64_t x = 0;
  if (!Uint(4, x)) return false;
  v = static_cast<uint32_t>(x);
  return true;
}

bool Reader::Uint(size_t n, uint64_t& v) {
  if (n > 8 || !Need(n)) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += n;
  return true;
}

bool Reader::Fixed(size_t n, ByteView& out) {
  if (!Need(n)) return false;
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::VarintBytes(ByteView& out) {
  uint64_t n = 0;
  // The length is compared as 64 bits before the cast, which could cut it short where size_t is
  // narrower. On failure the length itself may already be consumed.
  return Varint(n) && n <= Left() && Fixed(static_cast<size_t>(n), out);
}

void PutVarint(uint8_t* p, uint64_t v, size_t len) {
  static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  for (size_t i = len; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  // The prefix goes in last, over the top two bits: 37 in two bytes is 00 25, then 40 25.
  p[0] = static_cast<uint8_t>((p[0] & 0x3f) | kPrefix[len]);
}

void Writer::Varint(uint64_t v) {
  v = std::min(v, kMaxVarint);
  VarintFixed(v, VarintLen(v));
}

void Writer::VarintFixed(uint64_t v, size_t len) {
  const size_t at = out_.size();
  out_.resize(at + len);
  PutVarint(out_.data() + at, v, len);
}

void Writer::U16(uint16_t v) { Uint(2, v); }
void Writer::U32(uint32_t v) { Uint(4, v); }

void Writer::Uint(size_t n, uint64_t v) {
  for (size_t i = n; i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace zelk::quic::wire
