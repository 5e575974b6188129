/*
 * Checks HPKE setup, sealing, opening and exporting against fixed vectors and against inputs that
 * must be refused. The vector tests derive both key pairs from given key material, which makes
 * every output reproducible, and then compare sender and recipient with the expected bytes. The
 * refusal tests use fresh keys and look at the error message or at the missing value. Contexts
 * carry a sequence number, so the order of Seal and Open calls within a test is part of what it
 * checks.
 */
#include "kernel/common/hpke/hpke.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/fixture_file.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::hpke {
namespace {

using testing::Hex;

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 9180 appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
TEST(HPKE, MatchesTheRfcBaseVector) {
  const Suite suite{kKemX25519HkdfSha256, kKdfHkdfSha256, kAeadAes128Gcm};
  const auto info = Hex("4fb3670c37c597c3231a5d687fbcc63ea3ae16d6");
  auto r = DeriveKeyPair(suite.Kem, Hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Private, Hex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8"));
  // Derived separately only to check the ephemeral private key, which SetupBaseS does not expose;
  // the same key material is passed to it below.
  auto e = DeriveKeyPair(suite.Kem, Hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Private, Hex("52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736"));

  auto s = SetupBaseS(suite, r->Public, info, Hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Enc, Hex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431"));
  const auto pt = Hex("4265617574792069732074727574682c20747275746820626561757479");
  auto ct = s->Ctx.Seal(Hex("436f756e742d30"), pt);
  ASSERT_TRUE(ct.has_value());
  // The expected value is 16 bytes longer than the plaintext, with the tag at the end.
  EXPECT_EQ(*ct, Hex("f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"));
  EXPECT_EQ(*s->Ctx.Export({}, 32), Hex("3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"));

  // The recipient gets only Enc and its own private key, and starts at sequence number 0 like the
  // sender.
  auto rc = SetupBaseR(suite, s->Enc, r->Private, info);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc->Open(Hex("436f756e742d30"), *ct), pt);
}

// Every KDF and AEAD pair against an independent implementation, both directions.
TEST(HPKE, MatchesIndependentVectors) {
  const auto cases = testing::ReadFixtureFile(::zelk::testing::SourcePath("kernel/common/hpke/testdata/hpke_base.txt"));
  // Two KDFs times three AEADs. Being fatal, the check also keeps an empty fixture from passing
  // with a loop that never runs.
  ASSERT_EQ(cases.size(), 6u);
  for (const auto& c : cases) {
    // The identifiers are decimal in the fixture, while the byte strings are hex.
    const Suite suite{kKemX25519HkdfSha256, static_cast<uint16_t>(std::stoi(c.at("kdf_id"))),
                      static_cast<uint16_t>(std::stoi(c.at("aead_id")))};
    // A failure inside the loop then shows the length of this case's info.
    SCOPED_TRACE(testing::Hex(c.at("info")).size());
    auto r = DeriveKeyPair(suite.Kem, Hex(c.at("ikmR")));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Private, Hex(c.at("skR")));
    EXPECT_EQ(r->Public, Hex(c.at("pkR")));
    const auto info = Hex(c.at("info"));
    auto s = SetupBaseS(suite, r->Public, info, Hex(c.at("ikmE")));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Enc, Hex(c.at("enc")));
    auto rc = SetupBaseR(suite, s->Enc, r->Private, info);
    ASSERT_TRUE(rc.has_value());
    // Three messages through the same pair of contexts, so that the nonces for sequence numbers 0,
    // 1 and 2 are covered. The recipient opens the fixture's ciphertext, not the sender's output,
    // so each side is checked on its own.
    for (int seq = 0; seq < 3; ++seq) {
      const auto n = std::to_string(seq);
      const auto aad = Hex(c.at("aad" + n)), pt = Hex(c.at("pt" + n)), want = Hex(c.at("ct" + n));
      EXPECT_EQ(*s->Ctx.Seal(aad, pt), want);
      EXPECT_EQ(*rc->Open(aad, want), pt);
    }
    const auto ctx = Hex(c.at("export_context"));
    // With SHA-256, 48 bytes take two HKDF blocks, the second cut to 16 bytes; with SHA-384 they
    // are exactly one block.
    EXPECT_EQ(*s->Ctx.Export(ctx, 48), Hex(c.at("exported")));
    EXPECT_EQ(*rc->Export(ctx, 48), Hex(c.at("exported")));
  }
}

TEST(HPKE, OpenRefusesTheWrongKeyAadOrCiphertext) {
  const Suite suite{kKemX25519HkdfSha256, kKdfHkdfSha384, kAeadChaCha20Poly1305};
  auto r = GenerateKeyPair(suite.Kem);
  auto other = GenerateKeyPair(suite.Kem);
  ASSERT_TRUE(r && other);
  const auto info = Text("info");
  auto s = SetupBaseS(suite, r->Public, info);
  ASSERT_TRUE(s.has_value());
  const auto ct = *s->Ctx.Seal(Text("aad"), Text("secret"));

  // Setup cannot notice a wrong but well-formed private key: the agreement succeeds with a
  // different secret, and the mismatch first shows when the tag is checked.
  auto wrong_key = SetupBaseR(suite, s->Enc, other->Private, info);
  ASSERT_TRUE(wrong_key.has_value());
  EXPECT_EQ(wrong_key->Open(Text("aad"), ct).error().Message(), "hpke: open failed");
  // The info is hashed into the key schedule, so a different one leads to a different key and
  // nonce.
  auto wrong_info = SetupBaseR(suite, s->Enc, r->Private, Text("other"));
  EXPECT_FALSE(wrong_info->Open(Text("aad"), ct).has_value());

  // One context serves all the remaining checks. The refused messages must come before the good
  // one, since a successful open moves the sequence number on.
  auto rc = SetupBaseR(suite, s->Enc, r->Private, info);
  ASSERT_TRUE(rc.has_value());
  EXPECT_FALSE(rc->Open(Text("aaD"), ct).has_value());
  auto flipped = ct;
  flipped[0] ^= 0x80;
  EXPECT_FALSE(rc->Open(Text("aad"), flipped).has_value());
  // 15 bytes cannot even hold the tag, so this is refused before any decryption.
  EXPECT_FALSE(rc->Open(Text("aad"), std::span(ct).first(15)).has_value());
  // Failed opens do not advance the sequence: the real message still opens.
  EXPECT_EQ(*rc->Open(Text("aad"), ct), Text("secret"));
  // ...and a replay of it does not (the sequence moved on).
  EXPECT_FALSE(rc->Open(Text("aad"), ct).has_value());
}

// The same vector from its KEM's shared secret, as for a KEM decapsulated elsewhere; only the
// KDF and AEAD must be known.
TEST(HPKE, KeyScheduleFromAGivenSecret) {
  const Suite suite{kKemX25519HkdfSha256, kKdfHkdfSha256, kAeadAes128Gcm};
  const auto secret = Hex("fe03340bc6000a724932d44832fc8a166231d80bebd7d1fd33b4ef0edd3985f2");
  auto rc = SetupBaseRFromSecret(suite, secret, Hex("4fb3670c37c597c3231a5d687fbcc63ea3ae16d6"));
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc->Open(Hex("436f756e742d30"), Hex("f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53"
                                                 "a52ae8218a355a96d8770ac83d07bea87e13c512a")),
            Hex("4265617574792069732074727574682c20747275746820626561757479"));
  // The X-Wing identifier is accepted here, although Supported refuses it for the other setups.
  EXPECT_TRUE(SetupBaseRFromSecret(Suite{kKemXWing, kKdfHkdfSha256, kAeadChaCha20Poly1305}, secret, {}).has_value());
  // KDF 3 is not among the known ones.
  EXPECT_EQ(SetupBaseRFromSecret(Suite{kKemXWing, 3, kAeadChaCha20Poly1305}, secret, {}).error().Message(),
            "hpke: unsupported suite");
}

TEST(HPKE, RefusesBadSetups) {
  auto r = GenerateKeyPair(kKemX25519HkdfSha256);
  ASSERT_TRUE(r.has_value());
  const Suite good{};
  // Each of the three suites has one bad identifier, in turn KEM, KDF and AEAD. The suite is
  // checked before the keys are used.
  EXPECT_EQ(SetupBaseS(Suite{0x0010, 1, 1}, r->Public, {}).error().Message(), "hpke: unsupported suite");
  EXPECT_EQ(SetupBaseS(Suite{0x0020, 3, 1}, r->Public, {}).error().Message(), "hpke: unsupported suite");
  EXPECT_EQ(SetupBaseR(Suite{0x0020, 1, 0xffff}, r->Public, r->Private, {}).error().Message(),
            "hpke: unsupported suite");
  const std::vector<uint8_t> zero(32, 0);
  EXPECT_EQ(SetupBaseS(good, zero, {}).error().Message(), "hpke: invalid public key");
  EXPECT_EQ(SetupBaseR(good, zero, r->Private, {}).error().Message(), "hpke: invalid encapsulated key");
  EXPECT_EQ(SetupBaseR(good, std::span(r->Public).first(31), r->Private, {}).error().Message(),
            "hpke: invalid encapsulated key");
  // The public key passed as enc is well-formed, so the error can only come from the private key,
  // which is one byte short.
  EXPECT_EQ(SetupBaseR(good, r->Public, std::span(r->Private).first(31), {}).error().Message(),
            "hpke: invalid private key");
  auto s = SetupBaseS(good, r->Public, {});
  // The default suite uses SHA-256, so 8160 bytes is the last length allowed and 8161 the first
  // refused.
  EXPECT_EQ(s->Ctx.Export({}, 255 * 32 + 1).error().Message(), "hpke: export length too large");
  EXPECT_EQ(s->Ctx.Export({}, 255 * 32)->size(), 255u * 32);
}

}  // namespace
}  // namespace zelk::hpke
