/*
 * Adapts Crypto++'s LEA-GCM to the AEAD interface, working in place on a record whose last
 * kTagSize bytes are the tag. One object holds an encryptor and a decryptor under the same key,
 * and Seal and Open each use their own.
 */
#include "kernel/transport/shadowsocks/core/aead/lea_gcm.h"

#include <crypto++/gcm.h>
#include <crypto++/lea.h>
#include <openssl/crypto.h>

namespace zelk::shadowsocks::core::aead {
namespace lea_detail {

const CryptoPP::byte* B(const std::byte* p) { return reinterpret_cast<const CryptoPP::byte*>(p); }
CryptoPP::byte* B(std::byte* p) { return reinterpret_cast<CryptoPP::byte*>(p); }

// Both directions keyed once; each record only brings its nonce.
class LeaGcmAEAD final : public shadowaead::AEAD {
 public:
  explicit LeaGcmAEAD(std::span<const std::byte> key) {
    // Keying requires some IV. This one is never used for a record, since Seal and Open pass their
    // own nonce.
    const CryptoPP::byte iv[12] = {};
    enc_.SetKeyWithIV(B(key.data()), key.size(), iv, sizeof iv);
    dec_.SetKeyWithIV(B(key.data()), key.size(), iv, sizeof iv);
  }
  size_t NonceSize() const override { return 12; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    size_t n = sealed.size() - shadowaead::kTagSize;
    enc_.EncryptAndAuthenticate(B(sealed.data()), B(sealed.data() + n), shadowaead::kTagSize, B(nonce.data()), 12,
                                nullptr, 0, B(sealed.data()), n);
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    // Keeps the subtraction below from wrapping on a record shorter than a tag.
    if (sealed.size() < shadowaead::kTagSize) return false;
    size_t n = sealed.size() - shadowaead::kTagSize;
    if (dec_.DecryptAndVerify(B(sealed.data()), B(sealed.data() + n), shadowaead::kTagSize, B(nonce.data()), 12,
                              nullptr, 0, B(sealed.data()), n))
      return true;
    // Decryption has already written over the body by the time the tag is found wrong, so the
    // unverified plaintext is wiped.
    OPENSSL_cleanse(sealed.data(), n);
    return false;
  }

 private:
  CryptoPP::GCM<CryptoPP::LEA>::Encryption enc_;
  CryptoPP::GCM<CryptoPP::LEA>::Decryption dec_;
};

}  // namespace lea_detail

shadowaead::AEADPtr NewLeaGcm(std::span<const std::byte> key) { return std::make_unique<lea_detail::LeaGcmAEAD>(key); }

}  // namespace zelk::shadowsocks::core::aead
