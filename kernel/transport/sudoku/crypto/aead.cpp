/*
 * Keeps two libcrypto contexts per key, one for sealing and one for opening, and works in the
 * caller's buffer. New picks the cipher and loads the key into both contexts; Seal and Open then
 * pass a null cipher and key with a new nonce, which restarts a context without repeating the key
 * setup. A context carries state from one step to the next, so two Seal calls, or two Open calls,
 * must not overlap, while a Seal and an Open touch separate contexts.
 */
#include "kernel/transport/sudoku/crypto/aead.h"

#include <openssl/evp.h>

namespace zelk::sudoku {
namespace {
EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }
const unsigned char* U(std::span<const std::byte> b) { return reinterpret_cast<const unsigned char*>(b.data()); }
unsigned char* U(std::span<std::byte> b) { return reinterpret_cast<unsigned char*>(b.data()); }
}  // namespace

Result<std::unique_ptr<RecordAEAD>> RecordAEAD::New(std::string_view method, std::span<const std::byte> key) {
  const EVP_CIPHER* cipher = nullptr;
  size_t keyLen = 0;
  if (method == "aes-128-gcm") {
    cipher = EVP_aes_128_gcm();
    keyLen = 16;
  } else if (method == "chacha20-poly1305") {
    cipher = EVP_chacha20_poly1305();
    keyLen = 32;
  } else {
    return Failf("unsupported cipher: {}", method);
  }
  // Surplus bytes are ignored, so one 32-byte key serves either cipher.
  if (key.size() < keyLen) return Failf("key too short: {}", key.size());
  if (EVP_CIPHER_get_iv_length(cipher) != int(kNonceSize)) {
    return Failf("unexpected gcm nonce size: {}", EVP_CIPHER_get_iv_length(cipher));
  }
  // The constructor is private, out of reach of make_unique. From here on an early return frees
  // whichever contexts were made, as EVP_CIPHER_CTX_free accepts null.
  std::unique_ptr<RecordAEAD> a(new RecordAEAD());
  a->enc_ = EVP_CIPHER_CTX_new();
  a->dec_ = EVP_CIPHER_CTX_new();
  if (a->enc_ == nullptr || a->dec_ == nullptr ||
      EVP_EncryptInit_ex(Ctx(a->enc_), cipher, nullptr, U(key.first(keyLen)), nullptr) != 1 ||
      EVP_DecryptInit_ex(Ctx(a->dec_), cipher, nullptr, U(key.first(keyLen)), nullptr) != 1) {
    return Fail(Error("cipher initialisation failed"));
  }
  return a;
}

RecordAEAD::~RecordAEAD() {
  EVP_CIPHER_CTX_free(Ctx(enc_));
  EVP_CIPHER_CTX_free(Ctx(dec_));
}

bool RecordAEAD::Seal(std::span<const std::byte> nonce, std::span<const std::byte> aad, std::span<std::byte> data,
                      std::span<std::byte> tag) {
  EVP_CIPHER_CTX* c = Ctx(enc_);
  int n = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, U(nonce)) != 1) return false;
  // A null output pointer marks the input as associated data, which has to go in before the
  // message itself.
  if (EVP_EncryptUpdate(c, nullptr, &n, U(aad), int(aad.size())) != 1) return false;
  // Without data this step is skipped, and the tag covers the associated data alone.
  if (!data.empty() && EVP_EncryptUpdate(c, U(data), &n, U(data), int(data.size())) != 1) return false;
  if (EVP_EncryptFinal_ex(c, U(data) + data.size(), &n) != 1) return false;
  // The tag can be fetched only after the final step has completed it.
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), U(tag)) == 1;
}

bool RecordAEAD::Open(std::span<const std::byte> nonce, std::span<const std::byte> aad, std::span<std::byte> data,
                      std::span<const std::byte> tag) {
  EVP_CIPHER_CTX* c = Ctx(dec_);
  int n = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, U(nonce)) != 1) return false;
  if (EVP_DecryptUpdate(c, nullptr, &n, U(aad), int(aad.size())) != 1) return false;
  // Plaintext lands in data before the tag is checked, so a caller must discard the buffer when
  // the result is false.
  if (!data.empty() && EVP_DecryptUpdate(c, U(data), &n, U(data), int(data.size())) != 1) return false;
  // The expected tag must be in place before the final step, which does the comparison. The
  // control call takes a non-const pointer, hence the cast.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), const_cast<unsigned char*>(U(tag))) != 1)
    return false;
  return EVP_DecryptFinal_ex(c, U(data) + data.size(), &n) == 1;
}

}  // namespace zelk::sudoku
