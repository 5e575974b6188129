/*
 * Implements HKDF and one-shot AEAD sealing and opening on top of libcrypto's EVP calls. Extract
 * and Expand both go through Mac, which streams the pieces into HMAC without joining them first.
 * Seal and Open create a cipher context for each call, so no state but the fetched algorithms
 * outlives a call. Failures of libcrypto throw, except in Open, where a failed decryption step
 * gives nullopt.
 */
#include "kernel/common/hpke/primitives.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace zelk::hpke::detail {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// All three ciphers are fetched on the first call and kept for the life of the process. One that
// is missing stays null and throws only when it is asked for.
const EVP_CIPHER* Evp(Cipher c) {
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  const EVP_CIPHER* cipher = c == Cipher::kAes128Gcm ? aes128 : c == Cipher::kAes256Gcm ? aes256 : chacha;
  if (cipher == nullptr) throw std::runtime_error("hpke: cipher missing in libcrypto");
  return cipher;
}

// HMAC over a concatenation of parts.
void Mac(Hash h, Bytes key, std::span<const Bytes> parts, std::span<const uint8_t> counter, uint8_t* out) {
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(hmac ? EVP_MAC_CTX_new(hmac) : nullptr);
  // A zero-length key must still be a valid pointer.
  static const uint8_t kEmpty = 0;
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  // The parameter list points into this buffer instead of copying it, so it has to live until
  // EVP_MAC_init returns.
  char digest[16];
  std::snprintf(digest, sizeof digest, "%s", h == Hash::kSha256 ? "SHA256" : "SHA384");
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  // Once a step fails, ok skips the later ones and the function ends in the throw; a missing HMAC
  // arrives here as a null ctx.
  bool ok = ctx && EVP_MAC_init(ctx.get(), k, key.size(), params) == 1;
  for (Bytes p : parts) ok = ok && EVP_MAC_update(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_MAC_update(ctx.get(), counter.data(), counter.size()) == 1;
  ok = ok && EVP_MAC_final(ctx.get(), out, &len, HashSize(h)) == 1 && len == HashSize(h);
  if (!ok) throw std::runtime_error("hpke: HMAC failed");
}

}  // namespace

std::size_t HashSize(Hash h) { return h == Hash::kSha256 ? 32 : 48; }

std::vector<uint8_t> Extract(Hash h, Bytes salt, std::initializer_list<Bytes> ikm) {
  std::vector<uint8_t> out(HashSize(h));
  // The salt is the HMAC key. HMAC pads short keys with zeros, which is why an empty salt equals
  // Nh zero bytes.
  Mac(h, salt, std::span<const Bytes>(ikm.begin(), ikm.size()), {}, out.data());
  return out;
}

std::vector<uint8_t> Expand(Hash h, Bytes prk, std::initializer_list<Bytes> info, std::size_t length) {
  const std::size_t n = HashSize(h);
  // The block counter is a single byte that starts at 1, so 255 blocks are the most it can number.
  if (length > 255 * n) throw std::invalid_argument("hpke: expand length too large");
  // T(i) = HMAC(prk, T(i-1) || info || i), written straight into the output.
  std::vector<uint8_t> out(((length + n - 1) / n) * n);
  // For 48 bytes with SHA-256 the buffer is 64 bytes and two rounds run, with counters 1 and 2;
  // length 0 runs none.
  for (std::size_t i = 0; i * n < length; ++i) {
    const uint8_t counter = static_cast<uint8_t>(i + 1);
    std::vector<Bytes> parts;
    // This span points into out, so the buffer must not be resized inside the loop.
    if (i > 0) parts.emplace_back(out.data() + (i - 1) * n, n);
    for (Bytes p : info) parts.push_back(p);
    Mac(h, prk, parts, Bytes(&counter, 1), out.data() + i * n);
  }
  // Shrinking the vector would leave the unused key bytes in memory, so they are wiped first.
  OPENSSL_cleanse(out.data() + length, out.size() - length);
  out.resize(length);
  return out;
}

std::size_t KeySize(Cipher c) { return c == Cipher::kAes128Gcm ? 16 : 32; }

// The key must have KeySize(c) bytes and the nonce 12; only their pointers reach libcrypto, so a
// wrong length would go unnoticed here.
std::vector<uint8_t> Seal(Cipher c, Bytes key, Bytes nonce, Bytes aad, Bytes plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(plain.size() + kTagSize);
  int len = 0, fin = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), Evp(c), nullptr, key.data(), nonce.data()) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()) == 1;
  if (!ok) throw std::runtime_error("hpke: seal failed");
  return out;
}

std::optional<std::vector<uint8_t>> Open(Cipher c, Bytes key, Bytes nonce, Bytes aad, Bytes sealed) {
  // Exactly 16 bytes is still valid: a tag over an empty message.
  if (sealed.size() < kTagSize) return std::nullopt;
  const std::size_t n = sealed.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(n);
  uint8_t tag[kTagSize];
  std::copy(sealed.begin() + n, sealed.end(), tag);
  int len = 0, fin = 0;
  // The plaintext is written to out before the tag has been checked; EVP_DecryptFinal_ex does
  // that, so the expected tag must be set before it.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), Evp(c), nullptr, key.data(), nonce.data()) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1;
  if (!ok) {
    // Unauthenticated plaintext must not stay behind in the freed buffer.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace zelk::hpke::detail
