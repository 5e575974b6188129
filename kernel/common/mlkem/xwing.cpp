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

XWingKey::XWingKey(KeyPair kem, const x25519::Key& priv)
    : kem_(std::move(kem)), x25519_(priv), x25519_public_(x25519::PublicKey(priv)) {
  public_ = kem_.EncapsulationKey;
  public_.insert(public_.end(), x25519_public_.begin(), x25519_public_.end());
}

XWingKey::~XWingKey() { OPENSSL_cleanse(x25519_.data(), x25519_.size()); }

XWingKey XWingKey::FromSeed(std::span<const uint8_t, kXWingSeedSize> seed) {
  std::array<uint8_t, kSeedSize + 32> expanded;
  detail::Shake256({seed}, expanded);
  x25519::Key priv;
  std::memcpy(priv.data(), expanded.data() + kSeedSize, priv.size());
  XWingKey key(GenerateKeyFromSeed(std::span<const uint8_t, kSeedSize>(expanded.data(), kSeedSize)), priv);
  OPENSSL_cleanse(expanded.data(), expanded.size());
  OPENSSL_cleanse(priv.data(), priv.size());
  return key;
}

Result<SharedSecret> XWingKey::Decapsulate(std::span<const uint8_t> ciphertext) const {
  const Error invalid("mlkem: invalid X-Wing ciphertext", ErrorKind::kInvalidArgument);
  if (ciphertext.size() != kXWingCiphertextSize) return Fail(invalid);
  const auto share = ciphertext.subspan(kCiphertextSize);
  auto dh = x25519::Shared(x25519_, share);
  if (!dh) return Fail(invalid);
  auto kem = mlkem::Decapsulate(kem_.DecapsulationKey, ciphertext.first(kCiphertextSize));
  if (!kem) {
    OPENSSL_cleanse(dh->data(), dh->size());
    return Fail(kem.error());
  }
  SharedSecret out;
  detail::Sha3_256({*kem, *dh, share, x25519_public_, kLabel}, out);
  OPENSSL_cleanse(kem->data(), kem->size());
  OPENSSL_cleanse(dh->data(), dh->size());
  return out;
}

}  // namespace zelk::mlkem
