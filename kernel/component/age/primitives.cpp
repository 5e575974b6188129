/*
 * Wraps libcrypto behind functions that take and return plain arrays and strings. Keys are derived
 * with HKDF, scrypt or X25519, and the resulting 32-byte values fit the key parameters of the MAC
 * and the sealing functions. Bad input from outside comes back as nullopt, or as an error for
 * scrypt, while a failing HKDF, Seal or X25519Base throws. Nothing is shared between calls: each
 * cipher or key context is made, used and freed within one call.
 */
#include "kernel/component/age/primitives.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

namespace zelk::age::detail {
namespace {

// Deleters for unique_ptr, so contexts and keys are freed on the early returns and throws as well.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// libcrypto takes unsigned bytes. A view need not end in a zero byte, so its size has to be passed
// beside this pointer.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A character's position is its 6-bit value; EncodeRaw indexes it directly and DecodeRaw inverts
// it.
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// The view borrows the bytes, so the buffer must outlive it.
std::string_view AsText(const uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

Key32 HKDF(std::string_view ikm, std::string_view salt, std::string_view info) {
  Key32 out{};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // Goes in as the room available in the output and comes back as the length written.
  std::size_t len = out.size();
  // The order matters: derive_init must come before the parameters, and derive last. The
  // short-circuit stops at the first step that fails.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), U(salt), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), U(ikm), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), U(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0) {
    throw std::runtime_error("HKDF-SHA256 failed");
  }
  return out;
}

// A SHA-256 MAC is 32 bytes, so it fills a Key32 exactly.
Key32 HMACSHA256(const Key32& key, std::string_view message) {
  Key32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(message), message.size(), out.data(), &len);
  return out;
}

// The input is the ciphertext followed by its 16-byte tag. Exactly 16 bytes is valid in form and
// opens to an empty string; anything shorter has no room for a tag.
std::optional<std::string> Open(const Key32& key, const std::array<uint8_t, 12>& nonce, std::string_view sealed) {
  if (sealed.size() < 16) return std::nullopt;
  const std::size_t n = sealed.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // DecryptUpdate fills this before the tag is checked, so it must not leave the function unless
  // DecryptFinal succeeds. The tag has to be set before that final call.
  std::string out(n, '\0');
  int len = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, U(sealed),
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char*>(U(sealed.substr(n)))) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    return std::nullopt;
  }
  return out;
}

// The caller must not use a nonce twice under the same key. The result is 16 bytes longer than the
// input, with the tag at the end, which is the layout Open expects.
std::string Seal(const Key32& key, const std::array<uint8_t, 12>& nonce, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, o + plain.size()) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 failed");
  }
  return out;
}

std::optional<Key32> X25519(const Key32& scalar, const Key32& point) {
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!priv || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key32 out{};
  std::size_t len = out.size();
  // libcrypto refuses an all-zero result (a low-order point), as the format requires.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    return std::nullopt;
  }
  // Checks for the all-zero secret once more, in constant time because the value is secret.
  Key32 zero{};
  if (CRYPTO_memcmp(out.data(), zero.data(), out.size()) == 0) return std::nullopt;
  return out;
}

// libcrypto computes the public key when it loads the private one, so reading it back gives the
// scalar times the base point.
Key32 X25519Base(const Key32& scalar) {
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Key32 out{};
  std::size_t len = out.size();
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1) {
    throw std::runtime_error("X25519 failed");
  }
  return out;
}

Result<Key32> Scrypt(std::string_view passphrase, std::string_view salt, int log2_n) {
  Key32 out{};
  // N is a power of two: log2_n 18 gives 262144, which at r = 8 needs 256 MiB, and the limit below
  // becomes 320 MiB.
  const uint64_t n = uint64_t{1} << log2_n;
  // 128 * r * N bytes of memory, with some room.
  const uint64_t max_mem = 128ull * 8 * n + (uint64_t{64} << 20);
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), U(salt), salt.size(), n, 8, 1, max_mem, out.data(),
                     out.size()) != 1) {
    return Fail(Error("scrypt failed"));
  }
  return out;
}

std::optional<std::string> DecodeRaw(std::string_view text) {
  int8_t table[256];
  // -1 marks what is outside the alphabet, which includes '=' and line breaks.
  for (auto& t : table) t = -1;
  for (std::size_t i = 0; i < kStd.size(); ++i) table[static_cast<unsigned char>(kStd[i])] = static_cast<int8_t>(i);
  // One character over a multiple of four carries 6 bits, too few for a byte, and EncodeRaw never
  // produces such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc harmlessly, as fewer than 8 are pending between characters.
    // "QUI" gives 'A' after U and 'B' after I, with two zero bits left; "QUJ" leaves 01 and is
    // refused.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // Canonical: the bits left over must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string EncodeRaw(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = acc << 8 | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kStd[acc >> bits & 63]);
    }
  }
  // Pads the last bits with zeros on the right: the single byte 'A' (65) gives 16, then 1 shifted
  // to 16, so "QQ".
  if (bits > 0) out.push_back(kStd[acc << (6 - bits) & 63]);
  return out;
}

// Different lengths return at once, so only the contents are compared in constant time.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelk::age::detail
