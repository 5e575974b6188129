/*
 * Checks the accept value against a known example, and the mask against a byte-by-byte computation
 * over lengths around the block sizes. The last test covers the key handed from one call to the
 * next.
 */
#include "kernel/common/net/websocket.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace zelk::net {
namespace {

TEST(WebSocket, SecAcceptOfTheSampleKey) {
  // The handshake example of RFC 6455, section 1.3.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(GetWebSocketSecAccept("").size(), 28u);
  // A longer key is cut to 24 bytes.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==EXTRA"), GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="));
}

TEST(WebSocket, MaskMatchesTheBytewiseDefinitionAndUndoesItself) {
  const uint32_t key = 0x37fa213d;
  // 300 passes through several steps: two blocks of 128, one of 32, one of 8, then a 4-byte group.
  // 127 ends in three single bytes.
  for (size_t len : {0, 1, 3, 4, 7, 8, 15, 16, 31, 64, 127, 128, 129, 255, 300}) {
    std::vector<std::byte> data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<std::byte>(i * 7 + 1);
    auto original = data;
    uint32_t next = MaskWebSocket(key, data);
    for (size_t i = 0; i < len; ++i) {
      ASSERT_EQ(data[i], original[i] ^ static_cast<std::byte>(key >> (8 * (i % 4)))) << len << " @" << i;
    }
    // Only the bytes past the last whole group of 4 turn the key.
    EXPECT_EQ(next, std::rotr(key, static_cast<int>(8 * (len % 4)))) << len;
    MaskWebSocket(key, data);
    EXPECT_EQ(data, original) << len;
  }
  std::vector<std::byte> seven(7);
  EXPECT_EQ(MaskWebSocket(key, seven), std::rotr(key, 24));
}

TEST(WebSocket, ContinuingKeyMasksASplitPayloadLikeAWholeOne) {
  const uint32_t key = 0x01020304;
  std::vector<std::byte> whole(21, std::byte{0xaa});
  auto split = whole;
  MaskWebSocket(key, whole);
  // Six bytes return the key turned by 16 bits, so the second part starts at the key's third byte.
  // Reusing the original key would start it at the first.
  uint32_t k = MaskWebSocket(key, std::span(split).first(6));
  MaskWebSocket(k, std::span(split).subspan(6));
  EXPECT_EQ(split, whole);
}

}  // namespace
}  // namespace zelk::net
