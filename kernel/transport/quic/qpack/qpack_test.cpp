/*
 * Checks the QPACK encoder and decoder against each other and against hand-written bytes. One test
 * pins the static indexes on the wire and the round trip; the other feeds malformed sections and
 * an oversized one, each of which has to fail.
 */
#include "kernel/transport/quic/qpack/qpack.h"

#include <gtest/gtest.h>

#include "kernel/common/utils/hex.h"

namespace zelk::quic::qpack {
namespace {

TEST(Qpack, StaticReferencesLiteralsAndHuffmanRoundTrip) {
  const std::vector<Field> fields = {
      {":method", "GET"},              // exact static entry 17
      {":scheme", "https"},            // 23
      {":authority", "example.test"},  // static name 0, literal value
      {":path", "/big"},
      {"x-custom", "Hello, World"},  // literal name
      {"content-type", "text/plain"},
  };
  const auto encoded = EncodeFieldSection(fields);
  EXPECT_EQ(encoded[0], 0x00);
  // The field lines start after the two prefix bytes, and an exact match below index 63 takes one
  // byte, so the second field is at offset 3.
  EXPECT_EQ(encoded[2], 0xc0 | 17);
  EXPECT_EQ(encoded[3], 0xc0 | 23);
  auto back = DecodeFieldSection(encoded);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, fields);
}

TEST(Qpack, RefusesDynamicReferencesAndBrokenInput) {
  struct Case {
    std::string hex;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"0100", "required insert count 1"},
      {"000080", "indexed dynamic entry"},
      {"0000ff7f", "static index beyond the table"},
      {"000050", "literal value missing"},
      {"00005005616263", "literal value shorter than its length"},
      {"000010", "post-base indexed entry"},
      {"000000", "literal with post-base name reference"},
      {"00005081ff", "huffman value with EOS padding too long"},
      {"0000ffffffffffffffffffff7f", "integer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = DecodeFieldSection(*utils::DecodeHex(c.hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("qpack: ", 0), 0u);
  }
  // Each field counts 6 + 1000 + 32 = 1038 bytes, so the sixteenth brings the total to 16608 and
  // crosses the limit of 16384.
  std::vector<Field> many(100, Field{"x-long", std::string(1000, 'a')});
  EXPECT_FALSE(DecodeFieldSection(EncodeFieldSection(many), 16 * 1024));
}

}  // namespace
}  // namespace zelk::quic::qpack
