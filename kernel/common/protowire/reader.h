// Reading the protocol-buffer wire format: a message is a run of fields, each a varint tag
// (field number << 3 | wire type) and a value whose shape the wire type gives. The reader
// hands out one field at a time over bytes in memory, without copying them; every length is
// checked against what is left, so bad input ends in an error, never outside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::protowire {

enum class WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// The longest varint: ten bytes carry 64 bits.
inline constexpr size_t kMaxVarintLength = 10;

struct Varint {
  uint64_t Value = 0;
  size_t Length = 0;  // bytes it took
};

// Decodes the varint at the start of `data`; nullopt when it is cut short, longer than ten
// bytes or beyond 64 bits.
std::optional<Varint> ConsumeVarint(std::string_view data);

struct Field {
  uint32_t Number = 0;
  WireType Type = WireType::kVarint;
  // kVarint, kFixed32, kFixed64: the value (fixed ones little-endian, as written).
  uint64_t Scalar = 0;
  // kBytes: the payload; kStartGroup: the group's fields, without its end tag.
  std::string_view Bytes;
};

class Reader {
 public:
  explicit Reader(std::string_view message) : data_(message) {}
  bool Done() const { return pos_ >= data_.size(); }
  // Offset of the next field in the message.
  size_t Offset() const { return pos_; }
  // The next field. Refused: a cut-short or overlong varint, field number 0, an unknown wire
  // type, a length past the end, an end-group tag without its start.
  Result<Field> Next();

 private:
  Result<uint64_t> ReadVarint(std::string_view what);
  Result<std::string_view> SkipGroup(uint32_t number);

  std::string_view data_;
  size_t pos_ = 0;
};

// A varint as the 32-bit signed value proto3 enums and int32 keep (the low 32 bits).
inline int32_t AsInt32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

}  // namespace zelk::protowire
