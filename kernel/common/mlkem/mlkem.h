// ML-KEM-768, the module-lattice key encapsulation mechanism (FIPS 203), over the SHA-3
// functions of libcrypto. Key generation and encapsulation take their randomness as
// arguments (the deterministic forms) or draw it from the system; decapsulation rejects
// implicitly: a ciphertext that does not re-encrypt to itself yields a pseudo-random secret
// derived from the key's z, in time independent of the secret data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::mlkem {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
// The key-generation seed d || z.
inline constexpr std::size_t kSeedSize = 64;

using SharedSecret = std::array<uint8_t, kSharedSecretSize>;

struct KeyPair {
  std::vector<uint8_t> EncapsulationKey;  // 1184 bytes, public
  std::vector<uint8_t> DecapsulationKey;  // 2400 bytes, secret; wiped on destruction
  KeyPair() = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

struct Encapsulation {
  std::vector<uint8_t> Ciphertext;  // 1088 bytes
  SharedSecret Secret;
};

// ML-KEM.KeyGen_internal(d, z).
KeyPair GenerateKey(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z);
// From the 64-byte seed d || z.
KeyPair GenerateKeyFromSeed(std::span<const uint8_t, kSeedSize> seed);
KeyPair GenerateKey();

// ML-KEM.Encaps_internal(ek, m) after the encapsulation-key check: "mlkem: invalid
// encapsulation key" for a key of the wrong size or with a coefficient not below q.
Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m);
Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek);

// ML-KEM.Decaps after the input checks: "mlkem: invalid decapsulation key" (size, or the
// embedded hash of the encapsulation key does not match), "mlkem: invalid ciphertext" (size).
Result<SharedSecret> Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> ct);

// The encapsulation key held in a decapsulation key.
std::span<const uint8_t> EncapsulationKeyOf(std::span<const uint8_t, kDecapsulationKeySize> dk);

}  // namespace zelk::mlkem
