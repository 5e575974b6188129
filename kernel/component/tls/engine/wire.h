// Bounds-checked reading and length-prefixed writing of TLS wire structures. Every read checks
// the remaining length first; a short or overlong field leaves the reader failed, never reads
// past the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zelk::tls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Whether a list read off the wire (versions, cipher suites, groups) holds a value.
template <class T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

inline ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline ByteView View(std::span<const std::byte> s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  bool U8(uint8_t& v) {
    if (!Need(1)) return false;
    v = data_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (!Need(2)) return false;
    v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U24(uint32_t& v) {
    if (!Need(3)) return false;
    v = uint32_t{data_[pos_]} << 16 | uint32_t{data_[pos_ + 1]} << 8 | data_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t hi = 0, lo = 0;
    if (!U16(hi) || !U16(lo)) return false;
    v = uint32_t{hi} << 16 | lo;
    return true;
  }
  bool Fixed(size_t n, ByteView& out) {
    if (!Need(n)) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A vector with a 1-, 2- or 3-byte length prefix.
  bool Vec8(ByteView& out) {
    uint8_t n = 0;
    return U8(n) && Fixed(n, out);
  }
  bool Vec16(ByteView& out) {
    uint16_t n = 0;
    return U16(n) && Fixed(n, out);
  }
  bool Vec24(ByteView& out) {
    uint32_t n = 0;
    return U24(n) && Fixed(n, out);
  }
  bool Empty() const { return ok_ && pos_ == data_.size(); }
  bool Ok() const { return ok_; }
  ByteView Rest() const { return data_.subspan(pos_); }
  size_t Pos() const { return pos_; }

 private:
  bool Need(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  ByteView data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U24(uint32_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Put(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Opens a length prefix of `width` bytes; Close fills it in. Overlong contents fail Close.
  size_t Open(int width) {
    size_t at = out_.size();
    out_.insert(out_.end(), static_cast<size_t>(width), 0);
    return at;
  }
  bool Close(size_t at, int width) {
    size_t n = out_.size() - at - static_cast<size_t>(width);
    if (width < 4 && n >= (size_t{1} << (8 * width))) return false;
    for (int i = 0; i < width; i++) {
      out_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * (width - 1 - i)));
    }
    return true;
  }
  void Vec8(ByteView b) {
    U8(static_cast<uint8_t>(b.size()));
    Put(b);
  }
  void Vec16(ByteView b) {
    U16(static_cast<uint16_t>(b.size()));
    Put(b);
  }
  void Vec24(ByteView b) {
    U24(static_cast<uint32_t>(b.size()));
    Put(b);
  }
  size_t Size() const { return out_.size(); }

 private:
  Bytes& out_;
};

}  // namespace zelk::tls
