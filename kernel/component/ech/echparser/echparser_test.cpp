/*
 * Tests the ECHConfig parser and marshaller by round trips and by damaged input. Sample gives one
 * valid config, MarshalECHConfig turns it into bytes, and the helpers cut or patch those bytes at
 * fixed offsets so that reading stops at a chosen field. The offsets follow from the sizes in
 * Sample, so changing a length there shifts them.
 */
#include "kernel/component/ech/echparser/echparser.h"

#include <gtest/gtest.h>

namespace zelk::ech::echparser {
namespace {

// The contents take 72 bytes: config id 1, KEM id 2, public key 2 + 32, suites 2 + 8, maximum name
// length 1, public name 1 + 14, extensions 2 + 7. With the header the record has 76.
ECHConfig Sample() {
  ECHConfig c;
  c.Version = kVersion;
  c.ConfigID = 7;
  c.KemID = 0x0020;
  c.PublicKey.assign(32, 0xab);
  c.SymmetricCipherSuite = {{1, 1}, {1, 3}};
  c.MaxNameLength = 0;
  const std::string name = "public.example";
  c.PublicName.assign(name.begin(), name.end());
  c.Extensions = {{0xfe00, {1, 2, 3}}};
  return c;
}

std::vector<uint8_t> List(std::vector<uint8_t> records) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(records.size() >> 8), static_cast<uint8_t>(records.size())};
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

// A record whose declared length is n, holding the first n bytes of a valid record's contents.
std::vector<uint8_t> CutRecord(std::size_t n) {
  // n may be at most the 72 content bytes of the sample, or the copy below would run past the end.
  const auto full = *MarshalECHConfig(Sample());
  std::vector<uint8_t> out = {0xfe, 0x0d, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), full.begin() + 4, full.begin() + 4 + static_cast<long>(n));
  return out;
}

TEST(ParseECHConfigList, RoundTripsWhatItSerialises) {
  const ECHConfig c = Sample();
  const auto record = *MarshalECHConfig(c);
  auto parsed = ParseECHConfigList(*MarshalECHConfigList(std::vector{c, c}));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 2u);
  // The second record is checked because reaching it intact proves that the parser stepped over
  // exactly the first one.
  const ECHConfig& p = (*parsed)[1];
  EXPECT_EQ(p.raw, record);
  EXPECT_EQ(p.Version, kVersion);
  EXPECT_EQ(p.Length, record.size() - 4);
  EXPECT_EQ(p.ConfigID, 7);
  EXPECT_EQ(p.KemID, 0x0020);
  EXPECT_EQ(p.PublicKey, c.PublicKey);
  EXPECT_EQ(p.SymmetricCipherSuite, c.SymmetricCipherSuite);
  EXPECT_EQ(p.PublicName, c.PublicName);
  EXPECT_EQ(p.Extensions, c.Extensions);
}

TEST(ParseECHConfigList, KeepsOnlyTheKnownVersion) {
  // The three 9s are no valid contents, which shows that an unknown version is stepped over by its
  // length (4 + 3 bytes) without its fields being read.
  std::vector<uint8_t> records = {0xfe, 0x0a, 0x00, 0x03, 9, 9, 9};
  const auto known = *MarshalECHConfig(Sample());
  records.insert(records.end(), known.begin(), known.end());
  auto parsed = ParseECHConfigList(List(records));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->front().raw, known);
  // A list holding only unknown versions is a success with no configs, not an error.
  EXPECT_TRUE(ParseECHConfigList(List({0xfe, 0x0a, 0x00, 0x00}))->empty());
}

TEST(ParseECHConfigList, NamesWhereAMalformedListStops) {
  const auto good = List(*MarshalECHConfig(Sample()));
  auto one_short = good;
  // The list length drops from 76 to 75 while 76 bytes still follow.
  one_short[1] -= 1;
  auto trailing = good;
  trailing.insert(trailing.end(), {0xfe, 0x0d, 0x00});
  // The length grows with the bytes, so the list check passes and the three leftover bytes fail as
  // a record without a full header. 76 + 3 stays below 256, so the high byte needs no change.
  trailing[1] += 3;
  // A cipher_suites block of 2 bytes: a kdf_id without its aead_id.
  const std::vector<uint8_t> half_pair = [] {
    auto r = *MarshalECHConfig(Sample());
    // Index 42 is the low byte of the suites length: header 4, config id 1, KEM id 2, key length
    // 2, key 32, then the high byte. It goes from 8 to 2.
    r[4 + 1 + 2 + 2 + 32 + 1] = 2;
    return List(r);
  }();
  const struct {
    std::vector<uint8_t> input;
    std::string error;
  } cases[] = {
      {{}, "tls: malformed ECHConfigList"},
      {{0x00}, "tls: malformed ECHConfigList"},
      {one_short, "tls: malformed ECHConfigList"},
      {trailing, "tls: malformed ECHConfig"},
      {List({0xfe, 0x0d, 0x00, 0x09}), "tls: malformed ECHConfig, invalid length field"},
      {List(CutRecord(0)), "tls: malformed ECHConfig, invalid config_id field"},
      {List(CutRecord(2)), "tls: malformed ECHConfig, invalid kem_id field"},
      {List(CutRecord(4)), "tls: malformed ECHConfig, invalid public_key field"},
      {List(CutRecord(3 + 2 + 32 + 1)), "tls: malformed ECHConfig, invalid cipher_suites field"},
      {half_pair, "tls: malformed ECHConfig, invalid cipher_suites aead_id field"},
      {List(CutRecord(3 + 34 + 10)), "tls: malformed ECHConfig, invalid maximum_name_length field"},
      {List(CutRecord(3 + 34 + 10 + 1 + 5)), "tls: malformed ECHConfig, invalid public_name field"},
      {List(CutRecord(3 + 34 + 10 + 1 + 15 + 1)), "tls: malformed ECHConfig, invalid extensions field"},
  };
  // Each cut size is the sum of the fields before the one named, plus any part of it that is
  // present. 3 + 34 + 10 + 1 + 5 leaves the name's length byte and 4 of its 14 bytes.
  for (const auto& c : cases) {
    auto r = ParseECHConfigList(c.input);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(ParseECHConfig, ReportsTheFieldsInsideBlocks) {
  // Extensions: one entry with a type but a data length beyond the block, then a lone byte.
  auto record = [](std::vector<uint8_t> extensions) {
    auto c = Sample();
    c.Extensions.clear();
    auto r = *MarshalECHConfig(c);
    // Without extensions the record ends in their 2-byte length of zero, which is dropped here and
    // replaced by the given block and its real length.
    r.resize(r.size() - 2);
    r.push_back(static_cast<uint8_t>(extensions.size() >> 8));
    r.push_back(static_cast<uint8_t>(extensions.size()));
    r.insert(r.end(), extensions.begin(), extensions.end());
    // Only the low byte is patched: the contents stay far below 256 bytes, so r[2] remains 0.
    r[3] = static_cast<uint8_t>(r.size() - 4);
    return r;
  };
  EXPECT_EQ(ParseECHConfig(record({0x00})).error().Message(),
            "tls: malformed ECHConfig, invalid extensions type field");
  EXPECT_EQ(ParseECHConfig(record({0x00, 0x01, 0x00, 0x05, 1})).error().Message(),
            "tls: malformed ECHConfig, invalid extensions data field");
  // A kdf_id cut in half inside the suites block.
  auto c = Sample();
  auto r = *MarshalECHConfig(c);
  const std::size_t at = 4 + 1 + 2 + 2 + 32;
  // The suites block now holds a single byte, while kdf_id needs two.
  r[at + 1] = 1;
  EXPECT_EQ(ParseECHConfig(r).error().Message(), "tls: malformed ECHConfig, invalid cipher_suites kdf_id field");
  // Headers this short go to ParseECHConfig directly, because the list parser rejects them first
  // without naming a field.
  EXPECT_EQ(ParseECHConfig(std::vector<uint8_t>{0xfe}).error().Message(),
            "tls: malformed ECHConfig, invalid version field");
  EXPECT_EQ(ParseECHConfig(std::vector<uint8_t>{0xfe, 0x0d, 0x00}).error().Message(),
            "tls: malformed ECHConfig, invalid length field");
}

TEST(MarshalECHConfig, RefusesFieldsThatDoNotFit) {
  auto c = Sample();
  // One byte more than the name's 1-byte length prefix can express.
  c.PublicName.assign(256, 'a');
  EXPECT_EQ(MarshalECHConfig(c).error().Message(), "tls: ECHConfig too large");
}

}  // namespace
}  // namespace zelk::ech::echparser
