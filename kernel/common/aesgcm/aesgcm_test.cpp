#include "kernel/common/aesgcm/aesgcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace zelk::aesgcm {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// OpenSSL's AES-GCM of the same message: the ciphertext followed by the tag.
Bytes OpenSSLSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + kTagSize);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, key.data(),
                               nonce.data()),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  if (!plain.empty()) EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + plain.size(), &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(AesGcm, AKnownAnswerOfTheStandard) {
  if (!Available()) GTEST_SKIP() << "no VAES and AVX-512 AES-GCM on this build or CPU";
  // The second of GCM's published test vectors: zero key, zero nonce, one zero block.
  const Bytes key(16, 0), nonce(12, 0), plain(16, 0);
  auto k = Key::New(key);
  ASSERT_TRUE(k);
  Bytes out(16), tag(16);
  k->Seal(std::span<const uint8_t, 12>(nonce.data(), 12), {}, plain, out.data(), {}, tag.data());
  EXPECT_EQ(out,
            (Bytes{0x03, 0x88, 0xda, 0xce, 0x60, 0xb6, 0xa3, 0x92, 0xf3, 0x28, 0xc2, 0xb9, 0x71, 0xb2, 0xfe, 0x78}));
  EXPECT_EQ(tag,
            (Bytes{0xab, 0x6e, 0x47, 0xd4, 0x2c, 0xec, 0x13, 0xbd, 0xf5, 0x3a, 0x67, 0xb2, 0x12, 0x57, 0xbd, 0xdf}));
}

// Sealed as OpenSSL seals, opened back, a flipped bit of ciphertext, tag or associated data
// refused: for both key lengths, lengths around the block and record sizes, a tail byte
// behind the body, in place and not.
TEST(AesGcm, SealsAsOpenSSLDoesAndOpensOnlyWhatItSealed) {
  if (!Available()) GTEST_SKIP() << "no VAES and AVX-512 AES-GCM on this build or CPU";
  struct Case {
    size_t key, body, tail, aad;
    bool in_place;
  };
  const Case cases[] = {{16, 0, 0, 0, false},     {16, 0, 1, 5, true},      {16, 1, 0, 13, false},
                        {16, 15, 1, 5, true},     {16, 16, 0, 5, false},    {16, 17, 1, 13, true},
                        {16, 255, 0, 0, false},   {16, 16383, 1, 5, true},  {16, 16384, 1, 5, false},
                        {16, 16384, 0, 13, true}, {32, 0, 1, 5, false},     {32, 33, 0, 13, true},
                        {32, 16384, 1, 5, true},  {32, 70000, 0, 0, false}, {16, 70001, 1, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << " body " << c.body << " tail " << c.tail << " aad " << c.aad
                                    << (c.in_place ? " in place" : ""));
    const Bytes key = Random(c.key), nonce = Random(12), aad = Random(c.aad), body = Random(c.body),
                tail = Random(c.tail);
    Bytes plain = body;
    plain.insert(plain.end(), tail.begin(), tail.end());
    const Bytes want = OpenSSLSeal(key, nonce, aad, plain);
    auto k = Key::New(key);
    ASSERT_TRUE(k);
    const std::span<const uint8_t, 12> iv(nonce.data(), 12);
    Bytes sealed(plain.size() + kTagSize);
    if (c.in_place) std::copy(body.begin(), body.end(), sealed.begin());
    k->Seal(iv, aad, c.in_place ? std::span<const uint8_t>(sealed.data(), body.size()) : std::span<const uint8_t>(body),
            sealed.data(), tail, sealed.data() + plain.size());
    ASSERT_EQ(sealed, want);

    Bytes opened(sealed.begin(), sealed.end() - kTagSize);
    ASSERT_TRUE(k->Open(iv, aad, opened, opened.data(), sealed.data() + plain.size()));
    EXPECT_EQ(opened, plain);
    Bytes elsewhere(plain.size());
    ASSERT_TRUE(k->Open(iv, aad, std::span<const uint8_t>(sealed.data(), plain.size()), elsewhere.data(),
                        sealed.data() + plain.size()));
    EXPECT_EQ(elsewhere, plain);

    Bytes tag(sealed.end() - kTagSize, sealed.end());
    tag[c.body % kTagSize] ^= 0x10;
    Bytes again(sealed.begin(), sealed.end() - kTagSize);
    EXPECT_FALSE(k->Open(iv, aad, again, again.data(), tag.data()));
    if (!plain.empty()) {
      Bytes flipped(sealed.begin(), sealed.end() - kTagSize);
      flipped[plain.size() / 2] ^= 0x01;
      EXPECT_FALSE(k->Open(iv, aad, flipped, flipped.data(), sealed.data() + plain.size()));
    }
    if (!aad.empty()) {
      Bytes other_aad = aad;
      other_aad.back() ^= 0x80;
      Bytes copy(sealed.begin(), sealed.end() - kTagSize);
      EXPECT_FALSE(k->Open(iv, other_aad, copy, copy.data(), sealed.data() + plain.size()));
    }
  }
}

// Every record length a TLS stream can carry (and a little past the largest), with and without
// TLS 1.3's one-byte trailer, sealed and opened both in place and from a buffer shifted by a
// record header: the library's code takes other paths by length (partial blocks, loops of
// several blocks at once), so one wrong length would break only the streams that happen to
// send it.
TEST(AesGcm, EveryRecordLengthInPlaceAndShiftedMatchesOpenSSL) {
  if (!Available()) GTEST_SKIP() << "no VAES and AVX-512 AES-GCM on this build or CPU";
  constexpr size_t kLongest = 16384 + 256, kShift = 5;
  const Bytes data = Random(kLongest + 1), aad = Random(13);
  for (size_t key_size : {16u, 32u}) {
    const Bytes key = Random(key_size), nonce = Random(12);
    auto k = Key::New(key);
    ASSERT_TRUE(k);
    const std::span<const uint8_t, 12> iv(nonce.data(), 12);
    Bytes buffer(kShift + kLongest + 1 + kTagSize), opened(kLongest + 1);
    for (size_t body = 0; body <= kLongest; ++body) {
      for (size_t tail : {0u, 1u}) {
        const Bytes plain(data.begin(), data.begin() + body + tail);
        const Bytes want = OpenSSLSeal(key, nonce, aad, plain);
        const std::span<const uint8_t> trailer(data.data() + body, tail);
        for (bool shifted : {false, true}) {
          SCOPED_TRACE(testing::Message() << "key " << key_size << " body " << body << " tail " << tail
                                          << (shifted ? " shifted" : " in place"));
          // The plaintext sits behind a record header when shifted and is sealed to the buffer's
          // start; the record is opened in place, as the record layer opens, or into a buffer of
          // its own.
          uint8_t* out = buffer.data();
          uint8_t* in = shifted ? buffer.data() + kShift : out;
          std::copy(data.begin(), data.begin() + body, in);
          k->Seal(iv, aad, {in, body}, out, trailer, out + plain.size());
          ASSERT_TRUE(std::equal(want.begin(), want.end(), out)) << "sealed bytes or tag differ";
          uint8_t* to = shifted ? opened.data() : out;
          ASSERT_TRUE(k->Open(iv, aad, {out, plain.size()}, to, want.data() + plain.size())) << "tag refused";
          ASSERT_TRUE(std::equal(plain.begin(), plain.end(), to)) << "opened bytes differ";
        }
      }
    }
  }
}

TEST(AesGcm, NoKeyOfAnotherLength) {
  EXPECT_FALSE(Key::New(Bytes(24, 1)));
  EXPECT_FALSE(Key::New(Bytes(15, 1)));
}

// Keys of both lengths are made exactly where the package says it can make them; in the runs
// that ask for OpenSSL's branch (ZELK_TEST_AES_GCM=openssl, cmake/test_aes_gcm_choice.cpp)
// it says so on no CPU, and its callers then take that branch.
TEST(AesGcm, KeysAreMadeWhereAvailableAndInNoRunOfOpenSSLsBranch) {
  const char* choice = std::getenv("ZELK_TEST_AES_GCM");
  if (choice != nullptr && std::string_view(choice) == "openssl") EXPECT_FALSE(Available());
  for (size_t length : {16, 32}) EXPECT_EQ(Key::New(Bytes(length, 1)) != nullptr, Available()) << length;
}

}  // namespace
}  // namespace zelk::aesgcm
