/*
 * Checks varint decoding, field reading and error texts against hand-written bytes and messages
 * built with the test writer. Whole messages are read the way a caller would, calling Next until
 * Done or an error, and the errors are compared in full, including their offsets.
 */
#include "kernel/common/protowire/reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/protowire/test_writer.h"

namespace zelk::protowire {
namespace {

using namespace std::string_literals;

TEST(Varint, DecodesTheProtobufForm) {
  struct Case {
    std::string bytes;
    std::optional<uint64_t> value;
    size_t length;
  };
  // Literals holding a zero byte carry the s suffix, since converting a plain literal to
  // std::string stops at the first zero. The "rest" case shows that bytes after the varint are
  // left alone and not counted in its length.
  const std::vector<Case> cases = {
      {"\x00"s, 0, 1},
      {"\x7f", 127, 1},
      {"\x80\x01", 128, 2},
      {"\xac\x02rest", 300, 2},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", UINT64_MAX, 10},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", std::nullopt, 0},       // beyond 64 bits
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, std::nullopt, 0},  // eleven bytes
      {"\x80", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto v = ConsumeVarint(c.bytes);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.bytes.size();
    if (v) {
      EXPECT_EQ(v->Value, *c.value);
      EXPECT_EQ(v->Length, c.length);
    }
  }
}

TEST(Reader, ReadsEveryWireType) {
  std::string msg;
  testing::PutVarintField(msg, 1, 150);
  testing::PutBytesField(msg, 2, "testing");
  // Wire type 5 is followed by four raw bytes and type 1, below, by eight, lowest byte first; 01
  // 02 03 04 must therefore read as 0x04030201.
  testing::PutTag(msg, 3, 5);
  msg += "\x01\x02\x03\x04";
  testing::PutTag(msg, 4, 1);
  msg += "\x01\0\0\0\0\0\0\x80"s;
  testing::PutTag(msg, 5, 3);  // a group holding a varint and a nested group
  testing::PutVarintField(msg, 1, 7);
  testing::PutTag(msg, 6, 3);
  testing::PutTag(msg, 6, 4);
  testing::PutTag(msg, 5, 4);
  testing::PutVarintField(msg, 536870911, 1);  // the largest field number

  Reader r(msg);
  std::vector<Field> fields;
  while (!r.Done()) {
    auto f = r.Next();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fields.push_back(*f);
  }
  // The group comes back as one field: the varint and the nested group inside it are not counted
  // separately.
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0].Number, 1u);
  EXPECT_EQ(fields[0].Type, WireType::kVarint);
  EXPECT_EQ(fields[0].Scalar, 150u);
  EXPECT_EQ(fields[1].Type, WireType::kBytes);
  EXPECT_EQ(fields[1].Bytes, "testing");
  EXPECT_EQ(fields[2].Type, WireType::kFixed32);
  EXPECT_EQ(fields[2].Scalar, 0x04030201u);
  EXPECT_EQ(fields[3].Type, WireType::kFixed64);
  EXPECT_EQ(fields[3].Scalar, 0x8000000000000001u);
  EXPECT_EQ(fields[4].Type, WireType::kStartGroup);
  // 08 07 is field 1 with value 7; 33 and 34 are the start and end tags of group 6 (6 << 3 | 3 and
  // 6 << 3 | 4). The closing tag of group 5, 2C, is not part of the bytes.
  EXPECT_EQ(fields[4].Bytes, "\x08\x07\x33\x34"s);
  EXPECT_EQ(fields[5].Number, 536870911u);
}

TEST(Reader, RefusesMalformedFields) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The literal before "abc" is split because a hex escape takes in every hex digit that follows,
  // letters included. In the last case 0B opens group 1 a hundred times: the first is read by
  // Next, so the group's contents begin at offset 1, the offset reported.
  const std::vector<Case> cases = {
      {"\x80", "protobuf: invalid tag varint at offset 0"},
      {"\x08", "protobuf: invalid value varint at offset 1"},
      {"\x08\x01\x12\x05"
       "abc",
       "protobuf: field 2 length 5 exceeds the 3 bytes left at offset 2"},
      {"\x12\xff\xff\xff\xff\xff\xff\xff\xff\x7f",
       "protobuf: field 2 length 9223372036854775807 exceeds the 0 bytes left at offset 0"},
      {"\x15\x01\x02", "protobuf: field 2 cut short at offset 0"},
      {"\x11\x01", "protobuf: field 2 cut short at offset 0"},
      {"\x00\x01"s, "protobuf: invalid field number 0 at offset 0"},
      {"\x0e", "protobuf: unknown wire type 6 at offset 0"},
      {"\x0c", "protobuf: end of group 1 without its start at offset 0"},
      {"\x0b\x08\x01", "protobuf: group 1 not closed"},
      {"\x0b\x14", "protobuf: mismatched end of group at offset 1"},
      {std::string(100, '\x0b'), "protobuf: groups nested too deeply at offset 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    Result<Field> f;
    // Reads on past valid fields, since some cases fail only at the second one. If nothing fails,
    // the loop ends with a good field and the assertion below catches it.
    do {
      f = r.Next();
    } while (f && !r.Done());
    ASSERT_FALSE(f.has_value()) << c.error;
    EXPECT_EQ(f.error().Message(), c.error);
  }
}

TEST(Reader, Int32KeepsTheLowBits) {
  EXPECT_EQ(AsInt32(3), 3);
  EXPECT_EQ(AsInt32(0xFFFFFFFFFFFFFFFFull), -1);
  // 0x100000005 is 2^32 + 5, so dropping the high half leaves 5.
  EXPECT_EQ(AsInt32(0x100000005ull), 5);
}

}  // namespace
}  // namespace zelk::protowire
