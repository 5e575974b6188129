// One AEAD key of the record layer (AES-128-GCM or ChaCha20-Poly1305 over libcrypto), kept
// initialised between records: each seal or open only sets the 12-byte nonce. Both ciphers
// append a 16-byte tag.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::sudoku {

class RecordAEAD {
 public:
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kNonceSize = 12;

  // "aes-128-gcm" takes the first 16 bytes of key, "chacha20-poly1305" all 32.
  static Result<std::unique_ptr<RecordAEAD>> New(std::string_view method, std::span<const std::byte> key);
  ~RecordAEAD();
  RecordAEAD(const RecordAEAD&) = delete;
  RecordAEAD& operator=(const RecordAEAD&) = delete;

  // Encrypts data in place and writes the tag to tag (16 bytes).
  bool Seal(std::span<const std::byte> nonce, std::span<const std::byte> aad, std::span<std::byte> data,
            std::span<std::byte> tag);
  // Verifies the tag and decrypts data in place; false when the record does not authenticate.
  bool Open(std::span<const std::byte> nonce, std::span<const std::byte> aad, std::span<std::byte> data,
            std::span<const std::byte> tag);

 private:
  RecordAEAD() = default;
  void* enc_ = nullptr;  // EVP_CIPHER_CTX
  void* dec_ = nullptr;
};

}  // namespace zelk::sudoku
