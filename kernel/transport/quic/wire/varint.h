// QUIC's variable-length integers (RFC 9000 section 16) and the bounds-checked reader and
// appending writer every QUIC codec of the kernel uses. A read past the end fails the reader
// and yields nothing; the reader never looks beyond its span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelk::quic::wire {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Largest value a variable-length integer holds: 2^62 - 1.
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of v takes (1, 2, 4 or 8); v must not exceed kMaxVarint.
constexpr size_t VarintLen(uint64_t v) { return v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (1u << 30) ? 4 : 8; }

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  bool Varint(uint64_t& v);
  // The varint and how many bytes it took (frame types must use the shortest form).
  bool Varint(uint64_t& v, size_t& len);
  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U32(uint32_t& v);
  // An n-byte big-endian number (packet numbers: 1 to 4 bytes).
  bool Uint(size_t n, uint64_t& v);
  bool Fixed(size_t n, ByteView& out);
  // A span with a varint length in front.
  bool VarintBytes(ByteView& out);

  size_t Pos() const { return pos_; }
  size_t Left() const { return data_.size() - pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  ByteView Rest() const { return data_.subspan(pos_); }
  void Skip(size_t n) { pos_ += n <= Left() ? n : Left(); }

 private:
  bool Need(size_t n) const { return Left() >= n; }
  ByteView data_;
  size_t pos_ = 0;
};

// Appends to a byte vector. Values above kMaxVarint are a caller's fault; they are clamped
// rather than written wrong.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void Varint(uint64_t v);
  // v in exactly len bytes (len 1, 2, 4 or 8, large enough): length fields reserved before
  // the body is known.
  void VarintFixed(uint64_t v, size_t len);
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void Uint(size_t n, uint64_t v);
  void Append(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void VarintBytes(ByteView b) {
    Varint(b.size());
    Append(b);
  }
  size_t Size() const { return out_.size(); }

 private:
  Bytes& out_;
};

// Writes v into exactly len bytes at p (len 1, 2, 4 or 8).
void PutVarint(uint8_t* p, uint64_t v, size_t len);

}  // namespace zelk::quic::wire
