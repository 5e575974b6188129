/*
 * Checks the digests, MACs, checksums and generator against fixed expected values, and the random
 * range helper by sampling. The generator tests use seeds whose bytes count up from 1, so a
 * swapped or misplaced byte changes the state. Exact outputs matter here because two peers seeding
 * from the same bytes must draw the same numbers.
 */
#include "kernel/transport/ssr/tools/tools.h"

#include <gtest/gtest.h>

namespace zelk::ssr::tools {
namespace {

// Writes the high nibble first, two lowercase digits a byte, to match the way the expected digests
// are written.
std::string Hex(View b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[uint8_t(c) >> 4];
    s += d[uint8_t(c) & 15];
  }
  return s;
}

Bytes Seq(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(i + 1);
  return b;
}

TEST(SSRTools, DigestsAndMacs) {
  // RFC 2202 case 2 for both MACs, and the digests of "abc".
  EXPECT_EQ(Hex(HmacMD5(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(Hex(HmacSHA1(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(Hex(MD5Sum(AsBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hex(SHA1Sum(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(CRC32(AsBytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Adler32(AsBytes("Wikipedia")), 0x11E60398u);
}

TEST(SSRTools, XorShiftOutputs) {
  XorShift128Plus g;
  g.InitFromBin(Seq(16));
  EXPECT_EQ(g.Next(), 0x2a991adc94949313u);
  EXPECT_EQ(g.Next(), 0x268d18d52fcf3daeu);
  EXPECT_EQ(g.Next(), 0x7d5086b035506ea7u);

  // An all-zero state maps to itself under shifts and xors, so every output stays 0.
  XorShift128Plus zero;
  zero.InitFromBin(Bytes(16));
  EXPECT_EQ(zero.Next(), 0u);
  EXPECT_EQ(zero.Next(), 0u);
}

TEST(SSRTools, ShortSeedIsZeroPadded) {
  auto eight = Seq(8);
  auto padded = Seq(8);
  padded.resize(16);
  XorShift128Plus a, b;
  a.InitFromBin(eight);
  b.InitFromBin(padded);
  EXPECT_EQ(a.s0(), b.s0());
  // Eight seed bytes fill just the first word, so the second one comes wholly from the padding.
  EXPECT_EQ(a.s1(), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.Next(), b.Next());
}

TEST(SSRTools, SeedWithLengthOverwritesTheHashAndSkipsFour) {
  auto seed = Seq(16);
  XorShift128Plus g;
  g.InitFromBinAndLength(seed, 0x1234);
  EXPECT_EQ(seed[0], std::byte{0x34});
  EXPECT_EQ(seed[1], std::byte{0x12});
  // The third byte keeps its value from Seq, which shows that the length replaces two bytes and no
  // more.
  EXPECT_EQ(seed[2], std::byte{3});
  EXPECT_EQ(g.Next(), 0xdb35124dcea6e2e2u);

  // A short seed is padded in a copy; the caller's bytes stay.
  Bytes four = Seq(4);
  XorShift128Plus h;
  h.InitFromBinAndLength(four, 7);
  EXPECT_EQ(four, Seq(4));
}

TEST(SSRTools, RandIntNStaysInRange) {
  EXPECT_EQ(RandIntN(0), 0);
  EXPECT_EQ(RandIntN(-3), 0);
  bool seen[5] = {};
  // With five equally likely values, the chance that 500 draws miss one of them is far below one
  // in 10^40, so the check below does not fail by bad luck.
  for (int i = 0; i < 500; ++i) {
    auto v = RandIntN(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
    seen[v] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
}

}  // namespace
}  // namespace zelk::ssr::tools
