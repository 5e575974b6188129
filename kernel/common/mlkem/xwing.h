// The X-Wing hybrid KEM (ML-KEM-768 with X25519, SHA3-256 combiner), recipient side: a 32-byte
// seed expands with SHAKE-256 into the ML-KEM seed d || z and the X25519 private key; the
// ciphertext is the ML-KEM ciphertext followed by the sender's X25519 public key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/mlkem/hybrid_key.h"
#include "kernel/common/mlkem/mlkem.h"

namespace zelk::mlkem {

inline constexpr std::size_t kXWingSeedSize = 32;
inline constexpr std::size_t kXWingPublicKeySize = kEncapsulationKeySize + 32;  // 1216
inline constexpr std::size_t kXWingCiphertextSize = kCiphertextSize + 32;       // 1120

class XWingKey {
 public:
  static XWingKey FromSeed(std::span<const uint8_t, kXWingSeedSize> seed);

  // The ML-KEM encapsulation key followed by the X25519 public key.
  const std::vector<uint8_t>& PublicKey() const { return key_.PublicBytes(); }
  // "mlkem: invalid X-Wing ciphertext" for a ciphertext of the wrong size or an X25519 share
  // of low order; a tampered ML-KEM part yields ML-KEM's implicit-rejection secret.
  Result<SharedSecret> Decapsulate(std::span<const uint8_t> ciphertext) const;

 private:
  explicit XWingKey(HybridKeyPair key) : key_(std::move(key)) {}

  HybridKeyPair key_;
};

}  // namespace zelk::mlkem
