/*
 * Decodes protobuf fields from a byte view with a single cursor, pos_. Next reads a tag, checks
 * the field number and then reads the value by wire type, using ReadVarint for varints and lengths
 * and SkipGroup for groups. SkipGroup in turn calls Next to step over the plain fields inside a
 * group. Bytes in a returned field point into the message, which must outlive them.
 */
#include "kernel/common/protowire/reader.h"

namespace zelk::protowire {
namespace {

// Nested groups deeper than this are refused rather than followed.
constexpr int kMaxGroupDepth = 64;

}  // namespace

std::optional<Varint> ConsumeVarint(std::string_view data) {
  uint64_t value = 0;
  for (size_t i = 0; i < data.size() && i < kMaxVarintLength; ++i) {
    const auto b = static_cast<uint8_t>(data[i]);
    // The tenth byte may only carry the 64th bit.
    if (i == kMaxVarintLength - 1 && b > 1) return std::nullopt;
    // Each byte adds seven bits, lowest first: AC 02 gives 0x2C | 2 << 7 = 44 + 256 = 300.
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) return Varint{value, i + 1};
  }
  return std::nullopt;
}

Result<uint64_t> Reader::ReadVarint(std::string_view what) {
  const auto v = ConsumeVarint(data_.substr(pos_));
  if (!v) return Failf("protobuf: invalid {} varint at offset {}", what, pos_);
  // The cursor moves only on success, so the offset in the error is where the bad varint begins.
  pos_ += v->Length;
  return v->Value;
}

Result<Field> Reader::Next() {
  const size_t start = pos_;
  auto tag = ReadVarint("tag");
  if (!tag) return Fail(tag.error());
  Field f;
  const uint64_t number = *tag >> 3;
  // Field numbers have 29 bits. The check is made on the 64-bit value, before the narrowing below
  // could turn a huge number into a valid one.
  if (number == 0 || number > 0x1FFFFFFF) {
    return Failf("protobuf: invalid field number {} at offset {}", number, start);
  }
  f.Number = static_cast<uint32_t>(number);
  const auto type = static_cast<uint8_t>(*tag & 7);
  switch (type) {
    case 0: {
      f.Type = WireType::kVarint;
      auto v = ReadVarint("value");
      if (!v) return Fail(v.error());
      f.Scalar = *v;
      return f;
    }
    case 1:
    case 5: {
      f.Type = type == 1 ? WireType::kFixed64 : WireType::kFixed32;
      const size_t n = type == 1 ? 8 : 4;
      if (data_.size() - pos_ < n) {
        return Failf("protobuf: field {} cut short at offset {}", f.Number, start);
      }
      for (size_t i = 0; i < n; ++i) {
        f.Scalar |= uint64_t{static_cast<uint8_t>(data_[pos_ + i])} << (8 * i);
      }
      pos_ += n;
      return f;
    }
    case 2: {
      f.Type = WireType::kBytes;
      auto len = ReadVarint("length");
      if (!len) return Fail(len.error());
      // Compared with the bytes left rather than as pos_ + *len, which could wrap around for a
      // huge length and pass.
      if (*len > data_.size() - pos_) {
        return Failf("protobuf: field {} length {} exceeds the {} bytes left at offset {}", f.Number, *len,
                     data_.size() - pos_, start);
      }
      f.Bytes = data_.substr(pos_, *len);
      pos_ += *len;
      return f;
    }
    case 3: {
      f.Type = WireType::kStartGroup;
      auto body = SkipGroup(f.Number);
      if (!body) return Fail(body.error());
      f.Bytes = *body;
      return f;
    }
    case 4:
      return Failf("protobuf: end of group {} without its start at offset {}", f.Number, start);
    default:
      return Failf("protobuf: unknown wire type {} at offset {}", type, start);
  }
}

// Expects pos_ just after the start tag, and leaves it just after the matching end tag. Open group
// numbers are kept on a fixed stack; nested start tags are handled here and never reach Next, so
// nesting in the input does not deepen the call stack.
Result<std::string_view> Reader::SkipGroup(uint32_t number) {
  const size_t begin = pos_;
  uint32_t open[kMaxGroupDepth];
  int depth = 0;
  open[depth++] = number;
  while (depth > 0) {
    if (Done()) return Failf("protobuf: group {} not closed", number);
    const size_t fieldStart = pos_;
    const auto tag = ConsumeVarint(data_.substr(pos_));
    if (tag && (tag->Value & 7) == 4) {
      pos_ += tag->Length;
      if ((tag->Value >> 3) != open[depth - 1]) {
        return Failf("protobuf: mismatched end of group at offset {}", fieldStart);
      }
      // The view stops at fieldStart, which leaves out the end tag of the outermost group.
      if (--depth == 0) return data_.substr(begin, fieldStart - begin);
      continue;
    }
    if (tag && (tag->Value & 7) == 3) {
      // The outermost group counts too: 64 groups may be open at once, and the 65th start tag is
      // refused.
      if (depth == kMaxGroupDepth) {
        return Failf("protobuf: groups nested too deeply at offset {}", begin);
      }
      pos_ += tag->Length;
      open[depth++] = static_cast<uint32_t>(tag->Value >> 3);
      continue;
    }
    // The tag was only peeked at, so Next reads it again from the same place. An unreadable tag
    // also comes here, and Next supplies its error.
    auto inner = Next();
    if (!inner) return Fail(inner.error());
  }
  return Failf("protobuf: group {} not closed", number);
}

}  // namespace zelk::protowire
