/*
 * Combines ML-KEM-768 and X25519 into one TLS key exchange. The client keeps a HybridKeyPair and
 * sends its public bytes; HybridRespond splits them, runs both exchanges and returns the server's
 * share with the joined secret; the client then opens that share to get the same 64 bytes. In
 * shares and secrets alike the ML-KEM part comes first, and both sides must keep that order.
 */
#include "kernel/common/mlkem/hybrid.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace zelk::mlkem {
namespace {

Error InvalidShare() { return Error("mlkem: invalid X25519MLKEM768 key share", ErrorKind::kInvalidArgument); }

std::vector<uint8_t> Join(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

HybridClientKey HybridClientKey::Generate() {
  return HybridClientKey(HybridKeyPair(GenerateKey(), x25519::GeneratePrivate()));
}

HybridClientKey HybridClientKey::FromKeys(std::span<const uint8_t, kSeedSize> seed, const x25519::Key& priv) {
  return HybridClientKey(HybridKeyPair(GenerateKeyFromSeed(seed), priv));
}

Result<std::vector<uint8_t>> HybridClientKey::SharedSecret(std::span<const uint8_t> server_share) const {
  // Open returns the error passed in for a wrong size or a refused X25519 key. The separate
  // secrets in s are wiped when it goes out of scope, and the joined copy goes to the caller.
  auto s = key_.Open(server_share, InvalidShare());
  if (!s) return Fail(s.error());
  return Join(s->kem, s->dh);
}

Result<HybridServerResult> HybridRespond(std::span<const uint8_t> client_share, std::span<const uint8_t, 32> m,
                                         const x25519::Key& priv) {
  // The exact size, 1184 + 32 = 1216, must be settled first: it keeps first() and subspan() in
  // range and leaves exactly 32 bytes for the X25519 key.
  if (client_share.size() != kHybridClientShareSize) return Fail(InvalidShare());
  auto kem = Encapsulate(client_share.first(kEncapsulationKeySize), m);
  // Encapsulate's own message is replaced, so a bad encapsulation key and a bad X25519 key report
  // the same error.
  if (!kem) return Fail(InvalidShare());
  auto dh = x25519::Shared(priv, client_share.subspan(kEncapsulationKeySize));
  if (!dh) return Fail(InvalidShare());
  HybridServerResult out;
  out.KeyShare = Join(kem->Ciphertext, x25519::PublicKey(priv));
  out.Secret = Join(kem->Secret, *dh);
  // Both secrets now live on in out.Secret, so these separate copies are wiped.
  OPENSSL_cleanse(kem->Secret.data(), kem->Secret.size());
  OPENSSL_cleanse(dh->data(), dh->size());
  return out;
}

Result<HybridServerResult> HybridRespond(std::span<const uint8_t> client_share) {
  std::array<uint8_t, 32> m;
  // Without random bytes m would be uninitialised, so this throws instead of going on.
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) {
    throw std::runtime_error("mlkem: no random bytes");
  }
  x25519::Key priv = x25519::GeneratePrivate();
  auto out = HybridRespond(client_share, m, priv);
  // Whoever knows m and the public key can recompute the ML-KEM secret, so m is wiped just like
  // the private key.
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(priv.data(), priv.size());
  return out;
}

}  // namespace zelk::mlkem
