/*
 * Encodes values by appending to a string and decodes them by moving a position through a byte
 * view. On the writing side each method picks a form by size and BE emits the big-endian fields.
 * On the reading side the typed methods and Skip consume input through Byte, BE and Take, which
 * hold the bounds checks. A map is only a header: callers must write or read its keys and values
 * themselves, in order.
 */
#include "kernel/common/msgpack/msgpack.h"

#include <limits>

namespace zelk::msgpack {
namespace {

constexpr int8_t kTimestampType = -1;
// Depth counts from 0 and 64 is still accepted, so 65 nested levels pass.
constexpr int kMaxDepth = 64;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

Error Truncated() { return Error("msgpack: unexpected end of data", ErrorKind::kUnexpectedEof); }
Error WrongType(std::string_view want, uint8_t code) {
  return Errorf("msgpack: invalid code={:x} decoding {}", code, want);
}

}  // namespace

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  // Division truncates toward zero, but Nanoseconds cannot be negative. For -1 ns, sec = 0 and rem
  // = -1 become -1 and 999999999.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --sec;
  }
  return {sec, static_cast<uint32_t>(rem)};
}

std::chrono::system_clock::time_point Timestamp::ToTimePoint() const {
  using std::chrono::system_clock;
  // One second short of the int64 nanosecond limit, so adding Nanoseconds below cannot overflow.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (Seconds > kMaxSec) return system_clock::time_point::max();
  if (Seconds < -kMaxSec) return system_clock::time_point::min();
  const auto d = std::chrono::nanoseconds(Seconds * kNanosPerSecond + Nanoseconds);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
}

// ---- Writer

void Writer::BE(uint64_t v, int bytes) {
  // Highest byte first, from the low bytes of v: 300 in two bytes is 01 2c.
  for (int i = bytes - 1; i >= 0; --i) Byte(static_cast<uint8_t>(v >> (8 * i)));
}

// Counts pairs, not items; n keys, each followed by its value, must come next. 16 no longer fits
// the one-byte form and gives de 00 10.
void Writer::MapHeader(uint32_t n) {
  if (n < 16) {
    Byte(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    Byte(0xde), BE(n, 2);
  } else {
    Byte(0xdf), BE(n, 4);
  }
}

void Writer::Str(std::string_view s) {
  const uint64_t n = s.size();
  if (n < 32) {
    Byte(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xFF) {
    Byte(0xd9), BE(n, 1);
  } else if (n <= 0xFFFF) {
    Byte(0xda), BE(n, 2);
  } else {
    Byte(0xdb), BE(n, 4);
  }
  out_.append(s);
}

// There is no one-byte header for binary data, so even an empty value takes two bytes, c4 00.
void Writer::Bin(std::span<const uint8_t> b) {
  const uint64_t n = b.size();
  if (n <= 0xFF) {
    Byte(0xc4), BE(n, 1);
  } else if (n <= 0xFFFF) {
    Byte(0xc5), BE(n, 2);
  } else {
    Byte(0xc6), BE(n, 4);
  }
  out_.append(reinterpret_cast<const char*>(b.data()), b.size());
}

void Writer::Uint(uint64_t v) {
  if (v < 0x80) {
    Byte(static_cast<uint8_t>(v));
  } else if (v <= 0xFF) {
    Byte(0xcc), BE(v, 1);
  } else if (v <= 0xFFFF) {
    Byte(0xcd), BE(v, 2);
  } else if (v <= 0xFFFFFFFF) {
    Byte(0xce), BE(v, 4);
  } else {
    Byte(0xcf), BE(v, 8);
  }
}

void Writer::Int(int64_t v) {
  // Non-negative values take the unsigned forms, so 128 is cc 80 rather than a two-byte signed
  // field.
  if (v >= 0) return Uint(static_cast<uint64_t>(v));
  const auto u = static_cast<uint64_t>(v);
  if (v >= -32) {
    // From -32 to -1 the low byte is itself the encoding: -1 is ff.
    Byte(static_cast<uint8_t>(v));
  } else if (v >= std::numeric_limits<int8_t>::min()) {
    // BE keeps only the low bytes of the two's complement value: -33 becomes d0 df.
    Byte(0xd0), BE(u, 1);
  } else if (v >= std::numeric_limits<int16_t>::min()) {
    Byte(0xd1), BE(u, 2);
  } else if (v >= std::numeric_limits<int32_t>::min()) {
    Byte(0xd2), BE(u, 4);
  } else {
    Byte(0xd3), BE(u, 8);
  }
}

void Writer::Time(Timestamp t) {
  const auto type = static_cast<uint8_t>(kTimestampType);
  // The sign test comes first, since only non-negative seconds fit the two shorter forms.
  if (t.Seconds >= 0 && (t.Seconds >> 34) == 0) {
    const auto sec = static_cast<uint64_t>(t.Seconds);
    if (t.Nanoseconds == 0 && (sec >> 32) == 0) {
      Byte(0xd6), Byte(type), BE(sec, 4);
    } else {
      // Nanoseconds take the upper 30 bits and seconds the lower 34. Values below 1e9 fit, as 2^30
      // is larger.
      Byte(0xd7), Byte(type), BE((uint64_t{t.Nanoseconds} << 34) | sec, 8);
    }
    return;
  }
  // The length 12 covers nanoseconds and seconds but not the type byte. Nanoseconds come first
  // here.
  Byte(0xc7), Byte(12), Byte(type), BE(t.Nanoseconds, 4), BE(static_cast<uint64_t>(t.Seconds), 8);
}

// ---- Reader

Result<uint8_t> Reader::Byte() {
  if (pos_ >= in_.size()) return Fail(Truncated());
  return static_cast<uint8_t>(in_[pos_++]);
}

Result<uint64_t> Reader::BE(int bytes) {
  // pos_ never passes the end, so the subtraction cannot wrap. Checking before the loop means a
  // short field consumes none of its bytes.
  if (in_.size() - pos_ < static_cast<size_t>(bytes)) return Fail(Truncated());
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(in_[pos_++]);
  return v;
}

// The result points into the input, so it must not outlive that buffer. Comparing n with the bytes
// left avoids the overflow that pos_ + n could have for a huge n.
Result<std::string_view> Reader::Take(uint64_t n) {
  if (in_.size() - pos_ < n) return Fail(Truncated());
  auto out = in_.substr(pos_, n);
  pos_ += n;
  return out;
}

bool Reader::NextIsNil() {
  if (pos_ < in_.size() && static_cast<uint8_t>(in_[pos_]) == 0xc0) {
    ++pos_;
    return true;
  }
  return false;
}

// A code of another type is put back, so the caller can try a different read. A truncated length
// is not rewound.
Result<uint32_t> Reader::MapHeader() {
  const size_t start = pos_;
  auto c = Byte();
  if (!c) return Fail(c.error());
  if ((*c & 0xF0) == 0x80) return *c & 0x0F;
  if (*c == 0xde || *c == 0xdf) {
    auto n = BE(*c == 0xde ? 2 : 4);
    if (!n) return Fail(n.error());
    return static_cast<uint32_t>(*n);
  }
  pos_ = start;
  return Fail(WrongType("map length", *c));
}

Result<std::string_view> Reader::Raw(bool wantStr) {
  const size_t start = pos_;
  auto c = Byte();
  if (!c) return Fail(c.error());
  // -1 marks an unknown code, while 0 means the length was already in the code byte.
  int lenBytes = -1;
  uint64_t n = 0;
  if ((*c & 0xE0) == 0xa0) {
    n = *c & 0x1F, lenBytes = 0;
  } else if (*c == 0xd9 || *c == 0xc4) {
    lenBytes = 1;
  } else if (*c == 0xda || *c == 0xc5) {
    lenBytes = 2;
  } else if (*c == 0xdb || *c == 0xc6) {
    lenBytes = 4;
  }
  if (lenBytes < 0) {
    pos_ = start;
    // wantStr affects only this message; both families of codes are accepted either way.
    return Fail(WrongType(wantStr ? "string" : "bytes", *c));
  }
  if (lenBytes > 0) {
    auto len = BE(lenBytes);
    if (!len) return Fail(len.error());
    n = *len;
  }
  return Take(n);
}

Result<std::string_view> Reader::Str() { return Raw(true); }
Result<std::string_view> Reader::Bin() { return Raw(false); }

Result<uint64_t> Reader::Uint() {
  auto v = Int();
  if (!v) return Fail(v.error());
  // Undoes the cast in Int, so a 0xcf value of 2^63 or more comes back intact.
  return static_cast<uint64_t>(*v);
}

Result<int64_t> Reader::Int() {
  const size_t start = pos_;
  auto c = Byte();
  if (!c) return Fail(c.error());
  if (*c < 0x80) return int64_t{*c};
  // Codes e0 to ff are the values -32 to -1 themselves.
  if (*c >= 0xe0) return int64_t{static_cast<int8_t>(*c)};
  int bytes = 0;
  bool isSigned = false;
  switch (*c) {
    case 0xcc:
      bytes = 1;
      break;
    case 0xcd:
      bytes = 2;
      break;
    case 0xce:
      bytes = 4;
      break;
    case 0xcf:
      bytes = 8;
      break;
    case 0xd0:
      bytes = 1, isSigned = true;
      break;
    case 0xd1:
      bytes = 2, isSigned = true;
      break;
    case 0xd2:
      bytes = 4, isSigned = true;
      break;
    case 0xd3:
      bytes = 8, isSigned = true;
      break;
    default:
      pos_ = start;
      return Fail(WrongType("int", *c));
  }
  auto v = BE(bytes);
  if (!v) return Fail(v.error());
  if (!isSigned || bytes == 8) return static_cast<int64_t>(*v);
  // For d0 df the shift is 56: df moves to the top byte and the arithmetic shift back gives -33.
  const int shift = 64 - 8 * bytes;  // sign-extend
  return static_cast<int64_t>(*v << shift) >> shift;
}

// The payload length, not the code, selects the layout, so c7 04 ff with four bytes reads like d6
// ff. Only an unexpected code is rewound; later failures leave the position past what was read.
Result<Timestamp> Reader::Time() {
  const size_t start = pos_;
  auto c = Byte();
  if (!c) return Fail(c.error());
  uint64_t len = 0;
  switch (*c) {
    case 0xd6:
      len = 4;
      break;
    case 0xd7:
      len = 8;
      break;
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      auto n = BE(*c == 0xc7 ? 1 : *c == 0xc8 ? 2 : 4);
      if (!n) return Fail(n.error());
      len = *n;
      break;
    }
    default:
      pos_ = start;
      return Fail(WrongType("time", *c));
  }
  auto type = Byte();
  if (!type) return Fail(type.error());
  if (static_cast<int8_t>(*type) != kTimestampType) {
    return Fail(Errorf("msgpack: invalid ext type {} decoding time", static_cast<int8_t>(*type)));
  }
  Timestamp t;
  if (len == 4) {
    auto sec = BE(4);
    if (!sec) return Fail(sec.error());
    t.Seconds = static_cast<int64_t>(*sec);
  } else if (len == 8) {
    auto v = BE(8);
    if (!v) return Fail(v.error());
    t.Nanoseconds = static_cast<uint32_t>(*v >> 34);
    t.Seconds = static_cast<int64_t>(*v & ((uint64_t{1} << 34) - 1));
  } else if (len == 12) {
    auto ns = BE(4);
    if (!ns) return Fail(ns.error());
    auto sec = BE(8);
    if (!sec) return Fail(sec.error());
    t.Nanoseconds = static_cast<uint32_t>(*ns);
    t.Seconds = static_cast<int64_t>(*sec);
  } else {
    return Fail(Errorf("msgpack: invalid timestamp length {}", len));
  }
  // The 30-bit field can hold up to 1073741823, so a well-formed payload may still be out of
  // range.
  if (t.Nanoseconds >= kNanosPerSecond) return Fail(Error("msgpack: invalid timestamp nanoseconds"));
  return t;
}

Result<void> Reader::Skip() { return SkipDepth(0); }

Result<void> Reader::SkipDepth(int depth) {
  // Bounds the recursion, which otherwise would go as deep as the input dictates.
  if (depth > kMaxDepth) return Fail(Error("msgpack: value nested too deeply"));
  auto c = Byte();
  if (!c) return Fail(c.error());
  const uint8_t code = *c;
  auto skipBytes = [&](uint64_t n) -> Result<void> {
    auto r = Take(n);
    if (!r) return Fail(r.error());
    return {};
  };
  // extra accounts for the type byte of extension values, which their length field leaves out.
  auto skipLen = [&](int lenBytes, uint64_t extra) -> Result<void> {
    auto n = BE(lenBytes);
    if (!n) return Fail(n.error());
    return skipBytes(*n + extra);
  };
  auto skipItems = [&](uint64_t items) -> Result<void> {
    // Each item consumes at least one byte or fails, so a huge count over short input stops at the
    // first missing item.
    for (uint64_t i = 0; i < items; ++i) {
      if (auto ok = SkipDepth(depth + 1); !ok) return ok;
    }
    return {};
  };
  if (code < 0x80 || code >= 0xe0) return {};
  // A map entry is two values, so 0x82 skips four items.
  if ((code & 0xF0) == 0x80) return skipItems(2 * uint64_t{code & 0x0Fu});
  if ((code & 0xF0) == 0x90) return skipItems(code & 0x0Fu);
  if ((code & 0xE0) == 0xa0) return skipBytes(code & 0x1Fu);
  switch (code) {
    case 0xc0:
    case 0xc2:
    case 0xc3:
      return {};
    case 0xc4:
    case 0xd9:
      return skipLen(1, 0);
    case 0xc5:
    case 0xda:
      return skipLen(2, 0);
    case 0xc6:
    case 0xdb:
      return skipLen(4, 0);
    case 0xc7:
      return skipLen(1, 1);
    case 0xc8:
      return skipLen(2, 1);
    case 0xc9:
      return skipLen(4, 1);
    case 0xca:
      return skipBytes(4);
    case 0xcb:
      return skipBytes(8);
    case 0xcc:
    case 0xd0:
      return skipBytes(1);
    case 0xcd:
    case 0xd1:
      return skipBytes(2);
    case 0xce:
    case 0xd2:
      return skipBytes(4);
    case 0xcf:
    case 0xd3:
      return skipBytes(8);
    // Fixed extensions skip the type byte plus 1, 2, 4, 8 or 16 bytes of data.
    case 0xd4:
      return skipBytes(2);
    case 0xd5:
      return skipBytes(3);
    case 0xd6:
      return skipBytes(5);
    case 0xd7:
      return skipBytes(9);
    case 0xd8:
      return skipBytes(17);
    case 0xdc:
    case 0xdd:
    case 0xde:
    case 0xdf: {
      auto n = BE(code == 0xdc || code == 0xde ? 2 : 4);
      if (!n) return Fail(n.error());
      // Codes de and df are maps. The count has at most 32 bits, so doubling it fits in 64.
      return skipItems(code >= 0xde ? 2 * *n : *n);
    }
    default:
      return Fail(WrongType("value", code));  // 0xc1 is never used
  }
}

}  // namespace zelk::msgpack
