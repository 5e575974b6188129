/*
 * Checks the crypto functions against known answers and through round trips, and expects damaged
 * input to be refused. Sealing has no fixed answer, since its nonce is random, so that test
 * compares two seals of one text instead.
 */
#include "app/common/crypto/crypto.h"

#include <gtest/gtest.h>

namespace zelk::ui {
namespace {

TEST(Crypto, Base64MatchesTheRfcVectorsInBothAlphabets) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded).value(), c.plain);
  }
  // These bytes split into the indices 62, 63, 63, 62, the two places where the alphabets differ.
  std::string bytes("\xfb\xff\xfe", 3);
  EXPECT_EQ(Base64Encode(bytes), "+//+");
  EXPECT_EQ(Base64Encode(bytes, Base64Alphabet::urlSafe), "-__-");
  EXPECT_EQ(Base64Decode("-__-", Base64Alphabet::urlSafe).value(), bytes);
  // Two wrong lengths, 3 and 5, and one bad character in a text of valid length.
  for (const char* bad : {"Zg=", "Zm9v!A==", "+//+x"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  EXPECT_FALSE(Base64Decode("+//+", Base64Alphabet::urlSafe));
}

TEST(Crypto, GcmSealsWithAFreshNonceAndRefusesTampering) {
  Key32 key = Sha256("key");
  auto a = AesGcmSeal(key, "hello").value();
  auto b = AesGcmSeal(key, "hello").value();
  EXPECT_EQ(a.size(), 12u + 5 + 16);
  EXPECT_NE(a, b);
  EXPECT_EQ(AesGcmOpen(key, a), std::optional<std::string>("hello"));
  // Offset 14 lies in the ciphertext, which spans 12 to 16, so one flipped bit there must make the
  // tag check fail.
  a[14] ^= 1;
  EXPECT_FALSE(AesGcmOpen(key, a));
  EXPECT_FALSE(AesGcmOpen(Sha256("other"), b));
  // One byte short of the 28 that nonce and tag take.
  EXPECT_FALSE(AesGcmOpen(key, b.substr(0, 27)));
}

}  // namespace
}  // namespace zelk::ui

namespace zelk::ui {
namespace {

TEST(Crypto, Md5MatchesTheRfcVectors) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Crypto, Aes128CbcMatchesTheNistVectorAndChecksItsPadding) {
  auto hex = [](std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
  };
  Key16 key{}, iv{};
  std::string k = hex("2b7e151628aed2a6abf7158809cf4f3c");
  std::copy(k.begin(), k.end(), key.begin());
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
  std::string plain = hex("6bc1bee22e409f96e93d7e117393172a");
  std::string sealed = Aes128CbcEncrypt(key, iv, plain);
  ASSERT_EQ(sealed.size(), 32u);  // one block of padding
  EXPECT_EQ(sealed.substr(0, 16), hex("7649abac8119b246cee98e9b12e9197d"));
  EXPECT_EQ(Aes128CbcDecrypt(key, iv, sealed), plain);
  // The lone block decrypts to the plaintext, whose last byte 0x2a is 42, more than the 16 a
  // padding length can be.
  EXPECT_FALSE(Aes128CbcDecrypt(key, iv, sealed.substr(0, 16)));  // no valid padding
  EXPECT_FALSE(Aes128CbcDecrypt(key, iv, sealed.substr(0, 20)));
  EXPECT_FALSE(Aes128CbcDecrypt(key, iv, ""));
}

}  // namespace
}  // namespace zelk::ui
