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
  std::string bytes("\xfb\xff\xfe", 3);
  EXPECT_EQ(Base64Encode(bytes), "+//+");
  EXPECT_EQ(Base64Encode(bytes, Base64Alphabet::urlSafe), "-__-");
  EXPECT_EQ(Base64Decode("-__-", Base64Alphabet::urlSafe).value(), bytes);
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
  a[14] ^= 1;
  EXPECT_FALSE(AesGcmOpen(key, a));
  EXPECT_FALSE(AesGcmOpen(Sha256("other"), b));
  EXPECT_FALSE(AesGcmOpen(key, b.substr(0, 27)));
}

}  // namespace
}  // namespace zelk::ui
