/*
 * Checks the key schedule, record cipher, counters, watermark stream and delays against references
 * made independently of the code under test. Derived keys are compared with OpenSSL's HKDF,
 * sealing with published GCM vectors, and the key stream with OpenSSL's ChaCha20 under a subkey
 * from the HChaCha20 written out here. The remaining cases pin down behaviour that both ends rely
 * on: where the nonce enters the mask, how the counters carry, and that a record which does not
 * open leaves the decryptor's counter unchanged.
 */
#include "kernel/transport/tlsmirror/crypto.h"

#include <gtest/gtest.h>
#include <openssl/kdf.h>

#include <cstring>

#include "kernel/common/utils/hex.h"
#include "kernel/transport/tlsmirror/config.h"
#include "kernel/transport/tlsmirror/labels.h"
#include "kernel/transport/tlsmirror/test_support.h"

namespace zelk::tlsmirror {
namespace {

Bytes Hex(std::string_view h) { return utils::DecodeHex(h).value(); }

// A key that fails to decode comes back empty, so the derivations that use it report a size error
// instead of dereferencing a failed result.
Bytes Key32() {
  auto k = DecodePrimaryKey(testing::kKey);
  return k ? *k : Bytes{};
}

// OpenSSL's own HKDF in expand-only mode, as the independent reference.
Bytes OpensslExpand(ByteView prk, std::string_view info, size_t n) {
  Bytes out(n);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // These are EXPECT checks because GoogleTest's fatal ASSERT macros need a function that returns
  // void.
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  // Expand-only mode takes the key as the pseudorandom key. The default mode would run the extract
  // step first and give other bytes.
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, prk.data(), int(prk.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()), int(info.size())), 1);
  // In and out value: the call takes the room available and replaces it with the number of bytes
  // written.
  size_t len = n;
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Turns the fixed-size arrays into Bytes, so that keys of 12, 16, 24 and 32 bytes can be compared
// with the reference output.
template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

TEST(TlsMirrorCryptoTest, PrimaryKeyMustBePaddedStandardBase64Of32Bytes) {
  auto ok = DecodePrimaryKey(testing::kKey);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 32u);
  // The test key decodes to the bytes 0 to 31 in order, so a swapped or lost byte would show up at
  // its own index.
  for (uint8_t i = 0; i < 32; ++i) EXPECT_EQ((*ok)[i], i);

  EXPECT_EQ(DecodePrimaryKey("").error().Message(), "missing tlsmirror primary key");
  // All decoding failures share this one message; only empty text has its own.
  const std::string bad = "tlsmirror primary key must be standard base64 and decode to 32 bytes";
  // 31 bytes, 33 bytes, URL-safe alphabet, missing padding.
  EXPECT_EQ(DecodePrimaryKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==").error().Message(), bad);
  EXPECT_EQ(DecodePrimaryKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g").error().Message(), bad);
  EXPECT_EQ(DecodePrimaryKey("__________________________________________8=").error().Message(), bad);
  EXPECT_EQ(DecodePrimaryKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8").error().Message(), bad);
  // The standard alphabet's '+' and '/' are fine.
  EXPECT_TRUE(DecodePrimaryKey("++++++++++++++++++++++++++++++++++++++++//8="));
}

TEST(TlsMirrorCryptoTest, KeysAreHkdfExpandOfKeyAndRandomsUnderFixedLabels) {
  const Bytes key = Key32();
  const Random cr = testing::RandomOf(1), sr = testing::RandomOf(101);
  // The input is put together by hand as key, client random, server random, 96 bytes in all. This
  // fixes the order that both ends have to use.
  Bytes ikm = key;
  ikm.insert(ikm.end(), cr.begin(), cr.end());
  ikm.insert(ikm.end(), sr.begin(), sr.end());

  auto c2s = deriveEncryptionKey(key, kClientToServer, cr, sr);
  ASSERT_TRUE(c2s);
  // The direction is spelled out as "c->s" instead of using the constant, so a change to the
  // label's text would fail here. Such a change would give the two ends different keys.
  EXPECT_EQ(B(c2s->key), OpensslExpand(ikm, std::string(kRecordKeyLabel) + "c->s", 16));
  EXPECT_EQ(B(c2s->mask), OpensslExpand(ikm, std::string(kNonceMaskLabel) + "c->s", 12));
  auto s2c = deriveEncryptionKey(key, kServerToClient, cr, sr);
  ASSERT_TRUE(s2c);
  // Without separate keys per direction, both sides would seal their first records under the same
  // key and nonce.
  EXPECT_NE(B(s2c->key), B(c2s->key));
  EXPECT_EQ(B(s2c->key), OpensslExpand(ikm, std::string(kRecordKeyLabel) + "s->c", 16));

  auto wm = deriveSequenceWatermarkingKey(key, kServerToClient, cr, sr);
  ASSERT_TRUE(wm);
  EXPECT_EQ(B(wm->key), OpensslExpand(ikm, std::string(kWatermarkKeyLabel) + "s->c", 32));
  EXPECT_EQ(B(wm->nonce), OpensslExpand(ikm, std::string(kWatermarkNonceLabel) + "s->c", 24));

  // The secondary key depends on the primary key alone.
  auto id = deriveSecondaryKey(key, kServerIdentifierInfo);
  ASSERT_TRUE(id);
  EXPECT_EQ(B(*id), OpensslExpand(key, std::string(kSecondaryKeyLabel) + std::string(kServerIdentifierInfo), 16));

  // Swapping the randoms gives other keys: each carrier has its own.
  auto swapped = deriveEncryptionKey(key, kClientToServer, sr, cr);
  ASSERT_TRUE(swapped);
  EXPECT_NE(B(swapped->key), B(c2s->key));

  // 31 bytes here and 33 below: the size must be exact, so a longer key is refused rather than
  // cut.
  const Bytes shortKey(31, 1);
  EXPECT_EQ(deriveEncryptionKey(shortKey, kClientToServer, cr, sr).error().Message(),
            "tlsmirror: invalid primary key size");
  EXPECT_EQ(deriveSequenceWatermarkingKey(Bytes(33, 1), kClientToServer, cr, sr).error().Message(),
            "tlsmirror: invalid primary key size");
  EXPECT_EQ(deriveSecondaryKey(shortKey, "x").error().Message(), "tlsmirror: invalid primary key size");
}

TEST(TlsMirrorCryptoTest, SealMatchesTheGcmTestVectorsUnderAZeroMask) {
  // The published GCM test vectors 1 and 2: zero key, zero 96-bit IV.
  auto a = xorNonceAEAD::New(Bytes(16, 0), Bytes(12, 0));
  ASSERT_TRUE(a);
  const uint8_t zero[8] = {};
  // With empty plaintext the output is the tag alone.
  Bytes tagOnly(16);
  (*a)->Seal(zero, {}, tagOnly.data());
  EXPECT_EQ(tagOnly, Hex("58e2fccefa7e3061367f1d57a4e7455a"));
  Bytes sealed(32);
  (*a)->Seal(zero, Bytes(16, 0), sealed.data());
  EXPECT_EQ(sealed, Hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));

  // Filled with 0xEE beforehand, because the expected plaintext is all zeros and a buffer that
  // started as zeros would pass even if nothing was written.
  Bytes plain(16, 0xEE);
  ASSERT_TRUE((*a)->Open(zero, sealed, plain.data()));
  EXPECT_EQ(plain, Bytes(16, 0));

  EXPECT_EQ(xorNonceAEAD::New(Bytes(16, 0), Bytes(11, 0)).error().Message(), "tlsmirror: invalid nonce mask size");
}

TEST(TlsMirrorCryptoTest, TheNonceIsXoredIntoTheLastEightBytesOfTheMask) {
  const Bytes key = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes mask = Hex("a0a1a2a3a4a5a6a7a8a9aaab");
  const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes folded = mask;
  // Does the folding by hand: mask byte 4 becomes 0xa4 ^ 1 = 0xa5 and byte 11 becomes 0xab ^ 8 =
  // 0xa3. Sealing with this mask and a zero nonce must then equal sealing with the original mask
  // and the real nonce.
  for (int i = 0; i < 8; ++i) folded[4 + i] ^= nonce[i];
  auto a = xorNonceAEAD::New(key, mask);
  auto b = xorNonceAEAD::New(key, folded);
  ASSERT_TRUE(a && b);
  const Bytes msg = {'h', 'i', 'd', 'd', 'e', 'n'};
  Bytes x(msg.size() + 16), y(msg.size() + 16);
  const uint8_t zero[8] = {};
  (*a)->Seal(nonce, msg, x.data());
  (*b)->Seal(zero, msg, y.data());
  EXPECT_EQ(x, y);

  // In place, and a flipped bit anywhere fails the tag.
  Bytes inPlace = msg;
  // The room for the tag is added before the view is taken, since a resize may move the buffer.
  // The view covers only the six message bytes.
  inPlace.resize(msg.size() + 16);
  (*a)->Seal(nonce, ByteView(inPlace.data(), msg.size()), inPlace.data());
  EXPECT_EQ(inPlace, x);
  Bytes out(msg.size());
  // Covers all 22 positions, six of ciphertext and sixteen of tag, each time starting from a fresh
  // copy.
  for (size_t i = 0; i < x.size(); ++i) {
    Bytes t = x;
    t[i] ^= 0x01;
    EXPECT_FALSE((*a)->Open(nonce, t, out.data())) << i;
  }
  // One byte short of a tag, so it is refused by length before any decryption.
  EXPECT_FALSE((*a)->Open(nonce, Bytes(15, 0), out.data()));
}

TEST(TlsMirrorCryptoTest, CountersStartAtZeroAndCarryInTheirByteOrder) {
  nonceGenerator le;
  le.next.fill(0xff);
  EXPECT_EQ(le.Next(), (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(le.Next(), (std::array<uint8_t, 8>{1, 0, 0, 0, 0, 0, 0, 0}));
  // Two full low bytes make the carry pass through both before it stops at the third.
  le.next = {0xff, 0xff, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(le.Next(), (std::array<uint8_t, 8>{0, 0, 1, 0, 0, 0, 0, 0}));

  explicitNonceGenerator be;
  // This counter starts from zero rather than all ones, so the first value it gives is one.
  EXPECT_EQ(be.Next(), (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));
  be.next = {0, 0, 0, 0, 0, 0, 0, 0xff};
  EXPECT_EQ(be.Next(), (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 1, 0}));
  be.next.fill(0xff);
  EXPECT_EQ(be.Next(), (std::array<uint8_t, 8>{}));  // wraps silently
}

TEST(TlsMirrorCryptoTest, EncryptorNoncesCountFromZeroAndAFailedOpenConsumesNone) {
  const Bytes key(16, 7), mask(12, 9);
  auto enc = encryptor::New(key, mask);
  auto dec = decryptor::New(key, mask);
  // Takes its nonce from the caller, which lets the test state exactly which nonce each sealed
  // record was made under.
  auto raw = xorNonceAEAD::New(key, mask);
  ASSERT_TRUE(enc && dec && raw);

  std::vector<Bytes> sealed;
  for (uint8_t i = 0; i < 3; ++i) {
    Bytes s(5 + 16);
    (*enc)->Seal(Bytes(5, i), s.data());
    sealed.push_back(s);
  }
  // The first record is sealed under nonce 0, the second under 1 (little-endian).
  Bytes out(5);
  const uint8_t n0[8] = {}, n1[8] = {1};
  EXPECT_TRUE((*raw)->Open(n0, sealed[0], out.data()));
  EXPECT_TRUE((*raw)->Open(n1, sealed[1], out.data()));
  EXPECT_EQ(out, Bytes(5, 1));

  // Records that do not open (the carrier's own) leave the counter where it was.
  EXPECT_FALSE((*dec)->Open(Bytes(21, 0x33), out.data()));
  // Sealed under nonce 1 while the decryptor still expects 0, so a record that arrives early is
  // refused and the right one can still follow.
  EXPECT_FALSE((*dec)->Open(sealed[1], out.data()));
  EXPECT_TRUE((*dec)->Open(sealed[0], out.data()));
  EXPECT_EQ(out, Bytes(5, 0));
  // The counter has moved on to 1, so the record sealed under 0 no longer matches.
  EXPECT_FALSE((*dec)->Open(sealed[0], out.data()));  // a replay does not open
  EXPECT_TRUE((*dec)->Open(sealed[1], out.data()));
  EXPECT_TRUE((*dec)->Open(sealed[2], out.data()));
  EXPECT_EQ(out, Bytes(5, 2));
}

// HChaCha20 (the XChaCha20 draft, section 2.2), written out here so that the key stream is
// checked against OpenSSL's ChaCha20 rather than against the library it is made with.
std::array<uint8_t, 32> HChaCha20(const uint8_t key[32], const uint8_t nonce[16]) {
  auto le32 = [](const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // The key fills state words 4 to 11 and the first 16 nonce bytes fill words 12 to 15. Words are
  // read little-endian whatever the host's byte order.
  for (int i = 0; i < 8; ++i) s[4 + i] = le32(key + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = le32(nonce + 4 * i);
  auto rotl = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  auto qr = [&](int a, int b, int c, int d) {
    s[a] += s[b], s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d], s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b], s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d], s[b] = rotl(s[b] ^ s[c], 7);
  };
  // Ten passes, each a column round followed by a diagonal round, make the twenty rounds.
  for (int i = 0; i < 10; ++i) {
    qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
    qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
  }
  std::array<uint8_t, 32> out;
  // The subkey is the first and last row of the state. Unlike a ChaCha20 block, the starting state
  // is not added back.
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(s[words[i]] >> (8 * j));
  }
  return out;
}

TEST(TlsMirrorCryptoTest, WatermarkIsTheXChaCha20KeyStreamAcrossUnevenChunks) {
  WatermarkKey wk;
  for (size_t i = 0; i < 32; ++i) wk.key[i] = uint8_t(0x80 + i);
  for (size_t i = 0; i < 24; ++i) wk.nonce[i] = uint8_t(0x40 + i);

  // Reference: ChaCha20 under the HChaCha20 subkey with the nonce's last 8 bytes.
  const auto sub = HChaCha20(wk.key.data(), wk.nonce.data());
  uint8_t iv[16] = {};  // OpenSSL's ChaCha20 IV: 32-bit counter, then the 96-bit nonce
  // The first 16 nonce bytes went into the subkey. The last 8 go to IV bytes 8 to 15, while the
  // block counter in bytes 0 to 3 and the four bytes after it stay zero.
  std::memcpy(iv + 8, wk.nonce.data() + 16, 8);
  // Encrypting zeros gives the bare key stream. 300 bytes are four whole blocks of 64 and 44 bytes
  // of a fifth.
  Bytes expected(300, 0);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, sub.data(), iv), 1);
  ASSERT_EQ(EVP_EncryptUpdate(c, expected.data(), &n, expected.data(), int(expected.size())), 1);
  EVP_CIPHER_CTX_free(c);

  KeyStream ks(wk);
  Bytes got(300, 0);
  size_t at = 0;
  // The sizes add up to 300 and cut across the 64-byte blocks: the chunk of 63 starts at offset 32
  // and passes the first boundary, and the one of 64 starts at 95 and passes the second.
  for (size_t chunk : {1, 15, 16, 63, 64, 65, 76}) {
    ks.XOR(std::span(got).subspan(at, chunk));
    at += chunk;
  }
  ASSERT_EQ(at, got.size());
  EXPECT_EQ(got, expected);

  // Applied twice, the stream cancels out: the receiving side unmasks with the same key.
  KeyStream a(wk), b(wk);
  Bytes msg(40, 0x5a);
  a.XOR(msg);
  // Makes sure that the first pass changed the message; otherwise two passes that did nothing
  // would also satisfy the last check.
  EXPECT_NE(msg, Bytes(40, 0x5a));
  b.XOR(msg);
  EXPECT_EQ(msg, Bytes(40, 0x5a));
}

TEST(TlsMirrorCryptoTest, DelaysAreTheBasePlusAUniformPartBelowTheMultiplier) {
  EXPECT_EQ(*TimeSpec{}.Duration(), 0);
  // With a zero multiplier the result is exactly the base, without any random part.
  EXPECT_EQ(*(TimeSpec{2'000'000'000, 0}).Duration(), 2'000'000'000);
  int64_t lo = INT64_MAX, hi = 0;
  // With ten possible values, 2000 draws miss a given one with a chance of 0.9 to the power of
  // 2000, which is negligible. Both ends of the range can therefore be checked exactly: 1000 is
  // included and 1010 is not.
  for (int i = 0; i < 2000; ++i) {
    const int64_t d = *(TimeSpec{1000, 10}).Duration();
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_EQ(lo, 1000);
  EXPECT_EQ(hi, 1009);
}

}  // namespace
}  // namespace zelk::tlsmirror
