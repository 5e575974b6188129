/*
 * Checks that encoding writes lower case, decoding takes either case, and malformed text fails
 * with an exact message.
 */
#include "kernel/common/utils/hex.h"

#include <gtest/gtest.h>

namespace zelk::utils {
namespace {

TEST(HexTest, RoundTripAndErrors) {
  const std::vector<uint8_t> bytes = {0x00, 0xAB, 0x7f, 0xff};
  EXPECT_EQ(EncodeHex(bytes), "00ab7fff");
  EXPECT_EQ(DecodeHex("00AB7fFF"), bytes);
  EXPECT_EQ(DecodeHex("").value(), std::vector<uint8_t>{});
  struct Case {
    std::string_view text, message;
  };
  // "zz0" is odd in length and also holds bad bytes; the expected message shows that the bad byte
  // wins.
  for (const auto& c : std::vector<Case>{
           {"abc", "encoding/hex: odd length hex string"},
           {"zz0", "encoding/hex: invalid byte: U+007A 'z'"},
           {"00 1", "encoding/hex: invalid byte: U+0020 ' '"},
       }) {
    auto r = DecodeHex(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace zelk::utils
