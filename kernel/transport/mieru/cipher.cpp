/*
 * Builds the AEAD for a suite and seals or opens buffers in place with it. BlockCipher stores no
 * nonce: the caller passes one to each operation and moves it on with IncrementNonce, since
 * reusing a nonce under the same key breaks these ciphers.
 */
#include "kernel/transport/mieru/cipher.h"

#include <openssl/rand.h>

#include "kernel/transport/mieru/keys.h"
#include "kernel/transport/shadowsocks/shadowaead/aead_evp.h"

namespace zelk::mieru {

size_t KeyLen(Suite s) { return s == Suite::Aes128Gcm ? 16 : 32; }
bool KnownSuite(uint8_t s) { return s <= static_cast<uint8_t>(Suite::Aes128Gcm); }

Result<std::unique_ptr<BlockCipher>> BlockCipher::New(Suite suite, std::span<const uint8_t> key) {
  const size_t n = KeyLen(suite);
  if (key.size() < n) return Failf("mieru key of {} bytes is too short", key.size());
  // Both AES suites share one kind; only the key length, 16 or 32 bytes, tells them apart.
  const auto kind =
      suite == Suite::XChaCha20Poly1305 ? shadowaead::AeadKind::kXChacha20Poly1305 : shadowaead::AeadKind::kAesGcm;
  auto aead = shadowaead::NewAEAD(kind, std::as_bytes(key.first(n)));
  if (!aead) return Fail(aead.error());
  return std::unique_ptr<BlockCipher>(new BlockCipher(suite, std::move(*aead)));
}

std::span<const std::byte> BlockCipher::AeadNonce(const Nonce& nonce) const {
  const size_t n = aead_->NonceSize();
  // The tail holds the bytes that IncrementNonce changes first. The first 12 would stay the same
  // from one operation to the next.
  return std::as_bytes(std::span(nonce)).last(n);
}

void BlockCipher::Seal(const Nonce& nonce, std::span<uint8_t> sealed) {
  aead_->Seal(AeadNonce(nonce), std::as_writable_bytes(sealed));
}

bool BlockCipher::Open(const Nonce& nonce, std::span<uint8_t> sealed) {
  if (sealed.size() < kTagSize) return false;
  return aead_->Open(AeadNonce(nonce), std::as_writable_bytes(sealed));
}

void IncrementNonce(Nonce& n) {
  // The carry runs from the last byte forwards: an ending of 01 FF becomes 02 00, and 24 bytes of
  // FF wrap to zero.
  for (size_t i = n.size(); i-- > 0;) {
    if (++n[i] != 0) return;
  }
}

Nonce NewNonce(std::string_view username) {
  Nonce n{};
  RAND_bytes(n.data(), static_cast<int>(n.size()));
  // The hint is computed from bytes 0 to 15 and stored from byte 20, so its input stays intact in
  // the finished nonce.
  const auto hint = UserHint(username, std::span(n).first(16));
  std::copy(hint.begin(), hint.end(), n.begin() + 20);
  return n;
}

}  // namespace zelk::mieru
