/*
 * Checks the scalar parsers, the real formatter, Base64 decoding and key comparison against fixed
 * expectations. The number parsers run through tables whose rows carry the width and the expected
 * outcome; the others use direct assertions. The accented, Kelvin, long s and sigma comparisons
 * need a UTF-8 "C" locale on the machine, since without one only ASCII letters are folded.
 */
#include "kernel/common/structure/scalar.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zelk::structure {
namespace {

struct IntCase {
  const char* text;
  int bits;
  bool is_signed;
  bool ok;
  std::uint64_t want;  // bits of the value when ok
  const char* why;     // "invalid syntax" or "value out of range" when not ok
};

TEST(ParseIntText, Table) {
  // The rows pin the edges of each width and the order of checks: "99999999999999999999x" both
  // overflows and has a bad character, and must be reported as syntax. "0080" fails because the
  // leading zero makes it octal. Negative results are expected as 64-bit two's complement, even at
  // 8 bits.
  const IntCase cases[] = {
      {"0", 64, true, true, 0, ""},
      {"8080", 32, true, true, 8080, ""},
      {"+7", 8, true, true, 7, ""},
      {"-128", 8, true, true, static_cast<std::uint64_t>(-128), ""},
      {"-129", 8, true, false, 0, "value out of range"},
      {"127", 8, true, true, 127, ""},
      {"128", 8, true, false, 0, "value out of range"},
      {"0x1F90", 32, true, true, 8080, ""},
      {"0X1f90", 32, true, true, 8080, ""},
      {"0o17", 32, true, true, 15, ""},
      {"017", 32, true, true, 15, ""},
      {"0_17", 32, true, true, 15, ""},
      {"0b1010", 32, true, true, 10, ""},
      {"0x_ff", 32, true, true, 255, ""},
      {"8_080", 32, true, true, 8080, ""},
      {"0080", 32, true, false, 0, "invalid syntax"},
      {"8__0", 32, true, false, 0, "invalid syntax"},
      {"_8", 32, true, false, 0, "invalid syntax"},
      {"8_", 32, true, false, 0, "invalid syntax"},
      {"0x", 32, true, false, 0, "invalid syntax"},
      {"", 32, true, false, 0, "invalid syntax"},
      {"-", 32, true, false, 0, "invalid syntax"},
      {" 1", 32, true, false, 0, "invalid syntax"},
      {"1.0", 32, true, false, 0, "invalid syntax"},
      {"0b102", 32, true, false, 0, "invalid syntax"},
      {"-1", 32, false, false, 0, "invalid syntax"},
      {"+1", 32, false, false, 0, "invalid syntax"},
      {"255", 8, false, true, 255, ""},
      {"256", 8, false, false, 0, "value out of range"},
      {"18446744073709551615", 64, false, true, std::numeric_limits<std::uint64_t>::max(), ""},
      {"18446744073709551616", 64, false, false, 0, "value out of range"},
      {"9223372036854775807", 64, true, true, 9223372036854775807u, ""},
      {"9223372036854775808", 64, true, false, 0, "value out of range"},
      {"-9223372036854775808", 64, true, true, 9223372036854775808u, ""},
      {"99999999999999999999x", 64, true, false, 0, "invalid syntax"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseIntText(c.text, c.bits, c.is_signed);
    // An ASSERT leaves the test at the first mismatch, which also keeps the dereference below from
    // touching an error; the trace names the row.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      // The message must quote the text as passed in, with its sign and prefix.
      EXPECT_EQ(r.error().Message(), fmt::format("parsing \"{}\": {}", c.text, c.why));
    }
  }
}

TEST(ParseRealText, Table) {
  struct Case {
    const char* text;
    int bits;
    bool ok;
    // Read only when ok is true; failing rows hold 0 as filler.
    double want;
  };
  // Width decides some rows: "3.5e38" is past the largest float though a double could hold it.
  // Underflow is no error, so "1e-400" expects 0.
  const Case cases[] = {
      {"1.5", 64, true, 1.5},   {"-2.5e-1", 64, true, -0.25}, {".5", 64, true, 0.5},     {"5.", 64, true, 5},
      {"+1E3", 64, true, 1000}, {"0x1p-2", 64, true, 0.25},   {"0x1.8P1", 64, true, 3},  {"1e-400", 64, true, 0},
      {"0.1", 32, true, 0.1f},  {"1e400", 64, false, 0},      {"3.5e38", 32, false, 0},  {"0x1", 64, false, 0},
      {"1e", 64, false, 0},     {".", 64, false, 0},          {"", 64, false, 0},        {"1,5", 64, false, 0},
      {" 1", 64, false, 0},     {"nan(1)", 64, false, 0},     {"infinit", 64, false, 0}, {"1_000.5", 64, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseRealText(c.text, c.bits);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      // Exact comparison is intended: the "0.1" row expects 0.1f widened to double, which a 64-bit
      // parse would not give.
      EXPECT_EQ(*r, c.want);
    }
  }
  // Infinities and NaN stay out of the table; NaN in particular never equals itself, so EXPECT_EQ
  // could not check it.
  EXPECT_TRUE(std::isinf(*ParseRealText("Infinity", 64)));
  EXPECT_LT(*ParseRealText("-inf", 32), 0);
  EXPECT_TRUE(std::isnan(*ParseRealText("NaN", 64)));
  EXPECT_EQ(ParseRealText("1e400", 64).error().Message(), "parsing \"1e400\": value out of range");
  EXPECT_EQ(ParseRealText("x", 64).error().Message(), "parsing \"x\": invalid syntax");
}

TEST(FormatReal, ShortestScientific) {
  EXPECT_EQ(FormatReal(1.5, 64), "1.5E+00");
  EXPECT_EQ(FormatReal(100, 64), "1E+02");
  EXPECT_EQ(FormatReal(0.25, 64), "2.5E-01");
  EXPECT_EQ(FormatReal(1e100, 64), "1E+100");
  EXPECT_EQ(FormatReal(-123456789, 64), "-1.23456789E+08");
  EXPECT_EQ(FormatReal(0.1f, 32), "1E-01");
  // The same float as the line above, now needing 17 digits because it must read back as this
  // exact double.
  EXPECT_EQ(FormatReal(static_cast<double>(0.1f), 64), "1.0000000149011612E-01");
  EXPECT_EQ(FormatReal(INFINITY, 64), "+Inf");
  EXPECT_EQ(FormatReal(-INFINITY, 64), "-Inf");
  EXPECT_EQ(FormatReal(NAN, 64), "NaN");
}

TEST(DecodeBase64, StandardPadded) {
  EXPECT_EQ(*DecodeBase64(""), "");
  EXPECT_EQ(*DecodeBase64("Zg=="), "f");
  EXPECT_EQ(*DecodeBase64("Zm8="), "fo");
  EXPECT_EQ(*DecodeBase64("Zm9v"), "foo");
  EXPECT_EQ(*DecodeBase64("Zm9v\r\nYmFy"), "foobar");
  // The digits 62, 63, 62, 63 cover the last two symbols of the alphabet and pack into the bytes
  // FB FF BF.
  EXPECT_EQ(*DecodeBase64("+/+/"), std::string("\xfb\xff\xbf", 3));
  // In turn: two incomplete groups, padding too early in a group, padding before the last group,
  // the URL-safe symbols, a space, and leading padding.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v-_", "Zm 9v", "=Zm9"}) {
    SCOPED_TRACE(bad);
    auto r = DecodeBase64(bad);
    ASSERT_FALSE(r);
    // Only the start is compared, as the offset differs by input: 2 for "Zg", 1 for "Z===".
    EXPECT_TRUE(r.error().Message().starts_with("illegal base64 data at input byte "));
  }
}

TEST(EqualFold, AsciiAndUnicode) {
  EXPECT_TRUE(EqualFold("Skip-Cert", "skip-cERT"));
  // One string is a prefix of the other, so this fails unless both ends are checked.
  EXPECT_FALSE(EqualFold("skip", "skips"));
  EXPECT_FALSE(EqualFold("a-b", "a_b"));
  // Each pair differs only in case, in both directions, with an ASCII letter between two-byte
  // ones.
  EXPECT_TRUE(EqualFold("\u00c9t\u00e9", "\u00e9T\u00c9"));
  EXPECT_TRUE(EqualFold("\u212a", "k"));       // Kelvin sign
  EXPECT_TRUE(EqualFold("\u017f", "S"));       // long s
  EXPECT_TRUE(EqualFold("\u03a3", "\u03c3"));  // sigma
  EXPECT_FALSE(EqualFold("\xff", "\xfe"));     // invalid bytes compare as themselves
  EXPECT_TRUE(EqualFold("\xff", "\xff"));
}

}  // namespace
}  // namespace zelk::structure
