/*
 * Tests the header writers against ParseHeader, so each side checks the other. Long headers are
 * tried for both versions and three types, followed by a short header, Version Negotiation and a
 * version the parser does not know. A table of cut or inconsistent packets must then be refused.
 */
#include "kernel/transport/quic/wire/header.h"

#include <gtest/gtest.h>

#include "kernel/transport/quic/wire/test_hex.h"

namespace zelk::quic::wire {
namespace {

TEST(Header, LongHeadersOfBothVersionsRoundTrip) {
  const ConnectionId dcid(Hex("0011223344556677")), scid(Hex("aabbcc"));
  const Bytes token = {1, 2, 3};
  for (uint32_t version : {kVersion1, kVersion2}) {
    for (PacketType type : {PacketType::kInitial, PacketType::kZeroRtt, PacketType::kHandshake}) {
      SCOPED_TRACE(fmt::format("{:#x} {}", version, PacketTypeName(type)));
      Bytes packet;
      // Only the header and packet number are written; 30 and 16 announce the payload and tag that
      // the resize below adds.
      const size_t pn_offset = WriteLongHeader(packet, type, version, dcid, scid, token, 0x1234, 2, 30, 16);
      packet.resize(packet.size() + 30 + 16, 0xee);
      packet.push_back(0x40);  // a coalesced packet follows
      auto h = ParseHeader(packet, 0);
      ASSERT_TRUE(h) << h.error().reason;
      EXPECT_EQ(h->type, type);
      EXPECT_EQ(h->version, version);
      EXPECT_EQ(h->dcid, dcid);
      EXPECT_EQ(h->scid, scid);
      EXPECT_EQ(h->pn_offset, pn_offset);
      // The parser must stop at the Length field and not take the extra byte. For an Initial the
      // packet number starts at 24, so the packet is 24 + 48 = 72 bytes of a 73-byte datagram.
      EXPECT_EQ(h->packet_len, packet.size() - 1);
      EXPECT_EQ(h->token.size(), type == PacketType::kInitial ? 3u : 0u);
    }
  }
  // Version 2 moves the type bits: its Initial has the bits of a version 1 0-RTT packet.
  EXPECT_EQ(LongTypeBits(kVersion2, PacketType::kInitial), LongTypeBits(kVersion1, PacketType::kZeroRtt));
  // The wrap-around case: Retry moves from 3 to 0.
  EXPECT_EQ(LongTypeBits(kVersion2, PacketType::kRetry), LongTypeBits(kVersion1, PacketType::kInitial));
}

TEST(Header, ShortHeaderVersionNegotiationAndUnknownVersions) {
  const ConnectionId dcid(Hex("0102030405060708"));
  Bytes short_packet;
  const size_t pn_offset = WriteShortHeader(short_packet, dcid, true, false, 7, 1);
  // Leaves more than the 20 bytes the parser wants after pn_offset; the contents do not matter,
  // since nothing is decrypted.
  short_packet.resize(short_packet.size() + 24);
  // The ID length comes from the caller, as a short header does not carry it.
  auto s = ParseHeader(short_packet, dcid.Size());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, PacketType::kOneRtt);
  EXPECT_EQ(s->dcid, dcid);
  EXPECT_EQ(s->pn_offset, pn_offset);

  const uint32_t offered[] = {kVersion2, kVersion1};
  const Bytes vn = VersionNegotiationPacket(dcid, ConnectionId(Hex("aa")), offered, 0x35);
  auto v = ParseHeader(vn, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, PacketType::kVersionNegotiation);
  EXPECT_EQ(v->dcid.Hex(), "aa");  // the client's own source connection ID comes back
  EXPECT_EQ(v->scid, dcid);
  // The offered order must survive the round trip.
  EXPECT_EQ(v->versions, (std::vector<uint32_t>{kVersion2, kVersion1}));

  // A version we do not speak may carry connection IDs longer than 20 bytes (RFC 8999).
  Bytes unknown = Hex("c01a2a3a4a19");
  unknown.resize(unknown.size() + 25, 0x77);
  unknown.push_back(0);
  // The parser does not interpret what follows the IDs of an unknown version, so the zero filling
  // must not cause an error.
  unknown.resize(1200, 0);
  auto u = ParseHeader(unknown, 0);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->type, PacketType::kUnsupportedVersion);
  EXPECT_EQ(u->version, 0x1a2a3a4au);
}

// Most rows get one step further through ParseHeader than the row before. In c00000000100000044ff
// both IDs and the token are empty, and 44ff is a two-byte varint of 1279 with no bytes left to
// cover it. The short_len column matters only to rows whose first byte has its top bit clear.
TEST(Header, MalformedHeadersAreRefused) {
  struct Case {
    std::string hex;
    size_t short_len;
    const char* why;
  } cases[] = {
      {"", 0, "empty"},
      {"00", 0, "fixed bit clear in a short header"},
      {"4001", 8, "short header shorter than its connection id"},
      {"40010203040506070809", 8, "short header without room for the sample"},
      {"8000000001", 0, "fixed bit clear in a long header"},
      {"c000000001", 0, "long header cut before the connection ids"},
      {"c00000000115", 0, "destination connection id of 21 bytes"},
      {"c0000000010000", 0, "initial without a token length"},
      {"c000000001000005", 0, "token longer than the packet"},
      {"c00000000100000044ff", 0, "length beyond the datagram"},
      {"c000000001000000050102030405", 0, "length too short for a sample"},
      {"f0000000010000112233", 0, "retry shorter than its tag"},
      {"80000000000000", 0, "version negotiation without versions"},
      {"8000000000000001", 0, "version negotiation with a partial version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(ParseHeader(Hex(c.hex), c.short_len));
  }
}

}  // namespace
}  // namespace zelk::quic::wire
