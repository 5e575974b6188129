/*
 * Wraps libcrypto's EVP interface for sealing and opening messages and for a continuing keystream.
 * NewAEAD and NewCTR derive a 32-byte key with BLAKE3, hand it to the object and wipe their own
 * copy. An AEAD sets up a cipher context on the first use of a direction and afterwards changes
 * just the nonce. Seal and Open on one object share one counter, so both ends must process the
 * same messages in the same order.
 */
#include "kernel/transport/vless/encryption/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "kernel/common/blake3/blake3.h"

namespace zelk::vless::encryption {

const NonceBytes kMaxNonce = [] {
  NonceBytes n;
  n.fill(std::byte{0xFF});
  return n;
}();

bool PreferAES() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
                          __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
  return has;
#elif defined(__aarch64__)
  // The ARMv8 crypto extension carries AES and the carry-less multiply together; libcrypto
  // uses both when present.
  return true;
#else
  return false;
#endif
}

void IncreaseNonce(NonceBytes& nonce) {
  // Carries from the last byte towards the first: a counter ending in 00 FF becomes 01 00, and the
  // loop stops at the first byte that did not wrap. Testing i before the decrement keeps the
  // unsigned index from running below zero.
  for (size_t i = nonce.size(); i-- > 0;) {
    nonce[i] = std::byte(uint8_t(nonce[i]) + 1);
    if (nonce[i] != std::byte{0}) return;
  }
}

Error ErrAuthentication() { return Error("cipher: message authentication failed"); }

struct AEAD::Ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

AEAD::AEAD(std::span<const std::byte> key32, bool use_aes) : aes_(use_aes) {
  if (key32.size() != key_.size()) throw std::invalid_argument("vless encryption: AEAD key size");
  std::memcpy(key_.data(), key32.data(), key_.size());
}

AEAD::~AEAD() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The encrypt flag must match the slot, since a context keeps the direction given at its setup.
// The key is loaded once here; the nonce stays null because Seal and Open supply it per message.
AEAD::Ctx& AEAD::Get(std::unique_ptr<Ctx>& slot, bool encrypt) {
  if (!slot) {
    slot = std::make_unique<Ctx>();
    const EVP_CIPHER* c = aes_ ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
    if (!slot->ctx || EVP_CipherInit_ex(slot->ctx, c, nullptr, reinterpret_cast<const uint8_t*>(key_.data()), nullptr,
                                        encrypt ? 1 : 0) != 1) {
      throw std::runtime_error("vless encryption: cipher setup failed");
    }
  }
  return *slot;
}

namespace {

const uint8_t* U8(const std::byte* p) { return reinterpret_cast<const uint8_t*>(p); }
uint8_t* U8(std::byte* p) { return reinterpret_cast<uint8_t*>(p); }

}  // namespace

void AEAD::Seal(std::span<const std::byte> plain, std::byte* out, std::span<const std::byte> aad,
                const NonceBytes* nonce) {
  // The increment comes before use, so a fresh counter of zero seals its first message with nonce
  // 1, and the stored value is the last nonce used.
  if (!nonce) {
    IncreaseNonce(Nonce);
    nonce = &Nonce;
  }
  EVP_CIPHER_CTX* ctx = Get(seal_, true).ctx;
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, U8(nonce->data()), 1) == 1;
  if (ok && !aad.empty()) ok = EVP_CipherUpdate(ctx, nullptr, &n, U8(aad.data()), int(aad.size())) == 1;
  if (ok && !plain.empty()) ok = EVP_CipherUpdate(ctx, U8(out), &n, U8(plain.data()), int(plain.size())) == 1;
  // Finalizing yields no further bytes in these modes but completes the tag, so it has to come
  // before the tag is fetched.
  ok = ok && EVP_CipherFinal_ex(ctx, U8(out) + plain.size(), &n) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), U8(out) + plain.size()) == 1;
  if (!ok) throw std::runtime_error("vless encryption: seal failed");
}

Result<void> AEAD::Open(std::span<const std::byte> sealed, std::byte* out, std::span<const std::byte> aad,
                        const NonceBytes* nonce) {
  if (!nonce) {
    IncreaseNonce(Nonce);
    nonce = &Nonce;
  }
  if (sealed.size() < kTagSize) return Fail(ErrAuthentication());
  size_t len = sealed.size() - kTagSize;
  // The tag is copied first: with in-place opening it lies behind the plaintext being written.
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + len, kTagSize);
  EVP_CIPHER_CTX* ctx = Get(open_, false).ctx;
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, U8(nonce->data()), 0) == 1;
  if (ok && !aad.empty()) ok = EVP_CipherUpdate(ctx, nullptr, &n, U8(aad.data()), int(aad.size())) == 1;
  // Plaintext reaches out before the final call checks the tag; on failure the caller must discard
  // whatever was written.
  if (ok && len) ok = EVP_CipherUpdate(ctx, U8(out), &n, U8(sealed.data()), int(len)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, U8(out) + len, &n) == 1;
  if (!ok) return Fail(ErrAuthentication());
  return {};
}

AEADPtr NewAEAD(std::span<const std::byte> ctx, std::span<const std::byte> key, bool use_aes) {
  auto k = blake3::DeriveKey(std::string_view(reinterpret_cast<const char*>(ctx.data()), ctx.size()), key, 32);
  auto aead = std::make_unique<AEAD>(k, use_aes);
  OPENSSL_cleanse(k.data(), k.size());
  return aead;
}

CTR::CTR(std::span<const std::byte> key32, std::span<const std::byte, 16> iv) {
  auto* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, U8(key32.data()), U8(iv.data())) != 1) {
    // A throwing constructor does not run the destructor, so the context is freed here; freeing
    // null does nothing when the allocation itself failed.
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("vless encryption: CTR setup failed");
  }
  ctx_ = ctx;
}

CTR::~CTR() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void CTR::XORKeyStream(std::span<std::byte> b) {
  int n = 0;
  if (b.empty()) return;
  // Counter mode encrypts and decrypts with the same XOR, so this call serves both. The context
  // keeps its position even inside a block, so masking 5 bytes and then 5 more equals masking 10
  // at once.
  if (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), U8(b.data()), &n, U8(b.data()), int(b.size())) != 1) {
    throw std::runtime_error("vless encryption: CTR failed");
  }
}

CTRPtr NewCTR(std::span<const std::byte> key, std::span<const std::byte, 16> iv) {
  auto k = blake3::DeriveKey("VLESS", key, 32);
  auto ctr = std::make_unique<CTR>(k, iv);
  OPENSSL_cleanse(k.data(), k.size());
  return ctr;
}

void RandomBytes(std::span<std::byte> out) {
  if (out.empty()) return;
  if (RAND_bytes(U8(out.data()), int(out.size())) != 1) throw std::runtime_error("vless encryption: no randomness");
}

}  // namespace zelk::vless::encryption
