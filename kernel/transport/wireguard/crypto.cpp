/*
 * Hashing and keyed hashing go through OpenSSL, authenticated encryption and random bytes through
 * libsodium. Kdf is built on Hmac and Hmac on Blake2s, while Mac uses the keyed mode of BLAKE2s
 * itself and gives different results from Hmac. The ChaCha20-Poly1305 functions turn a counter
 * into their nonce through Nonce; the XChaCha20-Poly1305 pair takes the whole nonce from its
 * caller. The OpenSSL algorithm handles are fetched on first use and shared from then on, while
 * hashing contexts are made and freed in each call.
 */
#include "kernel/transport/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

namespace zelk::transport::wireguard {
namespace {

constexpr size_t kBlockSize = 64;

const EVP_MD* Blake2sMd() {
  // Fetching looks the algorithm up by name, so the handle is kept for the life of the process
  // instead of being fetched for every hash.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_BLAKE2SMAC, nullptr);
  return mac;
}

void Nonce(uint64_t counter, uint8_t out[12]) {
  // Four zero bytes, then the counter with its low byte first: counter 1 gives 00 00 00 00 01 and
  // seven more zeros.
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void SodiumOnce() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until it has finished.
  std::call_once(once, [] { (void)sodium_init(); });
}

}  // namespace

Hash Blake2s(std::initializer_list<Bytes> parts) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, Blake2sMd(), nullptr);
  // Nothing separates the parts, so the hash is that of one joined buffer and does not show where
  // a part ended.
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac16 Mac(Bytes key, Bytes input) {
  Mac16 out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  size_t size = out.size();
  // BLAKE2s mixes its output length into the hash, so a 16-byte MAC is not the first half of a
  // 32-byte one. params points at size, which must outlive the init call.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, input.data(), input.size());
  size_t n = 0;
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Hash Hmac(Bytes key, Bytes input) {
  // RFC 2104 over BLAKE2s; keys here are never longer than a block.
  std::array<uint8_t, kBlockSize> ipad{}, opad{};
  std::memcpy(ipad.data(), key.data(), std::min(key.size(), kBlockSize));
  // Copied before either pad is XORed, so that both start from the key padded with zeros to 64
  // bytes.
  opad = ipad;
  for (auto& b : ipad) b ^= 0x36;
  for (auto& b : opad) b ^= 0x5c;
  const Hash inner = Blake2s({ipad, input});
  return Blake2s({opad, inner});
}

void Kdf(Bytes key, Bytes input, std::span<Key> out) {
  // The input is condensed into t0 once, and every output is then keyed with t0. Output i does not
  // depend on how many are asked for.
  const Hash t0 = Hmac(key, input);
  Hash prev{};
  for (size_t i = 0; i < out.size(); ++i) {
    std::array<uint8_t, 33> msg{};
    size_t len = 0;
    if (i > 0) {
      std::memcpy(msg.data(), prev.data(), prev.size());
      len = prev.size();
    }
    // The first message is the single byte 1; later ones are the previous 32-byte output and their
    // number, 33 bytes in all.
    msg[len++] = static_cast<uint8_t>(i + 1);
    prev = Hmac(t0, Bytes(msg.data(), len));
    out[i] = prev;
  }
}

// One key must never see the same counter twice, since a repeated nonce breaks the cipher. The tag
// follows the ciphertext, so a 32-byte key takes 48 bytes of out.
void Seal(const Key& key, uint64_t counter, Bytes in, Bytes ad, std::span<uint8_t> out) {
  uint8_t nonce[12];
  Nonce(counter, nonce);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, in.data(), in.size(), ad.data(), ad.size(), nullptr, nonce,
                                            key.data());
}

bool Open(const Key& key, uint64_t counter, Bytes in, Bytes ad, std::span<uint8_t> out) {
  if (in.size() < kTagSize) return false;
  uint8_t nonce[12];
  Nonce(counter, nonce);
  unsigned long long n = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, in.data(), in.size(), ad.data(), ad.size(),
                                                   nonce, key.data()) == 0;
}

void SealInPlace(const Key& key, uint64_t counter, uint8_t* data, size_t len) {
  uint8_t nonce[12];
  Nonce(counter, nonce);
  unsigned long long tag = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(data, data + len, &tag, data, len, nullptr, 0, nullptr, nonce,
                                                     key.data());
}

bool OpenInPlace(const Key& key, uint64_t counter, uint8_t* data, size_t lenWithTag) {
  if (lenWithTag < kTagSize) return false;
  uint8_t nonce[12];
  Nonce(counter, nonce);
  // The check above keeps this subtraction from wrapping round to a huge length.
  const size_t len = lenWithTag - kTagSize;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(data, nullptr, data, len, data + len, nullptr, 0, nonce,
                                                            key.data()) == 0;
}

// nonce must hold 24 bytes, as only its pointer reaches the cipher.
void XSeal(const Key& key, Bytes nonce, Bytes in, Bytes ad, std::span<uint8_t> out) {
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, in.data(), in.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), key.data());
}

bool XOpen(const Key& key, Bytes nonce, Bytes in, Bytes ad, std::span<uint8_t> out) {
  if (in.size() < kTagSize) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, in.data(), in.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  SodiumOnce();
  randombytes_buf(out.data(), out.size());
}

}  // namespace zelk::transport::wireguard
