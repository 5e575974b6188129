/*
 * Pins down the text and binary forms of HashType, its zero value, and the exact messages of
 * failed parses.
 */
#include "kernel/common/utils/hash.h"

#include <gtest/gtest.h>

namespace zelk::utils {
namespace {

TEST(HashType, Md5TextRoundTrip) {
  const HashType h = MakeHash(std::string_view("abc"));
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321 test suite
  EXPECT_EQ(h.MarshalText(), h.String());
  EXPECT_TRUE(h.IsValid());
  EXPECT_EQ(HashType::Len(), 16u);

  HashType back;
  ASSERT_TRUE(back.UnmarshalText(h.String()).has_value());
  EXPECT_TRUE(back.Equal(h));
  // Upper-case digits must give the same digest, although String writes lower case.
  ASSERT_TRUE(back.UnmarshalText("900150983CD24FB0D6963F7D28E17F72").has_value());
  EXPECT_TRUE(back.Equal(h));

  HashType bin;
  ASSERT_TRUE(bin.UnmarshalBinary(h.MarshalBinary()).has_value());
  EXPECT_EQ(bin, h);
  EXPECT_EQ(h.Bytes().size(), 16u);
}

TEST(HashType, ZeroValueIsNotValid) {
  EXPECT_FALSE(HashType().IsValid());
  EXPECT_EQ(HashType().String(), std::string(32, '0'));
}

TEST(HashType, DecodeErrorsLeaveTheDigest) {
  const HashType h = MakeHash(std::string_view("keep"));
  struct Case {
    std::string text;
    std::string message;
  };
  // 31 / 2 = 15 and 34 / 2 = 17 fail the length check. 33 / 2 = 16 passes it and fails in the
  // decoder, as does the 32-character text ending in g.
  const Case cases[] = {
      {std::string(31, 'a'), "invalid hash length"},
      {std::string(34, 'a'), "invalid hash length"},
      {"", "invalid hash length"},
      {std::string(31, 'a') + "g", "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string(33, 'a'), "encoding/hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    // Starting from a real digest makes a partial write visible in the comparison below.
    HashType t = h;
    auto r = t.UnmarshalText(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
    EXPECT_EQ(t, h);
  }
  HashType t = h;
  // One byte short of the required 16.
  const std::vector<uint8_t> fifteen(15, 1);
  auto r = t.UnmarshalBinary(fifteen);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid hash length");
  EXPECT_EQ(t, h);
}

}  // namespace
}  // namespace zelk::utils
