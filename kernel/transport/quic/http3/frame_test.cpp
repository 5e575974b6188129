/*
 * Pins the settings encoding to exact bytes, checks which hand-written payloads the decoder
 * accepts, and checks frame building and type classification.
 */
#include "kernel/transport/quic/http3/frame.h"

#include <gtest/gtest.h>

#include "kernel/transport/quic/wire/test_hex.h"

namespace zelk::quic::http3 {
namespace {

using wire::Hex;

TEST(Http3Settings, RoundTripAndTheEncodingOnTheWire) {
  Settings s;
  // 16384 is the first value that no longer fits a 2-byte varint, whose limit is 16383.
  s.max_field_section_size = 16384;
  s.enable_connect_protocol = true;
  s.h3_datagram = true;
  const auto bytes = EncodeSettings(s);
  // 0x06 = 16384 (a 4-byte varint), 0x08 = 1, 0x33 = 1.
  EXPECT_EQ(bytes, Hex("068000400008013301"));
  auto back = DecodeSettings(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->max_field_section_size, 16384u);
  EXPECT_TRUE(back->enable_connect_protocol);
  EXPECT_TRUE(back->h3_datagram);
  EXPECT_EQ(back->qpack_max_table_capacity, 0u);
  EXPECT_EQ(EncodeSettings(Settings{}), wire::Bytes{});
}

TEST(Http3Settings, RefusedAndIgnoredPayloads) {
  // Each payload is a run of identifier and value varints. In 402105 the bytes 40 21 are a 2-byte
  // form of 0x21 and 05 is its value; a lone 40 announces a second byte that never comes. The
  // duplicate row repeats 0x06 with different values, 1 and 2, and must still fail.
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
  } cases[] = {
      {"empty", "", true},
      {"reserved 0x21 ignored", "402105", true},
      {"unknown 0x1f ignored", "1f00", true},
      {"duplicate", "06010602", false},
      {"HTTP/2 ENABLE_PUSH", "0200", false},
      {"HTTP/2 MAX_CONCURRENT_STREAMS", "0364", false},
      {"HTTP/2 INITIAL_WINDOW_SIZE", "0400", false},
      {"HTTP/2 MAX_FRAME_SIZE", "0500", false},
      {"connect protocol 2", "0802", false},
      {"datagram 2", "3302", false},
      {"truncated value", "06", false},
      {"truncated varint", "40", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeSettings(Hex(c.hex)).has_value(), c.ok);
  }
}

TEST(Http3Frames, TypesReservedAndForbidden) {
  wire::Bytes out;
  AppendFrame(out, frame::kHeaders, Hex("0000d1"));
  EXPECT_EQ(out, Hex("01030000d1"));
  // 0x40 and 0x5f are 0x21 plus one and two steps of 0x1f; 0x20 and 0x22 below sit on either side
  // of the first reserved type.
  for (uint64_t t : {0x21ull, 0x40ull, 0x5full, 0x21ull + 0x1full * 1000}) EXPECT_TRUE(IsReservedType(t)) << t;
  for (uint64_t t : {0x20ull, 0x22ull, 0x00ull, 0x04ull}) EXPECT_FALSE(IsReservedType(t)) << t;
  for (uint64_t t : {0x02ull, 0x06ull, 0x08ull, 0x09ull}) EXPECT_TRUE(IsHttp2Type(t)) << t;
  for (uint64_t t : {0x00ull, 0x01ull, 0x03ull, 0x04ull, 0x05ull, 0x07ull, 0x0dull}) EXPECT_FALSE(IsHttp2Type(t)) << t;
}

}  // namespace
}  // namespace zelk::quic::http3
