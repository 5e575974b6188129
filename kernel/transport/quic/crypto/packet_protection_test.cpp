// Packet protection against the sample packets of RFC 9001 appendix A and RFC 9369 appendix A.
#include "kernel/transport/quic/crypto/packet_protection.h"

#include <gtest/gtest.h>

#include "kernel/common/utils/hex.h"
#include "kernel/component/tls/engine/constants.h"
#include "kernel/transport/quic/wire/frame.h"
#include "kernel/transport/quic/wire/test_hex.h"

namespace zelk::quic::crypto {
namespace {

using wire::Hex;

std::string ToHex(ByteView b) { return utils::EncodeHex(b); }

// The Initial keys and the expected Retry tags below depend on this ID, so the sample bytes match
// for this value only.
const Bytes kClientDcid = Hex("8394c8f03e515708");

// The Initial keys are checked through the server Initial of each appendix: sealing the
// unprotected packet must give the protected bytes exactly.
TEST(InitialKeys, ServerInitialOfBothVersions) {
  struct Case {
    uint32_t version;
    // Unprotected, 20 bytes long, ending in the two-byte packet number 0001. The length field 4075
    // is a two-byte varint for 117: 2 bytes of packet number, 99 of payload and 16 of tag.
    std::string header;
    std::string protected_packet;
  } cases[] = {
      {wire::kVersion1, "c1000000010008f067a5502a4262b50040750001",
       "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a9"
       "9f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd9"
       "3795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee"},
      {wire::kVersion2, "d16b3343cf0008f067a5502a4262b50040750001",
       "dc6b3343cf0008f067a5502a4262b5004075d92faaf16f05d8a4398c47089698baeea26b91eb761d9b89237bbf8726301791"
       "5358230035f7fd3945d88965cf17f9af6e16886c61bfc703106fbaf3cb4cfa52382dd16a393e42757507698075b2c984c707f"
       "0a0812d8cd5a6881eaf21ceda98f4bd23f6fe1a3e2c43edd9ce7ca84bed8521e2e140"},
  };
  // An ACK frame of 5 bytes, then a CRYPTO frame with 4 bytes of type, offset and length; its
  // length 405a is a varint for 90, so the payload has 5 + 4 + 90 = 99 bytes.
  const std::string payload =
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100"
      "002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto keys = DeriveInitialKeys(c.version, kClientDcid);
    ASSERT_TRUE(keys) << keys.error().Message();

    Bytes packet = Hex(c.header);
    // The 32 zero digits fill the place of the 16-byte tag, so that the input is as long as the
    // header's length field announces. Only the offsets and IDs are used from this parse.
    auto header = wire::ParseHeader(Hex(c.header + payload + std::string(32, '0')), 0);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, wire::PacketType::kInitial);
    EXPECT_EQ(header->scid.Hex(), "f067a5502a4262b5");
    const Bytes body = Hex(payload);
    packet.insert(packet.end(), body.begin(), body.end());
    // The packet goes in without a tag, since sealing appends it: 20 + 99 bytes become 135. The
    // packet number starts at offset 18, right after the length field.
    ASSERT_TRUE(SealPacket(packet, 0, header->pn_offset, 2, 1, keys->server));
    EXPECT_EQ(ToHex(packet), c.protected_packet);

    // And back: the receiver removes header protection, opens the payload and finds the
    // ACK and the CRYPTO frame with the ServerHello.
    Bytes wirebytes = Hex(c.protected_packet);
    auto parsed = wire::ParseHeader(wirebytes, 0);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->packet_len, wirebytes.size());
    // A largest packet number of -1 means that none has been received yet, so the two bytes 0001
    // decode to 1. This call must come before OpenPayload: it restores the header bytes in place,
    // and the AEAD authenticates the header as it was before masking.
    auto fields = RemoveHeaderProtection(wirebytes, parsed->pn_offset, -1, *keys->server.hp);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->pn, 1u);
    EXPECT_EQ(fields->pn_len, 2u);
    auto plain = OpenPayload(wirebytes, *fields, *keys->server.aead);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(ToHex(*plain), payload);
    auto frames = wire::ParseFrames(*plain);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ(std::get<wire::CryptoFrame>((*frames)[1]).data.size(), 90u);

    // A flipped bit anywhere fails authentication rather than yielding altered data.
    Bytes tampered = Hex(c.protected_packet);
    // Byte 67 of 135 is ciphertext beyond the header protection sample, which covers bytes 22 to
    // 37. The mask therefore still comes out right and removing it succeeds, leaving the AEAD tag
    // to catch the change.
    tampered[tampered.size() / 2] ^= 0x10;
    auto f2 = RemoveHeaderProtection(tampered, parsed->pn_offset, -1, *keys->server.hp);
    ASSERT_TRUE(f2);
    EXPECT_FALSE(OpenPayload(tampered, *f2, *keys->server.aead));
  }
}

TEST(InitialKeys, ClientHeaderProtectionSample) {
  // RFC 9001 appendix A.2: the sample of the client's Initial and its mask.
  auto keys = DeriveInitialKeys(wire::kVersion1, kClientDcid);
  ASSERT_TRUE(keys);
  const Bytes sample = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  uint8_t mask[5];
  ASSERT_TRUE(keys->client.hp->Mask(sample.data(), mask));
  EXPECT_EQ(ToHex(ByteView(mask, 5)), "437b9aec36");
  // A version other than the two with known labels and salts must give an error, not keys of some
  // default version.
  EXPECT_FALSE(DeriveInitialKeys(0xff00001d, kClientDcid));
}

TEST(PacketProtection, ChaChaShortHeaderAndKeyUpdate) {
  // RFC 9001 appendix A.5 and RFC 9369 appendix A.5: one PING in a short header packet.
  const Bytes secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  const tls::SuiteInfo* suite = tls::LookupSuite(tls::kChaCha20Poly1305Sha256);
  ASSERT_NE(suite, nullptr);
  struct Case {
    uint32_t version;
    std::string packet;
  } cases[] = {{wire::kVersion1, "4cfe4189655e5cd55c41f69080575d7999c25a5bfb"},
               {wire::kVersion2, "5558b1c60ae7b6b932bc27d786f4bc2bb20f2162ba"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto keys = KeysFromSecret(*suite, c.version, secret);
    ASSERT_TRUE(keys);
    // First byte 42, packet number 00bff4, then one PING byte 01. The connection ID is empty, so
    // the packet number starts at offset 1. Its 3 bytes and the 1 byte of payload just make up the
    // 4 bytes needed before the sample, which is then exactly the 16-byte tag.
    Bytes out = Hex("4200bff401");
    ASSERT_TRUE(SealPacket(out, 0, 1, 3, 654360564, *keys));
    EXPECT_EQ(ToHex(out), c.packet);

    Bytes in = Hex(c.packet);
    // The wire carries only the low 24 bits: 654360564 is 0x2700bff4, sent as 00bff4. The largest
    // number received supplies the upper bits; with -1 here the result would be 0xbff4, a wrong
    // nonce, and opening would fail.
    auto h = RemoveHeaderProtection(in, 1, 654360563, *keys->hp);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->pn, 654360564u);
    auto plain = OpenPayload(in, *h, *keys->aead);
    ASSERT_TRUE(plain);
    EXPECT_EQ(ToHex(*plain), "01");
  }
  auto v1 = KeysFromSecret(*suite, wire::kVersion1, secret);
  auto next = NextGeneration(*v1);
  ASSERT_TRUE(next);
  EXPECT_EQ(ToHex(next->secret.View()), "122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");
  // Compares the pointers: both generations must share one HeaderProtection object, not hold equal
  // copies.
  EXPECT_EQ(next->hp, v1->hp);
}

TEST(PacketProtection, EverySuiteSealsAndOpensAcrossGenerations) {
  for (uint16_t id : {tls::kAes128GcmSha256, tls::kAes256GcmSha384, tls::kChaCha20Poly1305Sha256}) {
    SCOPED_TRACE(id);
    const tls::SuiteInfo* suite = tls::LookupSuite(id);
    // The traffic secret is as long as the suite's hash output, 48 bytes for SHA-384 and 32 for
    // SHA-256.
    const Bytes secret(suite->md() == EVP_sha384() ? 48 : 32, 0x5a);
    auto sender = KeysFromSecret(*suite, wire::kVersion1, secret);
    auto receiver = KeysFromSecret(*suite, wire::kVersion1, secret);
    ASSERT_TRUE(sender && receiver);
    for (int generation = 0; generation < 3; ++generation) {
      wire::ConnectionId dcid(Hex("0102030405060708"));
      Bytes packet;
      // Packet numbers run on through key updates instead of restarting: 1000, 1001, 1002.
      const uint64_t pn = 1000 + generation;
      const size_t pn_offset = wire::WriteShortHeader(packet, dcid, generation & 1, false, pn & 0xffff, 2);
      const Bytes body(40, static_cast<uint8_t>(generation));
      packet.insert(packet.end(), body.begin(), body.end());
      ASSERT_TRUE(SealPacket(packet, 0, pn_offset, 2, pn, *sender));
      // A short header doesn't carry the length of its connection ID, so the parser has to be told
      // it: 8 bytes here, which puts the packet number at offset 9.
      auto header = wire::ParseHeader(packet, dcid.Size());
      ASSERT_TRUE(header);
      // The key phase bit is itself masked, so a receiver can read it only after this step. That
      // works because header protection doesn't change with the generation.
      auto h = RemoveHeaderProtection(packet, header->pn_offset, static_cast<int64_t>(pn) - 1, *receiver->hp);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->KeyPhase(), (generation & 1) != 0);
      auto plain = OpenPayload(packet, *h, *receiver->aead);
      ASSERT_TRUE(plain);
      EXPECT_EQ(Bytes(plain->begin(), plain->end()), body);
      // Both sides must step together. If only one moved on, the next round's packet would be
      // opened with another generation's key and fail.
      auto s2 = NextGeneration(*sender);
      auto r2 = NextGeneration(*receiver);
      ASSERT_TRUE(s2 && r2);
      sender = std::move(s2);
      receiver = std::move(r2);
    }
  }
}

TEST(RetryIntegrity, TagOfRfc9001AppendixA4) {
  // The last 16 bytes are the tag, and the token is whatever lies between the source connection ID
  // and the tag, as a Retry has no token length field.
  const Bytes packet = Hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  EXPECT_TRUE(RetryTagValid(wire::kVersion1, kClientDcid, packet));
  // The tag covers the client's original destination connection ID, which the packet lacks.
  EXPECT_FALSE(RetryTagValid(wire::kVersion1, Hex("8394c8f03e515709"), packet));
  auto header = wire::ParseHeader(packet, 0);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type, wire::PacketType::kRetry);
  EXPECT_EQ(std::string(header->token.begin(), header->token.end()), "token");
  // The low four bits of the first byte carry no meaning in a Retry but are covered by the tag, so
  // they are taken from the received packet; other bits would give another tag.
  const Bytes rebuilt =
      wire::RetryPacketWithoutTag(wire::kVersion1, header->dcid, header->scid, header->token, packet[0] & 0x0f);
  auto tag = RetryIntegrityTag(wire::kVersion1, kClientDcid, rebuilt);
  ASSERT_TRUE(tag);
  EXPECT_EQ(ToHex(*tag), "04a265ba2eff4d829058fb3f0f2496ba");
}

// The same Retry in version 2 (RFC 9369 appendix A.4): its own packet type bits and key.
TEST(RetryIntegrity, TagOfRfc9369AppendixA4) {
  const Bytes packet = Hex("cf6b3343cf0008f067a5502a4262b5746f6b656ec8646ce8bfe33952d955543665dcc7b6");
  EXPECT_TRUE(RetryTagValid(wire::kVersion2, kClientDcid, packet));
  // The version argument selects the key, so a genuine version 2 tag must not pass as version 1.
  EXPECT_FALSE(RetryTagValid(wire::kVersion1, kClientDcid, packet));
  auto header = wire::ParseHeader(packet, 0);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type, wire::PacketType::kRetry);
  const Bytes rebuilt =
      wire::RetryPacketWithoutTag(wire::kVersion2, header->dcid, header->scid, header->token, packet[0] & 0x0f);
  auto tag = RetryIntegrityTag(wire::kVersion2, kClientDcid, rebuilt);
  ASSERT_TRUE(tag);
  EXPECT_EQ(ToHex(*tag), "c8646ce8bfe33952d955543665dcc7b6");
}

TEST(RetryIntegrity, VersionTwoHasItsOwnKey) {
  const wire::ConnectionId dcid(Hex("0011")), scid(Hex("f067a5502a4262b5"));
  const Bytes token = {'t', 'o', 'k', 'e', 'n'};
  Bytes v2 = wire::RetryPacketWithoutTag(wire::kVersion2, dcid, scid, token, 0x0f);
  auto tag2 = RetryIntegrityTag(wire::kVersion2, kClientDcid, v2);
  // Tags the same version 2 bytes under the version 1 key, so the difference comes from the key
  // and nonce alone.
  auto tag1 = RetryIntegrityTag(wire::kVersion1, kClientDcid, v2);
  ASSERT_TRUE(tag2 && tag1);
  EXPECT_NE(*tag1, *tag2);
  v2.insert(v2.end(), tag2->begin(), tag2->end());
  EXPECT_TRUE(RetryTagValid(wire::kVersion2, kClientDcid, v2));
  EXPECT_FALSE(RetryTagValid(wire::kVersion1, kClientDcid, v2));
  // Ten bytes are fewer than the tag itself, which must be reported as invalid before any length
  // is subtracted.
  EXPECT_FALSE(RetryTagValid(wire::kVersion2, kClientDcid, ByteView(v2).first(10)));
}

}  // namespace
}  // namespace zelk::quic::crypto
