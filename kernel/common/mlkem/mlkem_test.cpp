/*
 * Checks ML-KEM-768 and the hybrid exchange built on it. Fixture cases pin exact bytes through the
 * deterministic overloads, while round trips with fresh randomness check that both sides agree on
 * keys no fixture covers. The remaining tests feed in damaged keys, ciphertexts and shares and
 * compare the error messages, so a change of wording in the implementation fails here too.
 */
#include "kernel/common/mlkem/mlkem.h"

#include <gtest/gtest.h>

#include "kernel/common/mlkem/hybrid.h"
#include "kernel/common/testing/fixture_file.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::mlkem {
namespace {

using testing::Hex;

std::vector<testing::FixtureCase> Cases() {
  return testing::ReadFixtureFile(::zelk::testing::SourcePath("kernel/common/mlkem/testdata/mlkem768.txt"));
}

template <std::size_t N>
std::array<uint8_t, N> Fixed(const std::string& hex) {
  auto b = Hex(hex);
  // A fixture field of the wrong length throws, so a test never runs on a cut or partly filled
  // array.
  if (b.size() != N) throw std::runtime_error("fixture size");
  std::array<uint8_t, N> out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Turns arrays and spans into vectors, so that they can be compared with what Hex returns.
std::vector<uint8_t> Vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// Keys, ciphertexts and secrets agree byte for byte with an independent implementation,
// and so does the implicit-rejection secret of a changed ciphertext.
TEST(MLKEM768, MatchesIndependentVectors) {
  const auto cases = Cases();
  // Without the count, a fixture file with no cases would pass with nothing checked.
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("d"));
    const KeyPair kp = GenerateKey(Fixed<32>(c.at("d")), Fixed<32>(c.at("z")));
    EXPECT_EQ(kp.EncapsulationKey, Hex(c.at("ek")));
    EXPECT_EQ(kp.DecapsulationKey, Hex(c.at("dk")));

    auto enc = Encapsulate(kp.EncapsulationKey, Fixed<32>(c.at("m")));
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->Ciphertext, Hex(c.at("ct")));
    EXPECT_EQ(Vec(enc->Secret), Hex(c.at("ss")));

    auto ss = Decapsulate(kp.DecapsulationKey, enc->Ciphertext);
    ASSERT_TRUE(ss.has_value());
    EXPECT_EQ(Vec(*ss), Hex(c.at("ss")));

    std::vector<uint8_t> tampered = enc->Ciphertext;
    // The fixture names the byte to change and the mask to apply, because the expected rejection
    // secret depends on the exact altered ciphertext.
    tampered[std::stoul(c.at("tampered_at"))] ^= static_cast<uint8_t>(std::stoi(c.at("tampered_xor")));
    auto rejected = Decapsulate(kp.DecapsulationKey, tampered);
    // Rejection is implicit: an altered ciphertext of the right size still yields a value, only a
    // different one.
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(Vec(*rejected), Hex(c.at("rejected_ss")));
    EXPECT_NE(Vec(*rejected), Hex(c.at("ss")));
  }
}

TEST(MLKEM768, RandomKeysRoundTrip) {
  for (int i = 0; i < 4; ++i) {
    const KeyPair kp = GenerateKey();
    auto enc = Encapsulate(kp.EncapsulationKey);
    ASSERT_TRUE(enc.has_value());
    auto ss = Decapsulate(kp.DecapsulationKey, enc->Ciphertext);
    ASSERT_TRUE(ss.has_value());
    EXPECT_EQ(*ss, enc->Secret);
    // EncapsulationKeyOf takes a span of fixed size, which a vector does not convert to
    // implicitly, so the span is built from pointer and length.
    EXPECT_EQ(Vec(EncapsulationKeyOf(
                  std::span<const uint8_t, kDecapsulationKeySize>(kp.DecapsulationKey.data(), kDecapsulationKeySize))),
              kp.EncapsulationKey);
  }
}

TEST(MLKEM768, ChecksItsInputs) {
  const KeyPair kp = GenerateKey();
  const std::array<uint8_t, 32> m{};
  // The first coefficient set to 4095, which is not below q.
  std::vector<uint8_t> over = kp.EncapsulationKey;
  // Coefficients are packed as 12 bits, low byte first: 0xff from the first byte plus 0xf00 from
  // the low half of the second is 4095. The |= leaves the high half alone, which belongs to the
  // next coefficient.
  over[0] = 0xff;
  over[1] |= 0x0f;
  std::vector<uint8_t> short_key(kp.EncapsulationKey.begin(), kp.EncapsulationKey.end() - 1);
  // Both the key with the oversized coefficient and the one of 1183 bytes must give the same
  // message.
  for (const auto& ek : {over, short_key}) {
    auto r = Encapsulate(ek, m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "mlkem: invalid encapsulation key");
  }

  auto enc = Encapsulate(kp.EncapsulationKey, m);
  ASSERT_TRUE(enc.has_value());
  std::vector<uint8_t> bad_hash = kp.DecapsulationKey;
  // Offset 2336 is the first hash byte, after 1152 bytes of dk_PKE and 1184 of the encapsulation
  // key. Flipping one bit there leaves the keys themselves intact, so only the hash comparison can
  // refuse it.
  bad_hash[2 * 1152 + 32] ^= 1;  // inside the stored hash of the encapsulation key
  EXPECT_EQ(Decapsulate(bad_hash, enc->Ciphertext).error().Message(), "mlkem: invalid decapsulation key");
  // At 1087 bytes the ciphertext is refused with an error, unlike one of the right size with
  // altered contents.
  std::vector<uint8_t> short_ct(enc->Ciphertext.begin(), enc->Ciphertext.end() - 1);
  EXPECT_EQ(Decapsulate(kp.DecapsulationKey, short_ct).error().Message(), "mlkem: invalid ciphertext");
}

// The hybrid share lays out ML-KEM's part first and X25519's second, on both sides.
TEST(X25519MLKEM768, SharesAndSecretAgreeAndKeepTheirLayout) {
  const auto c = Cases().front();
  std::array<uint8_t, kSeedSize> seed;
  auto d = Hex(c.at("d")), z = Hex(c.at("z"));
  // The seed is d followed by z, so the ML-KEM half of the client's share must equal the fixture's
  // ek.
  std::copy(d.begin(), d.end(), seed.begin());
  std::copy(z.begin(), z.end(), seed.begin() + 32);
  x25519::Key client_x{}, server_x{};
  // Fixed private keys make the X25519 half repeatable, so the expected secret can be worked out
  // separately below.
  client_x.fill(0x11);
  server_x.fill(0x22);
  const auto client = HybridClientKey::FromKeys(seed, client_x);
  ASSERT_EQ(client.KeyShare().size(), kHybridClientShareSize);
  EXPECT_EQ(Vec(std::span(client.KeyShare()).first(kEncapsulationKeySize)), Hex(c.at("ek")));
  const auto client_pub = x25519::PublicKey(client_x);
  EXPECT_EQ(Vec(std::span(client.KeyShare()).subspan(kEncapsulationKeySize)), Vec(client_pub));

  auto server = HybridRespond(client.KeyShare(), Fixed<32>(c.at("m")), server_x);
  ASSERT_TRUE(server.has_value());
  ASSERT_EQ(server->KeyShare.size(), kHybridServerShareSize);
  EXPECT_EQ(Vec(std::span(server->KeyShare).first(kCiphertextSize)), Hex(c.at("ct")));
  // The expected value is built from the server's private key and the client's public key. The
  // client later reaches the same bytes from the opposite pair.
  const auto dh = x25519::Shared(server_x, client_pub);
  ASSERT_TRUE(dh.has_value());
  std::vector<uint8_t> expected = Hex(c.at("ss"));
  expected.insert(expected.end(), dh->begin(), dh->end());
  EXPECT_EQ(server->Secret, expected);

  auto secret = client.SharedSecret(server->KeyShare);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*secret, expected);
}

TEST(X25519MLKEM768, RefusesMalformedShares) {
  const auto client = HybridClientKey::Generate();
  auto server = HybridRespond(client.KeyShare());
  ASSERT_TRUE(server.has_value());
  std::vector<uint8_t> short_share(server->KeyShare.begin(), server->KeyShare.end() - 1);
  std::vector<uint8_t> low_order = server->KeyShare;
  // The all-zero public key is a point of low order: it gives an all-zero shared secret whatever
  // the private key, so it must be refused. The ML-KEM part is left intact, so the X25519 check
  // alone decides.
  std::fill(low_order.end() - 32, low_order.end(), 0);
  for (const auto& share : {short_share, low_order}) {
    EXPECT_EQ(client.SharedSecret(share).error().Message(), "mlkem: invalid X25519MLKEM768 key share");
  }
  // The server side has its own size check, exercised here with 1215 bytes instead of 1216.
  std::vector<uint8_t> short_client(client.KeyShare().begin(), client.KeyShare().end() - 1);
  EXPECT_EQ(HybridRespond(short_client).error().Message(), "mlkem: invalid X25519MLKEM768 key share");
}

}  // namespace
}  // namespace zelk::mlkem
