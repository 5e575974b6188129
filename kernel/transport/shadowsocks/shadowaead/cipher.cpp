/*
 * Turns a pre-shared key into a cipher that makes a separate AEAD for each salt. The named
 * constructors check the key length and wrap the choice of AEAD in a maker function, which the
 * cipher stores beside the key. When a stream asks for an encrypter or decrypter, the salt and the
 * key go through Subkey, and the maker builds the AEAD from the result. Because the subkey is as
 * long as the original key, the one length check at construction also covers the later NewAEAD
 * calls.
 */
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

#include <cstring>

#include <openssl/hmac.h>

#include "kernel/transport/shadowsocks/shadowaead/aead_evp.h"

namespace zelk::shadowaead {
namespace {

class MetaCipher final : public Cipher {
 public:
  MetaCipher(std::span<const std::byte> psk, AeadMaker make) : psk_(psk.begin(), psk.end()), make_(std::move(make)) {}
  Result<AEADPtr> Decrypter(std::span<const std::byte> salt) const override { return Make(salt); }
  Result<AEADPtr> Encrypter(std::span<const std::byte> salt) const override { return Make(salt); }
  size_t KeySize() const override { return psk_.size(); }
  // As long as the key but never under 16 bytes: 16 for a 16-byte key, 32 for a 32-byte one.
  size_t SaltSize() const override { return std::max<size_t>(psk_.size(), 16); }

 private:
  // Sealing and opening use the same derivation, so two sides with the same key and salt arrive at
  // the same subkey. Each call returns a new AEAD.
  Result<AEADPtr> Make(std::span<const std::byte> salt) const {
    auto subkey = Subkey(psk_, salt);
    return make_(subkey);
  }

  std::vector<std::byte> psk_;
  AeadMaker make_;
};

Result<CipherPtr> AesCipher(std::span<const std::byte> psk, AeadKind kind) {
  if (psk.size() != 16 && psk.size() != 24 && psk.size() != 32)
    return Failf("crypto/aes: invalid key size {}", psk.size());
  // The maker captures only the kind; the key it receives later is the subkey, not psk.
  return NewMetaCipher(psk, [kind](std::span<const std::byte> k) { return NewAEAD(kind, k); });
}

Result<CipherPtr> Chacha(std::span<const std::byte> psk, AeadKind kind) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  return NewMetaCipher(psk, [kind](std::span<const std::byte> k) { return NewAEAD(kind, k); });
}

}  // namespace

CipherPtr NewMetaCipher(std::span<const std::byte> psk, AeadMaker make) {
  return std::make_shared<MetaCipher>(psk, std::move(make));
}

Error KeySizeError(size_t need) { return Errorf("key size error: need {} bytes", need); }
Error ErrOpen() { return Error("cipher: message authentication failed"); }
Error ErrZeroChunk() { return Error("zero chunk"); }
Error ErrShortPacket() { return Error("short packet"); }
// Recognises the error by its text, so this string and the one in ErrZeroChunk have to change
// together.
bool IsZeroChunk(const Error& e) { return e.Message() == "zero chunk"; }

Result<CipherPtr> AESGCM(std::span<const std::byte> psk) { return AesCipher(psk, AeadKind::kAesGcm); }
Result<CipherPtr> AESCCM(std::span<const std::byte> psk) { return AesCipher(psk, AeadKind::kAesCcm); }
Result<CipherPtr> Chacha20Poly1305(std::span<const std::byte> psk) { return Chacha(psk, AeadKind::kChacha20Poly1305); }
Result<CipherPtr> XChacha20Poly1305(std::span<const std::byte> psk) {
  return Chacha(psk, AeadKind::kXChacha20Poly1305);
}
Result<CipherPtr> Chacha8Poly1305(std::span<const std::byte> psk) { return Chacha(psk, AeadKind::kChacha8Poly1305); }
Result<CipherPtr> XChacha8Poly1305(std::span<const std::byte> psk) { return Chacha(psk, AeadKind::kXChacha20Poly1305); }

std::vector<std::byte> Subkey(std::span<const std::byte> psk, std::span<const std::byte> salt) {
  // HKDF (RFC 5869): extract with the salt, then expand block by block.
  unsigned char prk[EVP_MAX_MD_SIZE];
  unsigned int prk_len = 0;
  HMAC(EVP_sha1(), salt.data(), int(salt.size()), reinterpret_cast<const unsigned char*>(psk.data()), psk.size(), prk,
       &prk_len);
  static constexpr char kInfo[] = "ss-subkey";
  std::vector<std::byte> out;
  out.reserve(psk.size() + 20);
  unsigned char t[EVP_MAX_MD_SIZE + sizeof kInfo];
  size_t t_len = 0;
  // Each round adds 20 bytes of SHA-1 output. A 16-byte key needs one round and a 32-byte key two,
  // giving 40 bytes that are cut to 32 at the end.
  for (unsigned char i = 1; out.size() < psk.size(); ++i) {
    std::memcpy(t + t_len, kInfo, sizeof kInfo - 1);
    // The counter takes the place of the string's closing zero, so sizeof kInfo is exactly the
    // info text plus this byte.
    t[t_len + sizeof kInfo - 1] = i;
    unsigned int n = 0;
    // The input is the previous block, the info and the counter: 10 bytes in the first round and
    // 30 afterwards. The digest overwrites the start of t, where the next round expects it.
    HMAC(EVP_sha1(), prk, int(prk_len), t, t_len + sizeof kInfo, t, &n);
    t_len = n;
    out.insert(out.end(), reinterpret_cast<std::byte*>(t), reinterpret_cast<std::byte*>(t) + n);
  }
  out.resize(psk.size());
  return out;
}

}  // namespace zelk::shadowaead
