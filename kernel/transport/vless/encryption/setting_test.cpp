/*
 * Feeds setting texts to NewClient and NewServer and checks the outcome. Each table row is one
 * text with its expected result: a null instance without error, a working instance, or an exact
 * error message. After the tables, one accepted text per side is parsed again and its fields are
 * examined, including the public keys a server derives from its secrets. The messages are compared
 * letter for letter, so their spelling is part of what the tests fix.
 */
#include <gtest/gtest.h>

#include "kernel/transport/vless/encryption/handshake_test_support.h"

namespace zelk::vless::encryption {
namespace {

using namespace testsupport;

TEST(Setting, ClientTexts) {
  auto x = X25519Key();
  std::string pre = "mlkem768x25519plus.native.0rtt.";
  // 33 bytes fit neither a 32-byte X25519 key nor a 1184-byte ML-KEM-768 key, so the text decodes
  // but is refused as a key.
  std::string bad33 = EncodeKeyText(Pattern(33));
  struct Case {
    std::string text;
    std::string error;  // empty: an instance; "-": no instance and no error
  } cases[] = {
      {"", "-"},
      {"none", "-"},
      {pre + x.client, ""},
      {"mlkem768x25519plus.random.1rtt.100-40-50." + x.client + ".10-0-5", ""},
      {"mlkem768x25519plus.native.0rtt", "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"mlkem768x25519plus.other.0rtt." + x.client,
       "invaild vless encryption value: mlkem768x25519plus.other.0rtt." + x.client},
      {"mlkem768x25519plus.native.2rtt." + x.client,
       "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + x.client},
      {"x25519.native.0rtt." + x.client, "invaild vless encryption value: x25519.native.0rtt." + x.client},
      {pre + bad33, "invaild vless encryption value: " + pre + bad33},
      {pre + x.client + "=", "invaild vless encryption value: " + pre + x.client + "="},
      {pre + "100-35-35", "failed to use encryption: empty nfsPKeysBytes"},
      {pre + x.client + ".99-35-35", "failed to use encryption: first padding length must not be smaller than 35"},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.text);
    if (c.error == "-") {
      // The ASSERT must come before *r, because a failed result has no value to dereference.
      // Success with a null pointer means encryption is switched off.
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, nullptr);
    } else if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_NE(*r, nullptr);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Padding blocks may stand on both sides of the key. In order of appearance they alternate
  // between lengths and gaps: 100-40-50 becomes a length, 10-0-5 a gap.
  auto c = *NewClient("mlkem768x25519plus.random.1rtt.100-40-50." + x.client + ".10-0-5");
  EXPECT_EQ(c->XorMode(), 2u);
  EXPECT_EQ(c->Seconds(), 0u);
  EXPECT_EQ(c->PaddingLens(), (PaddingList{{100, 40, 50}}));
  EXPECT_EQ(c->PaddingGaps(), (PaddingList{{10, 0, 5}}));
  // NewClient has already initialised this instance, so a second Init must fail.
  EXPECT_FALSE(c->Init({Pattern(32)}, 0, 0, ""));
}

TEST(Setting, ServerTexts) {
  auto x = X25519Key();
  auto m = MlkemKey();
  std::string pre = "mlkem768x25519plus.xorpub.";
  struct Case {
    std::string text;
    std::string error;
    // Rows that expect an error or no instance leave these at 0, since they are compared just for
    // instances.
    int64_t from = 0, to = 0;
  } cases[] = {
      {"", "-"},
      {"none", "-"},
      {pre + "600s." + x.server, "", 600, 0},
      {pre + "300-600s." + m.server + "." + x.server, "", 300, 600},
      {pre + "0." + x.server, "", 0, 0},
      {pre + "60ss." + x.server, "invaild vless decryption value: " + pre + "60ss." + x.server},
      {pre + "1-2-3." + x.server, "invaild vless decryption value: " + pre + "1-2-3." + x.server},
      {pre + "600." + m.client, "invaild vless decryption value: " + pre + "600." + m.client},
      {pre + "600.100-35-35", "failed to use decryption: empty nfsSKeysBytes"},
      {pre + "600." + x.server + ".100-1", "failed to use decryption: invalid padding lenth/gap parameter: 100-1"},
  };
  for (const auto& c : cases) {
    auto r = NewServer(c.text);
    if (c.error == "-") {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, nullptr);
    } else if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ((*r)->SecondsFrom(), c.from);
      EXPECT_EQ((*r)->SecondsTo(), c.to);
      // A session store exists when at least one bound is positive. The row with "0." therefore
      // expects a null store, while "600s." (600, 0) and "300-600s." (300, 600) expect one.
      EXPECT_EQ((*r)->Sessions() != nullptr, c.from > 0 || c.to > 0);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // The public halves the server derives are what the client's setting holds.
  auto s = *NewServer(pre + "600." + m.server + "." + x.server);
  // Keys keep the order of the text, ML-KEM first and X25519 second, so the indexes below depend
  // on how the setting was put together.
  EXPECT_EQ(EncodeKeyText(s->Keys().keys[0].public_bytes), m.client);
  EXPECT_EQ(EncodeKeyText(s->Keys().keys[1].public_bytes), x.client);
  // 1088 is the size of an ML-KEM-768 ciphertext; with the two 32-byte parts the expected total is
  // 1152.
  EXPECT_EQ(s->Keys().relays_length, 1088u + 32 + 32);
}

}  // namespace
}  // namespace zelk::vless::encryption
