/*
 * Wraps libcrypto's X25519 operations around raw 32-byte keys. Each call builds its key objects
 * afresh and frees them through owning pointers on every return path. Key generation and public
 * key derivation throw on failure, while the exchange returns nullopt, so a bad peer key is an
 * ordinary result.
 */
#include "kernel/common/x25519/x25519.h"

#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zelk::x25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Holds null when libcrypto cannot build the key, so callers test it before use.
Pkey Private(const Key& priv) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

}  // namespace

Key GeneratePrivate() {
  Key k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
    throw std::runtime_error("x25519: no random bytes");
  }
  return k;
}

Key PublicKey(const Key& priv) {
  Pkey key = Private(priv);
  Key out{};
  // Goes in as the buffer's capacity and comes back as the count written, hence the check against
  // 32 afterwards.
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("x25519: public key failed");
  }
  return out;
}

std::optional<Key> Shared(const Key& priv, std::span<const uint8_t> peer) {
  if (peer.size() != 32) return std::nullopt;
  Pkey ours = Private(priv);
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!ours || !theirs) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  Key out{};
  std::size_t len = out.size();
  // libcrypto already refuses a low-order peer; the zero check keeps that promise explicit.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    return std::nullopt;
  }
  const Key zero{};
  // The compare takes the same time wherever the bytes differ, as the output is secret.
  if (CRYPTO_memcmp(out.data(), zero.data(), out.size()) == 0) return std::nullopt;
  return out;
}

}  // namespace zelk::x25519
