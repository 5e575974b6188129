/*
 * Checks the packet ciphers through the public factory alone. One parameterized test seals, opens
 * and tampers with packets under each name; the others compare the CFB ciphers with OpenSSL and
 * cover refused keys, names and short packets. Key and Packet build predictable bytes, so a
 * misplaced offset shows up as a mismatch.
 */
#include "kernel/transport/kcp/crypt.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace zelk::kcp {
namespace {

std::vector<std::byte> Key(size_t n) {
  std::vector<std::byte> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = std::byte(i * 7 + 3);
  return k;
}

// Leaves header and trailer room zeroed for Seal to fill, with the payload counting up from 0.
std::vector<std::byte> Packet(const PacketCipher& c, size_t payload) {
  std::vector<std::byte> p(c.HeaderSize() + payload + c.TrailerSize());
  for (size_t i = 0; i < payload; ++i) p[c.HeaderSize() + i] = std::byte(i);
  return p;
}

class CipherRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(CipherRoundTrip, SealedPacketsOpenAndTamperingIsCaught) {
  // 32 bytes are enough for every cipher in the list.
  auto c = NewPacketCipher(GetParam(), Key(32));
  ASSERT_TRUE(c) << c.error().Message();
  for (size_t payload : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 1333u}) {
    auto p = Packet(**c, payload);
    auto plain = p;
    (*c)->Seal(p);
    auto opened = (*c)->Open(p);
    ASSERT_TRUE(opened) << payload;
    ASSERT_EQ(opened->size(), payload);
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin() + long((*c)->HeaderSize())));
    // With no payload the index below would hit the header instead.
    if (payload == 0) continue;
    (*c)->Seal(p);
    // Open decrypted p in place, so it was sealed again first. This flips a bit in the last
    // payload byte: for GCM with a payload of 1 the packet has 29 bytes, and 29 - 1 - 16 is 12,
    // right after the nonce.
    p[p.size() - 1 - (*c)->TrailerSize()] ^= std::byte{0x01};
    EXPECT_FALSE((*c)->Open(p)) << "tampered, " << payload;
  }
}

INSTANTIATE_TEST_SUITE_P(Names, CipherRoundTrip,
                         ::testing::Values("none", "tea", "xtea", "xor", "3des", "cast5", "salsa20", "twofish",
                                           "blowfish", "aes", "aes-128-gcm"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           // GoogleTest names allow only letters, digits and underscores, so
                           // aes-128-gcm becomes caes_128_gcm.
                           return "c" + n;
                         });

// The CFB construction is OpenSSL's CFB with full-block feedback and the fixed IV, over the
// whole packet (nonce and CRC included).
TEST(Cipher, CfbMatchesOpenSsl) {
  const unsigned char iv[16] = {167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107};
  struct Case {
    const char* name;
    size_t key;
    const EVP_CIPHER* evp;
  };
  for (auto [name, key_len, evp] : {Case{"aes", 32, EVP_aes_256_cfb128()}, Case{"aes", 16, EVP_aes_128_cfb128()},
                                    Case{"3des", 24, EVP_des_ede3_cfb64()}}) {
    auto key = Key(key_len);
    auto c = NewPacketCipher(name, key);
    ASSERT_TRUE(c);
    // 101 payload bytes make a packet of 121, which leaves a partial last block for both block
    // sizes: 9 bytes of 16 and 1 byte of 8.
    auto p = Packet(**c, 101);
    (*c)->Seal(p);
    // Decrypt with OpenSSL and check the CRC framing came out.
    std::vector<std::byte> out(p.size());
    auto* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_DecryptInit_ex(ctx, evp, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(p.data()), int(p.size()));
    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    for (size_t i = 0; i < 101; ++i) ASSERT_EQ(out[20 + i], std::byte(i)) << name << " " << key_len;
  }
}

TEST(Cipher, KeyTooShortOrUnknownName) {
  EXPECT_FALSE(NewPacketCipher("3des", Key(16)));
  // 20 bytes would cover AES-128, but aes takes exact lengths only.
  EXPECT_FALSE(NewPacketCipher("aes", Key(20)));
  EXPECT_FALSE(NewPacketCipher("rot13", Key(32)));
}

TEST(Cipher, ShortPacketsFailToOpen) {
  for (const char* name : {"aes", "aes-128-gcm", "none"}) {
    auto c = NewPacketCipher(name, Key(32));
    ASSERT_TRUE(c);
    // 5 bytes are less than either framing, so the length check rejects them before decryption.
    std::vector<std::byte> p(5);
    EXPECT_FALSE((*c)->Open(p)) << name;
  }
}

}  // namespace
}  // namespace zelk::kcp
