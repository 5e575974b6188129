// The recipient's half of an ML-KEM-768 + X25519 pair, as the TLS hybrid group and X-Wing both
// hold it: the ML-KEM key pair, the X25519 private key, and the public bytes (the encapsulation
// key followed by the X25519 public key). Secrets are wiped on destruction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/mlkem/mlkem.h"
#include "kernel/common/x25519/x25519.h"

namespace zelk::mlkem {

// The two secrets of one hybrid ciphertext, wiped on destruction.
struct HybridSecrets {
  SharedSecret kem;
  x25519::Key dh;
  ~HybridSecrets();
};

class HybridKeyPair {
 public:
  HybridKeyPair(KeyPair kem, const x25519::Key& priv);
  ~HybridKeyPair();
  HybridKeyPair(HybridKeyPair&&) = default;
  HybridKeyPair& operator=(HybridKeyPair&&) = default;

  const std::vector<uint8_t>& PublicBytes() const { return public_; }
  // The X25519 public key: the last 32 public bytes.
  std::span<const uint8_t> X25519Public() const { return std::span(public_).last(32); }

  // The secrets of a ciphertext made of an ML-KEM ciphertext and the peer's X25519 public key;
  // `invalid` for a ciphertext of the wrong size or a peer key of low order.
  Result<HybridSecrets> Open(std::span<const uint8_t> ciphertext, const Error& invalid) const;

 private:
  KeyPair kem_;
  x25519::Key x25519_;
  std::vector<uint8_t> public_;
};

}  // namespace zelk::mlkem
