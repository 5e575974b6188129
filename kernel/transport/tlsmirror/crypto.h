// The key schedule of TLSMirror and its record cipher. Every key derives from the 32-byte
// primary key and, per carrier, from the two handshake randoms (HKDF-Expand over SHA-256,
// RFC 5869, with the input used directly as the pseudorandom key). Hidden records are sealed
// with AES-128-GCM under an 8-byte counter nonce XORed into a 12-byte mask; the sequence
// watermark is a bare XChaCha20 key stream. None of these objects locks: each has one user.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::tlsmirror {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Random = std::array<uint8_t, 32>;
using RecordKey = std::array<uint8_t, 16>;
using NonceMask = std::array<uint8_t, 12>;

inline constexpr size_t kPrimaryKeySize = 32;
inline constexpr size_t kTagSize = 16;

// Standard padded base64 of exactly 32 bytes. Errors: "missing tlsmirror primary key",
// "tlsmirror primary key must be standard base64 and decode to 32 bytes".
Result<Bytes> DecodePrimaryKey(std::string_view text);

// Record key and nonce mask of one direction ("tlsmirror: invalid primary key size").
struct EncryptionKey {
  RecordKey key;
  NonceMask mask;
};
Result<EncryptionKey> deriveEncryptionKey(ByteView primaryKey, std::string_view label, const Random& clientRandom,
                                          const Random& serverRandom);

struct WatermarkKey {
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 24> nonce;
};
Result<WatermarkKey> deriveSequenceWatermarkingKey(ByteView primaryKey, std::string_view label,
                                                   const Random& clientRandom, const Random& serverRandom);

// 16 bytes from the primary key alone and an info text.
Result<RecordKey> deriveSecondaryKey(ByteView primaryKey, std::string_view info);

// The unauthenticated XChaCha20 key stream of the watermark, from block 0 on.
class KeyStream {
 public:
  KeyStream(const WatermarkKey& key);
  // XORs the next p.size() bytes of the stream into p.
  void XOR(std::span<uint8_t> p);

 private:
  WatermarkKey key_;
  std::array<uint8_t, 64> block_{};
  uint64_t counter_ = 0;
  size_t used_ = 64;
};
Result<std::unique_ptr<KeyStream>> newSequenceWatermark(ByteView primaryKey, std::string_view label,
                                                        const Random& clientRandom, const Random& serverRandom);

// AES-GCM whose 12-byte nonce is the mask with bytes 4..11 XORed by an 8-byte nonce.
class xorNonceAEAD {
 public:
  // "tlsmirror: invalid nonce mask size" unless the mask has 12 bytes.
  static Result<std::unique_ptr<xorNonceAEAD>> New(ByteView key, ByteView mask);
  ~xorNonceAEAD();
  xorNonceAEAD(const xorNonceAEAD&) = delete;
  xorNonceAEAD& operator=(const xorNonceAEAD&) = delete;

  static constexpr size_t NonceSize() { return 8; }
  static constexpr size_t Overhead() { return kTagSize; }
  // Writes plaintext.size() + 16 bytes (ciphertext, tag) to out; out may be the plaintext.
  void Seal(const uint8_t nonce[8], ByteView plaintext, uint8_t* out);
  // Writes the ciphertext.size() - 16 plaintext bytes to out (which must not overlap it, so
  // a record that does not open stays as it came); false when the tag does not verify.
  [[nodiscard]] bool Open(const uint8_t nonce[8], ByteView ciphertext, uint8_t* out);

 private:
  xorNonceAEAD() = default;
  void Nonce(const uint8_t nonce[8], uint8_t out[12]) const;

  NonceMask mask_{};
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
};

// 8-byte counters: little-endian for the record nonces, big-endian for TLS 1.2 explicit
// nonces. Next adds one (wrapping silently) and returns the counter after it.
struct nonceGenerator {
  std::array<uint8_t, 8> next{};
  const std::array<uint8_t, 8>& Next();
};
struct explicitNonceGenerator {
  std::array<uint8_t, 8> next{};
  const std::array<uint8_t, 8>& Next();
};

// One writer's sealing side: the counter starts at all ones, so the first nonce is zero.
class encryptor {
 public:
  static Result<std::unique_ptr<encryptor>> New(ByteView key, ByteView mask);
  static constexpr size_t NonceSize() { return xorNonceAEAD::NonceSize(); }
  static constexpr size_t Overhead() { return xorNonceAEAD::Overhead(); }
  // Seals plaintext under the next nonce into out (plaintext.size() + 16 bytes).
  void Seal(ByteView plaintext, uint8_t* out);

 private:
  nonceGenerator nonce_;
  std::unique_ptr<xorNonceAEAD> aead_;
};

// One reader's opening side. A record that fails to open consumes no nonce: the next one is
// tried under the same counter value.
class decryptor {
 public:
  static Result<std::unique_ptr<decryptor>> New(ByteView key, ByteView mask);
  static constexpr size_t NonceSize() { return xorNonceAEAD::NonceSize(); }
  // Writes the plaintext (ciphertext.size() - 16 bytes) to out; false when it does not open.
  [[nodiscard]] bool Open(ByteView ciphertext, uint8_t* out);

 private:
  nonceGenerator nonce_;
  std::unique_ptr<xorNonceAEAD> aead_;
  std::optional<std::array<uint8_t, 8>> next_nonce_;
};

}  // namespace zelk::tlsmirror
