/*
 * Compares the writer's output with known hex strings, then reads values back and feeds the reader
 * broken input. Hex and Unhex convert between raw bytes and the text used in the expectations.
 * Readers only view their bytes, so the tests keep each encoded string in a named variable while
 * it is read.
 */
#include "kernel/common/msgpack/msgpack.h"

#include <gtest/gtest.h>

namespace zelk::msgpack {
namespace {

// Vectors produced once by an independent implementation (Debian's python3-msgpack).
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps bytes from 0x80 up from becoming negative indexes.
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(MsgpackTest, RecordsMatchIndependentEncoder) {
  std::string hash;
  // Built byte by byte because the first byte is zero, which would end a string literal early.
  for (int i = 0; i < 16; ++i) hash += static_cast<char>(i);
  Writer w;
  w.MapHeader(3);
  w.Str("Hash"), w.Bin(hash);
  w.Str("ETag"), w.Str("W/\"abc\"");
  w.Str("Time"), w.Time({1700000000, 0});
  EXPECT_EQ(Hex(w.Bytes()),
            "83a448617368c410000102030405060708090a0b0c0d0e0fa445546167a7572f2261626322a45469"
            "6d65d6ff6553f100");

  Writer s;
  s.MapHeader(2);
  s.Str("Data"), s.Bin(std::string_view("{\"a\":1}"));
  // Nonzero nanoseconds force the 64-bit form d7, where the record above uses d6.
  s.Str("Time"), s.Time({1700000000, 123456789});
  EXPECT_EQ(Hex(s.Bytes()), "82a444617461c4077b2261223a317da454696d65d7ff1d6f34546553f100");
}

TEST(MsgpackTest, ShortestForms) {
  struct Case {
    Timestamp t;
    const char* hex;
  };
  const Case times[] = {
      {{-62135596800, 0}, "c70cff00000000fffffff1886e0900"},  // 96-bit: negative seconds
      {{int64_t{1} << 34, 5}, "c70cff000000050000000400000000"},
      {{int64_t{1} << 32, 0}, "d7ff0000000100000000"},  // beyond 32 bits: 64-bit form
      {{1, 0}, "d6ff00000001"},
  };
  for (const auto& c : times) {
    Writer w;
    w.Time(c.t);
    EXPECT_EQ(Hex(w.Bytes()), c.hex);
    Reader r(w.Bytes());
    auto back = r.Time();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.t);
    EXPECT_TRUE(r.AtEnd());
  }
  Writer str, bin, map;
  // 40 is past the 31-byte limit of the one-byte header, hence d9 28. Below, 300 needs two length
  // bytes, 01 2c.
  str.Str(std::string(40, 'x'));
  EXPECT_EQ(Hex(str.Bytes()).substr(0, 4), "d928");
  bin.Bin(std::string(300, 'y'));
  EXPECT_EQ(Hex(bin.Bytes()).substr(0, 10), "c5012c7979");
  map.MapHeader(16);
  EXPECT_EQ(Hex(map.Bytes()), "de0010");
  Writer ints;
  // Apart from -1 and 127, which still fit one byte, each value lies just past the limit of a
  // shorter form: -33 is the first to need d0, and 128 the first to need cc.
  for (int64_t v : {int64_t{-1}, int64_t{-33}, int64_t{-129}, int64_t{-32769}, int64_t{-2147483649}, int64_t{127},
                    int64_t{128}, int64_t{256}, int64_t{65536}, int64_t{1} << 32}) {
    ints.Int(v);
  }
  EXPECT_EQ(Hex(ints.Bytes()), "ffd0dfd1ff7fd2ffff7fffd3ffffffff7fffffff7fcc80cd0100ce00010000cf0000000100000000");
  Reader r(ints.Bytes());
  for (int64_t v : {int64_t{-1}, int64_t{-33}, int64_t{-129}, int64_t{-32769}, int64_t{-2147483649}, int64_t{127},
                    int64_t{128}, int64_t{256}, int64_t{65536}, int64_t{1} << 32}) {
    EXPECT_EQ(*r.Int(), v);
  }
}

TEST(MsgpackTest, ReaderSkipsAndRejects) {
  // [1, {"k": [true, 1.5]}, "s", nil] then a str.
  const std::string nested = Unhex(
      "9401"
      "81a16b92c3cb3ff8000000000000"
      "a173"
      "c0"
      "a3656e64");
  Reader r(nested);
  // Four items of different kinds must be skipped as one value, leaving the position exactly at
  // the string.
  ASSERT_TRUE(r.Skip());
  EXPECT_EQ(*r.Str(), "end");
  EXPECT_TRUE(r.AtEnd());

  for (const char* bad : {"", "a5616263", "c4", "c40541", "d6ff0000", "d6fe00000001", "c1", "de00ff"}) {
    const std::string bytes = Unhex(bad);
    // Each call gets a fresh reader, and one failure is enough. d6fe00000001 is a complete
    // extension value that Skip accepts, but its type is -2, so Time refuses it.
    auto ok = Reader(bytes).Skip() && Reader(bytes).Time().has_value();
    EXPECT_FALSE(ok) << bad;
  }
  const std::string abc = Unhex("a3616263");
  Reader wrong(abc);
  EXPECT_FALSE(wrong.Time());
  EXPECT_EQ(*wrong.Str(), "abc");  // a failed read leaves the value in place
  // 64-bit timestamp whose nanoseconds are out of range.
  const std::string badNanos = Unhex("d7ffffffffff00000000");
  EXPECT_FALSE(Reader(badNanos).Time());
  // Deep nesting ends with an error, not a stack overflow.
  const std::string deep(100000, '\x91');
  EXPECT_FALSE(Reader(deep).Skip());
}

TEST(MsgpackTest, TimePointConversion) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Timestamp::FromTimePoint(now).ToTimePoint(), now);
  // One nanosecond before the epoch checks rounding down rather than toward zero.
  const auto before = std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1));
  EXPECT_EQ(Timestamp::FromTimePoint(before), (Timestamp{-1, 999999999}));
  // 2^40 seconds is far beyond the roughly 9.2e9 that fit in int64 nanoseconds, so the result
  // saturates.
  EXPECT_EQ((Timestamp{int64_t{1} << 40, 0}).ToTimePoint(), std::chrono::system_clock::time_point::max());
}

}  // namespace
}  // namespace zelk::msgpack
