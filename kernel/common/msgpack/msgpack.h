// The part of MessagePack that the kernel's stored records use: maps with string keys, str,
// bin, nil, integers and the timestamp extension (type -1). The writer always picks the
// shortest form; the reader takes every standard form of these and skips values of any type.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::msgpack {

// An instant as the timestamp extension carries it: seconds since 1970 and nanoseconds.
struct Timestamp {
  int64_t Seconds = 0;
  uint32_t Nanoseconds = 0;  // below 1e9

  static Timestamp FromTimePoint(std::chrono::system_clock::time_point t);
  // Saturates at the clock's range.
  std::chrono::system_clock::time_point ToTimePoint() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class Writer {
 public:
  void MapHeader(uint32_t entries);
  void Str(std::string_view text);
  void Bin(std::span<const uint8_t> bytes);
  void Bin(std::string_view bytes) { Bin(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())); }
  void Nil() { out_ += '\xc0'; }
  void Uint(uint64_t v);
  void Int(int64_t v);
  // 32-bit form with no nanoseconds and seconds in 32 unsigned bits, 64-bit form with seconds
  // in 34 bits, 96-bit form otherwise.
  void Time(Timestamp t);

  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Byte(uint8_t b) { out_ += static_cast<char>(b); }
  void BE(uint64_t v, int bytes);
  std::string out_;
};

// Reads values one after another from a byte view; every failure is a value (truncated input,
// a type other than the one asked for), and nothing reads outside the view.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : in_(bytes) {}

  // The next value is nil; consumed when it is.
  bool NextIsNil();
  Result<uint32_t> MapHeader();
  // A str (also accepted: bin), viewing the input.
  Result<std::string_view> Str();
  // A bin (also accepted: str), viewing the input.
  Result<std::string_view> Bin();
  Result<uint64_t> Uint();
  Result<int64_t> Int();
  Result<Timestamp> Time();
  // Skips one whole value of any type.
  Result<void> Skip();

  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  Result<uint8_t> Byte();
  Result<uint64_t> BE(int bytes);
  Result<std::string_view> Take(uint64_t n);
  Result<std::string_view> Raw(bool wantStr);
  Result<void> SkipDepth(int depth);

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace zelk::msgpack
