#include "kernel/common/huffman/huffman.h"

#include <gtest/gtest.h>

#include "kernel/common/utils/hex.h"

namespace zelk::huffman {
namespace {

// The Huffman-coded strings of RFC 7541 appendix C.4 and C.6.
TEST(Huffman, ExamplesOfRfc7541) {
  struct Case {
    std::string text, hex;
  } cases[] = {
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
      {"302", "6402"},
      {"private", "aec3771a4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
      {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utils::EncodeHex(Encode(c.text)), c.hex);
    EXPECT_EQ(EncodedSize(c.text), static_cast<int64_t>(c.hex.size() / 2));
    auto back = Decode(*utils::DecodeHex(c.hex));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.text);
  }
}

TEST(Huffman, EveryByteRoundTripsAndBadPaddingIsRefused) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto back = Decode(Encode(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  // "0" is 00000 (5 bits): padding of zeros, or a whole byte of padding, is refused.
  EXPECT_EQ(Decode(std::vector<uint8_t>{0x07}), "0");
  EXPECT_FALSE(Decode(std::vector<uint8_t>{0x00}));
  EXPECT_FALSE(Decode(std::vector<uint8_t>{0x07, 0xff}));
  // EOS itself (30 ones) inside the data.
  EXPECT_FALSE(Decode(std::vector<uint8_t>{0xff, 0xff, 0xff, 0xfc}));
}

}  // namespace
}  // namespace zelk::huffman
