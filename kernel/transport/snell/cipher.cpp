/*
 * Turns a pre-shared key and a 16-byte salt into a keyed AEAD. DeriveKey stretches the key;
 * SnellCipher holds its own copy of the pre-shared key and repeats the derivation for each salt it
 * is given, while V4AEAD does the same in one call, with AES-GCM as its only choice. The derived
 * key sits in a local vector that is wiped once NewAEAD has run, and failures travel back through
 * Result.
 */
#include "kernel/transport/snell/cipher.h"

#include <sodium.h>

#include "kernel/transport/shadowsocks/shadowaead/aead_evp.h"

namespace zelk::snell {
namespace {

constexpr unsigned long long kPasses = 3;
constexpr size_t kMemoryBytes = 8 * 1024;
constexpr size_t kKeyMaterial = 32;

class SnellCipher final : public shadowaead::Cipher {
 public:
  SnellCipher(std::span<const std::byte> psk, int version)
      : psk_(psk.begin(), psk.end()),
        key_size_(version == 1 ? 32 : 16),
        kind_(version == 1 ? shadowaead::AeadKind::kChacha20Poly1305 : shadowaead::AeadKind::kAesGcm) {}
  Result<shadowaead::AEADPtr> Decrypter(std::span<const std::byte> salt) const override { return Make(salt); }
  Result<shadowaead::AEADPtr> Encrypter(std::span<const std::byte> salt) const override { return Make(salt); }
  size_t KeySize() const override { return key_size_; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  Result<shadowaead::AEADPtr> Make(std::span<const std::byte> salt) const {
    auto key = DeriveKey(psk_, salt, key_size_);
    if (!key) return Fail(key.error());
    auto aead = shadowaead::NewAEAD(kind_, *key);
    sodium_memzero(key->data(), key->size());
    return aead;
  }

  std::vector<std::byte> psk_;
  size_t key_size_;
  shadowaead::AeadKind kind_;
};

}  // namespace

Result<std::vector<std::byte>> DeriveKey(std::span<const std::byte> psk, std::span<const std::byte> salt,
                                         size_t key_size) {
  static_assert(crypto_pwhash_SALTBYTES == kSaltSize);
  // key_size is capped at 32 because out.size() - key_size below would wrap around for a larger
  // value.
  if (salt.size() != kSaltSize || key_size > kKeyMaterial) return Fail(Error("snell: bad key parameters"));
  if (sodium_init() < 0) return Fail(Error("snell: crypto library unavailable"));
  // All 32 bytes are derived even for a 16-byte key. Argon2 hashes the output length into its
  // result, so asking for 16 bytes would give a different key, not a prefix of this one.
  std::vector<std::byte> out(kKeyMaterial);
  // libsodium's Argon2id always runs one lane.
  if (crypto_pwhash(reinterpret_cast<unsigned char*>(out.data()), out.size(), reinterpret_cast<const char*>(psk.data()),
                    psk.size(), reinterpret_cast<const unsigned char*>(salt.data()), kPasses, kMemoryBytes,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    return Fail(Error("snell: key derivation failed"));
  // resize only moves the vector's end, so the unused tail is wiped first: with key_size 16, bytes
  // 16 to 31.
  sodium_memzero(out.data() + key_size, out.size() - key_size);
  out.resize(key_size);
  return out;
}

shadowaead::CipherPtr NewCipher(std::span<const std::byte> psk, int version) {
  return std::make_shared<SnellCipher>(psk, version);
}

Result<shadowaead::AEADPtr> V4AEAD(std::span<const std::byte> psk, std::span<const std::byte> salt) {
  auto key = DeriveKey(psk, salt, 16);
  if (!key) return Fail(key.error());
  auto aead = shadowaead::NewAEAD(shadowaead::AeadKind::kAesGcm, *key);
  sodium_memzero(key->data(), key->size());
  return aead;
}

}  // namespace zelk::snell
