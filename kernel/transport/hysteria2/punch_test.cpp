// Our punch datagrams: the bytes of a hello and an answer for a fixed nonce and key (tags made
// with openssl's HMAC), and what is refused: another key, nonce, kind or size, a changed tag.
#include <gtest/gtest.h>

#include "kernel/common/utils/hex.h"
#include "kernel/transport/hysteria2/punch.h"

namespace zelk::hysteria2::punch {
namespace {

Key TestKey() {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}
Nonce TestNonce() {
  Nonce n;
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(0xa0 + i);
  return n;
}

TEST(RealmPunchPacket, EncodesTheMagicKindNonceAndTag) {
  // `openssl mac -digest SHA256 -macopt hexkey:0102..20 HMAC` over the first 21 bytes.
  EXPECT_EQ(utils::EncodeHex(Encode(Kind::kHello, TestNonce(), TestKey())),
            "7a6b727001a0a1a2a3a4a5a6a7a8a9aaabacadaeaf92600cb44c8ac7af0f249e4b63140450");
  EXPECT_EQ(utils::EncodeHex(Encode(Kind::kAnswer, TestNonce(), TestKey())),
            "7a6b727002a0a1a2a3a4a5a6a7a8a9aaabacadaeaf9f5792f6998f08da7458e1084864a0bc");
}

TEST(RealmPunchPacket, OnlyTheAttemptsKeyAndNonceVerify) {
  const auto hello = Encode(Kind::kHello, TestNonce(), TestKey());
  EXPECT_EQ(Verify(hello, TestNonce(), TestKey()), Kind::kHello);
  EXPECT_EQ(Verify(Encode(Kind::kAnswer, TestNonce(), TestKey()), TestNonce(), TestKey()), Kind::kAnswer);
  EXPECT_EQ(NonceOf(hello), TestNonce());

  Key other_key = TestKey();
  other_key[31] ^= 1;
  Nonce other_nonce = TestNonce();
  other_nonce[0] ^= 1;
  EXPECT_FALSE(Verify(hello, TestNonce(), other_key));
  EXPECT_FALSE(Verify(hello, other_nonce, TestKey()));

  struct Case {
    const char* what;
    size_t at;
  } flips[] = {{"magic", 0}, {"kind", 4}, {"nonce", 10}, {"tag", 30}, {"tag end", kPacketSize - 1}};
  for (const auto& f : flips) {
    auto p = hello;
    p[f.at] ^= 0x01;
    EXPECT_FALSE(Verify(p, TestNonce(), TestKey())) << f.what;
  }
  auto unknown_kind = hello;
  unknown_kind[4] = 3;
  EXPECT_FALSE(Verify(unknown_kind, TestNonce(), TestKey()));

  std::vector<uint8_t> longer(hello.begin(), hello.end());
  longer.push_back(0);
  EXPECT_FALSE(LooksLikePunch(longer));
  EXPECT_FALSE(NonceOf(longer));
  EXPECT_FALSE(LooksLikePunch(std::span(hello).first(kPacketSize - 1)));
}

}  // namespace
}  // namespace zelk::hysteria2::punch
