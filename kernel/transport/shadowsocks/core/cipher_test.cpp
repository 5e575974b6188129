/*
 * Checks how PickCipher resolves names, sizes keys and reports failures, and how Kdf chains its
 * blocks. The name table drives one loop, where a dynamic_cast shows which wrapper was built and
 * the key length shows which row was used. The Kdf test recomputes the blocks with OpenSSL
 * directly, so it does not rest on the function it checks.
 */
#include "kernel/transport/shadowsocks/core/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"
#include "kernel/transport/shadowsocks/shadowstream/cipher.h"

namespace zelk::shadowsocks::core {
namespace {

// A key_size of 0 marks a name that must be refused. The dotless i turns the first odd spelling
// into AIES-128-CTR, which no table has; the long s turns the second into AES-128-CTR, a real row
// with a 16-byte key. The e after the dotless i is written \x65 because a plain e would be read as
// one more digit of the hex escape.
TEST(PickCipher, NamesAndSpellings) {
  struct Case {
    const char* name;
    bool aead;
    size_t key_size;
  };
  for (auto tc : std::vector<Case>{{"aes-256-gcm", true, 32},
                                   {"AeS-256-gCm", true, 32},
                                   {"AEAD_AES_256_GCM", true, 32},
                                   {"aes-128-ccm", true, 16},
                                   {"chacha20-ietf-poly1305", true, 32},
                                   {"xchacha8-ietf-poly1305", true, 32},
                                   {"chacha20-ietf", false, 32},
                                   {"rc4-md5", false, 16},
                                   {"aes-192-cfb", false, 24},
                                   {"a\xC4\xB1\x65s-128-ctr", false, 0},
                                   {"ae\xC5\xBF-128-ctr", false, 16},
                                   {"rabbit128-poly1305", true, 16},
                                   {"aes-128-gcm-siv", true, 16},
                                   {"AES-256-GCM-SIV", true, 32},
                                   {"aegis-128l", true, 16},
                                   {"aegis-256", true, 32},
                                   {"aez-384", true, 48},
                                   {"deoxys-ii-256-128", true, 32},
                                   {"lea-128-gcm", true, 16},
                                   {"lea-192-gcm", true, 24},
                                   {"lea-256-gcm", true, 32},
                                   {"ascon128", true, 16},
                                   {"Ascon128a", true, 16}}) {
    auto c = PickCipher(tc.name, {}, "pw");
    if (tc.key_size == 0) {
      EXPECT_FALSE(c) << tc.name;
      continue;
    }
    ASSERT_TRUE(c) << tc.name;
    if (tc.aead) {
      auto* a = dynamic_cast<const AeadCipher*>(c->get());
      ASSERT_NE(a, nullptr) << tc.name;
      EXPECT_EQ(a->Key().size(), tc.key_size) << tc.name;
      // The method built by the factory must agree with the table about the size, not just the
      // stored key.
      EXPECT_EQ(a->Method().KeySize(), tc.key_size) << tc.name;
    } else {
      auto* s = dynamic_cast<const StreamCipher*>(c->get());
      ASSERT_NE(s, nullptr) << tc.name;
      EXPECT_EQ(s->Key().size(), tc.key_size) << tc.name;
    }
  }
}

TEST(PickCipher, FailuresAndDummy) {
  EXPECT_EQ(PickCipher("none", {}, "pw").error().Message(), "cipher not supported");
  // Sixteen zero bytes still count as a given key, since Build tests for emptiness and not for
  // content; so this reaches the size check and is not replaced by a derived key.
  std::vector<std::byte> short_key(16);
  EXPECT_EQ(PickCipher("AES-256-CFB", short_key, "").error().Message(), "key size error: need 32 bytes");
  EXPECT_EQ(PickCipher("AES-256-GCM", short_key, "").error().Message(), "key size error: need 32 bytes");
  EXPECT_EQ(PickCipher("aez-384", short_key, "").error().Message(), "key size error: need 48 bytes");
  auto dummy = PickCipher("DuMmY", {}, "");
  ASSERT_TRUE(dummy);
  auto conn = std::make_shared<net::testconn::ScriptConn>();
  // The same pointer comes back, so a dummy stream adds no layer at all.
  EXPECT_EQ((*dummy)->StreamConn(conn), conn);
  std::vector<std::byte> key(16, std::byte{3});
  // The stored key equals the given one, which shows that the password took no part.
  auto given = PickCipher("aes-128-gcm", key, "ignored");
  ASSERT_TRUE(given);
  auto k = dynamic_cast<const AeadCipher*>(given->get())->Key();
  EXPECT_EQ(std::vector<std::byte>(k.begin(), k.end()), key);
}

TEST(Kdf, Md5Chain) {
  // With an empty password one round hashes no bytes at all, so the key is the MD5 of empty input.
  unsigned char empty[16];
  EVP_Digest("", 0, empty, nullptr, EVP_md5(), nullptr);
  auto k = Kdf("", 16);
  EXPECT_EQ(std::memcmp(k.data(), empty, 16), 0);
  // Keys of different lengths share their beginning: 24 bytes are the first block and half of the
  // second.
  auto k32 = Kdf("password", 32), k16 = Kdf("password", 16), k24 = Kdf("password", 24);
  EXPECT_TRUE(std::equal(k16.begin(), k16.end(), k32.begin()));
  EXPECT_TRUE(std::equal(k24.begin(), k24.end(), k32.begin()));
  // The second block is MD5 of the first block followed by the password.
  unsigned char in[16 + 8], second[16];
  std::memcpy(in, k32.data(), 16);
  std::memcpy(in + 16, "password", 8);
  EVP_Digest(in, sizeof in, second, nullptr, EVP_md5(), nullptr);
  EXPECT_EQ(std::memcmp(k32.data() + 16, second, 16), 0);
}

}  // namespace
}  // namespace zelk::shadowsocks::core
