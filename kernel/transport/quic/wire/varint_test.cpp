/*
 * Pins the varint reader and writer to the RFC's sample encodings, then checks packet number
 * truncation and recovery from header.h, which build on the same byte-level rules.
 */
#include "kernel/transport/quic/wire/varint.h"

#include <gtest/gtest.h>

#include "kernel/common/utils/hex.h"
#include "kernel/transport/quic/wire/header.h"

namespace zelk::quic::wire {
namespace {

TEST(Varint, ExamplesOfRfc9000AppendixA1) {
  struct Case {
    std::string hex;
    uint64_t value;
    bool shortest;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652u, true},
      {"9d7f3e7d", 494878333u, true},
      {"7bbd", 15293u, true},
      {"25", 37u, true},
      {"4025", 37u, false},  // readable, but not the shortest form
      {"ffffffffffffffff", kMaxVarint, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = *utils::DecodeHex(c.hex);
    Reader r(bytes);
    uint64_t v = 0;
    size_t len = 0;
    ASSERT_TRUE(r.Varint(v, len));
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(r.Empty());
    // A longer form must read correctly yet be recognisable: 4025 gives 37 with len 2, while
    // VarintLen(37) is 1.
    EXPECT_EQ(len == VarintLen(v), c.shortest);
    if (c.shortest) {
      Bytes out;
      Writer(out).Varint(c.value);
      EXPECT_EQ(utils::EncodeHex(out), c.hex);
    }
  }
}

TEST(Varint, TruncatedInputFailsWithoutReadingPastTheEnd) {
  // Each string stops short of what its first byte announces: 80 asks for four bytes and gets two,
  // c0 asks for eight and gets seven. The position must stay at 0.
  for (std::string hex : {"", "40", "80ff", "c0000000000000"}) {
    SCOPED_TRACE(hex);
    const auto bytes = *utils::DecodeHex(hex);
    Reader r(bytes);
    uint64_t v = 0;
    EXPECT_FALSE(r.Varint(v));
    EXPECT_EQ(r.Pos(), 0u);
  }
  // A length prefix that claims more than is left.
  const Bytes claim = {0x05, 'a', 'b'};
  Reader r(claim);
  ByteView out;
  EXPECT_FALSE(r.VarintBytes(out));
}

TEST(PacketNumber, EncodingLengthAndDecodingOfRfc9000AppendixA) {
  // The distance 0xac5c02 - 0xabe8b3 is 29519; twice that is below 65536, so two bytes do. In the
  // next line it is 65611, which needs three.
  EXPECT_EQ(PacketNumberLength(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberLength(0xace8fe, 0xabe8b3), 3u);
  EXPECT_EQ(PacketNumberLength(0, -1), 1u);
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  EXPECT_EQ(DecodePacketNumber(-1, 0, 1), 0u);
  EXPECT_EQ(DecodePacketNumber(255, 2, 1), 258u);
  // Just below a window edge the candidate wraps back.
  EXPECT_EQ(DecodePacketNumber(0x1ff, 0xfe, 1), 0x1feu);
}

}  // namespace
}  // namespace zelk::quic::wire
