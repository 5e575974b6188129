/*
 * Expands one seed into two private keys held as a hybrid pair, then opens a ciphertext into two
 * secrets and hashes them into one.
 */
#include "kernel/common/mlkem/xwing.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "kernel/common/mlkem/hash.h"

namespace zelk::mlkem {
namespace {

// The combiner's label, the six bytes \.//^\ .
constexpr std::array<uint8_t, 6> kLabel = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

}  // namespace

XWingKey XWingKey::FromSeed(std::span<const uint8_t, kXWingSeedSize> seed) {
  std::array<uint8_t, kSeedSize + 32> expanded;
  detail::Shake256({seed}, expanded);
  x25519::Key priv;
  std::memcpy(priv.data(), expanded.data() + kSeedSize, priv.size());
  XWingKey key(
      HybridKeyPair(GenerateKeyFromSeed(std::span<const uint8_t, kSeedSize>(expanded.data(), kSeedSize)), priv));
  // Unlike a plain memset, this wipe is not optimised away for buffers about to go out of scope.
  OPENSSL_cleanse(expanded.data(), expanded.size());
  OPENSSL_cleanse(priv.data(), priv.size());
  return key;
}

Result<SharedSecret> XWingKey::Decapsulate(std::span<const uint8_t> ciphertext) const {
  auto s = key_.Open(ciphertext, Error("mlkem: invalid X-Wing ciphertext", ErrorKind::kInvalidArgument));
  // Must come before the subspan below, which needs a ciphertext of at least kCiphertextSize
  // bytes.
  if (!s) return Fail(s.error());
  SharedSecret out;
  // The input order is part of the scheme; reordering changes every secret.
  detail::Sha3_256({s->kem, s->dh, ciphertext.subspan(kCiphertextSize), key_.X25519Public(), kLabel}, out);
  return out;
}

}  // namespace zelk::mlkem
