// Hybrid Public Key Encryption (RFC 9180), base mode: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256
// and HKDF-SHA384, AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305. The sender's setup yields
// the encapsulated key and a context that seals; the recipient's a context that opens. Each
// context numbers its messages (the nonce is the base nonce XOR the sequence number) and
// exports secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::hpke {

using Bytes = std::span<const uint8_t>;

inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
// X-Wing (ML-KEM-768 + X25519); decapsulated outside this package (SetupBaseRFromSecret).
inline constexpr uint16_t kKemXWing = 0x647a;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kKdfHkdfSha384 = 0x0002;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

struct Suite {
  uint16_t Kem = kKemX25519HkdfSha256;
  uint16_t Kdf = kKdfHkdfSha256;
  uint16_t Aead = kAeadAes128Gcm;
};
// True for the identifiers above.
bool Supported(const Suite& suite);

struct KeyPair {
  std::vector<uint8_t> Private;  // wiped on destruction
  std::vector<uint8_t> Public;
  KeyPair() = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// A fresh key pair of the KEM, and DeriveKeyPair(ikm) of the RFC.
Result<KeyPair> GenerateKeyPair(uint16_t kem);
Result<KeyPair> DeriveKeyPair(uint16_t kem, Bytes ikm);
// The public key of a private key.
Result<std::vector<uint8_t>> PublicKeyOf(uint16_t kem, Bytes priv);

class Context {
 public:
  // The next message sealed or opened; "hpke: message limit reached" once the sequence number
  // would wrap, "hpke: open failed" when the message does not authenticate (the sequence
  // number then stays, so the next message may still open).
  Result<std::vector<uint8_t>> Seal(Bytes aad, Bytes plain);
  Result<std::vector<uint8_t>> Open(Bytes aad, Bytes sealed);
  // "hpke: export length too large" above 255 * Nh bytes.
  Result<std::vector<uint8_t>> Export(Bytes exporter_context, std::size_t length) const;

  const Suite& suite() const { return suite_; }

  Context(Context&&) = default;
  Context& operator=(Context&&) = default;
  ~Context();

 private:
  friend Context KeySchedule(const Suite&, Bytes, Bytes);
  Context() = default;
  std::vector<uint8_t> Nonce() const;

  Suite suite_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> base_nonce_;
  std::vector<uint8_t> exporter_secret_;
  uint64_t seq_ = 0;
};

struct Sender {
  std::vector<uint8_t> Enc;
  Context Ctx;
};

// "hpke: unsupported suite", "hpke: invalid public key" (wrong size or of low order).
Result<Sender> SetupBaseS(const Suite& suite, Bytes pkR, Bytes info);
// With the ephemeral key derived from ikmE, as the RFC's test vectors do.
Result<Sender> SetupBaseS(const Suite& suite, Bytes pkR, Bytes info, Bytes ikmE);
// "hpke: unsupported suite", "hpke: invalid encapsulated key", "hpke: invalid private key".
Result<Context> SetupBaseR(const Suite& suite, Bytes enc, Bytes skR, Bytes info);
// The recipient's context from the secret of a KEM that the caller decapsulated itself; the
// suite's KEM identifier only enters the key schedule. "hpke: unsupported suite" for a KDF or
// AEAD not listed above.
Result<Context> SetupBaseRFromSecret(const Suite& suite, Bytes shared_secret, Bytes info);

}  // namespace zelk::hpke
