/*
 * Holds the recipient's keys of a hybrid exchange and opens ciphertexts with them. The constructor
 * builds the public bytes once, and Open returns both secrets in a struct that wipes itself.
 */
#include "kernel/common/mlkem/hybrid_key.h"

#include <openssl/crypto.h>

namespace zelk::mlkem {

HybridSecrets::~HybridSecrets() {
  OPENSSL_cleanse(kem.data(), kem.size());
  OPENSSL_cleanse(dh.data(), dh.size());
}

// The members are initialised in declaration order, so kem_ is already filled when public_ copies
// the encapsulation key from it.
HybridKeyPair::HybridKeyPair(KeyPair kem, const x25519::Key& priv)
    : kem_(std::move(kem)), x25519_(priv), public_(kem_.EncapsulationKey) {
  const x25519::Key pub = x25519::PublicKey(x25519_);
  public_.insert(public_.end(), pub.begin(), pub.end());
}

HybridKeyPair::~HybridKeyPair() { OPENSSL_cleanse(x25519_.data(), x25519_.size()); }

Result<HybridSecrets> HybridKeyPair::Open(std::span<const uint8_t> ciphertext, const Error& invalid) const {
  if (ciphertext.size() != kCiphertextSize + 32) return Fail(invalid);
  // X25519 goes first, so a refused peer key costs no decapsulation.
  auto dh = x25519::Shared(x25519_, ciphertext.subspan(kCiphertextSize));
  if (!dh) return Fail(invalid);
  HybridSecrets out;
  out.dh = *dh;
  OPENSSL_cleanse(dh->data(), dh->size());
  // The ciphertext size is already right, so an error here concerns the decapsulation key. An
  // altered ciphertext gives a pseudo-random secret instead.
  auto kem = Decapsulate(kem_.DecapsulationKey, ciphertext.first(kCiphertextSize));
  if (!kem) return Fail(kem.error());
  out.kem = *kem;
  OPENSSL_cleanse(kem->data(), kem->size());
  return out;
}

}  // namespace zelk::mlkem
