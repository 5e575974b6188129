#include "kernel/transport/shadowsocks/core/aead/rabbit_poly1305.h"

#include <crypto++/rabbit.h>
#include <openssl/crypto.h>

#include "kernel/transport/shadowsocks/shadowaead/aead_evp.h"

namespace zelk::shadowsocks::core::aead {
namespace rabbit_detail {

CryptoPP::byte* B(std::byte* p) { return reinterpret_cast<CryptoPP::byte*>(p); }

// Keyed once; every record restarts the keystream at its nonce.
class RabbitPolyAEAD final : public shadowaead::AEAD {
 public:
  explicit RabbitPolyAEAD(std::span<const std::byte> key) {
    const CryptoPP::byte iv[8] = {};
    rabbit_.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(), iv, sizeof iv);
  }
  size_t NonceSize() const override { return 8; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    auto body = sealed.first(sealed.size() - shadowaead::kTagSize);
    std::byte otk[32];
    Start(nonce, otk);
    Xor(body);
    shadowaead::Poly1305AeadTag(otk, body, sealed.data() + body.size());
    OPENSSL_cleanse(otk, sizeof otk);
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    if (sealed.size() < shadowaead::kTagSize) return false;
    auto body = sealed.first(sealed.size() - shadowaead::kTagSize);
    std::byte otk[32], tag[shadowaead::kTagSize];
    Start(nonce, otk);
    shadowaead::Poly1305AeadTag(otk, body, tag);
    OPENSSL_cleanse(otk, sizeof otk);
    if (CRYPTO_memcmp(tag, sealed.data() + body.size(), sizeof tag) != 0) return false;
    Xor(body);
    return true;
  }

 private:
  // Restarts the keystream at the nonce and takes its first 32 bytes as the Poly1305 key.
  void Start(std::span<const std::byte> nonce, std::byte otk[32]) {
    rabbit_.Resynchronize(reinterpret_cast<const CryptoPP::byte*>(nonce.data()), 8);
    static constexpr CryptoPP::byte kZeros[32] = {};
    rabbit_.ProcessData(B(otk), kZeros, 32);
  }
  // Crypto++'s Rabbit loses the keystream when output and input are the same bytes, so each
  // piece goes through a buffer of its own.
  void Xor(std::span<std::byte> data) {
    CryptoPP::byte piece[1024];
    for (size_t off = 0; off < data.size(); off += sizeof piece) {
      size_t n = std::min(sizeof piece, data.size() - off);
      rabbit_.ProcessData(piece, B(data.data() + off), n);
      std::memcpy(data.data() + off, piece, n);
    }
    OPENSSL_cleanse(piece, sizeof piece);
  }

  CryptoPP::RabbitWithIV::Encryption rabbit_;
};

}  // namespace rabbit_detail

shadowaead::AEADPtr NewRabbitPoly1305(std::span<const std::byte> key) {
  return std::make_unique<rabbit_detail::RabbitPolyAEAD>(key);
}

}  // namespace zelk::shadowsocks::core::aead
