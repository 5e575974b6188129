// The hybrid TLS key exchange X25519MLKEM768 (group 0x11ec): the client's share is its ML-KEM-768
// encapsulation key followed by its X25519 public key, the server's share the ML-KEM
// ciphertext followed by its X25519 public key, and the shared secret the ML-KEM secret
// followed by the X25519 secret (64 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/mlkem/hybrid_key.h"
#include "kernel/common/mlkem/mlkem.h"
#include "kernel/common/x25519/x25519.h"

namespace zelk::mlkem {

inline constexpr uint16_t kX25519MLKEM768 = 0x11ec;
inline constexpr std::size_t kHybridClientShareSize = kEncapsulationKeySize + 32;  // 1216
inline constexpr std::size_t kHybridServerShareSize = kCiphertextSize + 32;        // 1120
inline constexpr std::size_t kHybridSecretSize = kSharedSecretSize + 32;           // 64

// The client's private half of one X25519MLKEM768 key share.
class HybridClientKey {
 public:
  static HybridClientKey Generate();
  // From keys the caller chose: the ML-KEM seed d || z and the X25519 private key.
  static HybridClientKey FromKeys(std::span<const uint8_t, kSeedSize> seed, const x25519::Key& priv);

  // The key_exchange bytes of the client's KeyShareEntry.
  const std::vector<uint8_t>& KeyShare() const { return key_.PublicBytes(); }
  // The shared secret from the server's key_exchange bytes: "mlkem: invalid X25519MLKEM768
  // key share" for a share of the wrong size or an X25519 key of low order.
  Result<std::vector<uint8_t>> SharedSecret(std::span<const uint8_t> server_share) const;

 private:
  explicit HybridClientKey(HybridKeyPair key) : key_(std::move(key)) {}

  HybridKeyPair key_;
};

struct HybridServerResult {
  std::vector<uint8_t> KeyShare;  // the server's key_exchange bytes
  std::vector<uint8_t> Secret;    // 64 bytes
};

// The server's answer to a client's key_exchange bytes, with fresh randomness or with the
// caller's ML-KEM message m and X25519 private key. Errors: "mlkem: invalid X25519MLKEM768 key
// share" (size, encapsulation-key check, low-order X25519 key).
Result<HybridServerResult> HybridRespond(std::span<const uint8_t> client_share);
Result<HybridServerResult> HybridRespond(std::span<const uint8_t> client_share, std::span<const uint8_t, 32> m,
                                         const x25519::Key& priv);

}  // namespace zelk::mlkem
