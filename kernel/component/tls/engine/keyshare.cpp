/*
 * Makes key pairs and turns a peer's public bytes into a shared secret, through libcrypto's EVP
 * keys. EcdheShare covers X25519, P-256 and P-384; HybridShare pairs an X25519 share with an
 * ML-KEM-768 decapsulator passed in by the caller. A client creates a share, sends Public and
 * calls Agree with the answer, while AnswerShare does the server's whole turn in one call. Secrets
 * are returned in SecretBytes, which wipes its buffer when destroyed or replaced.
 */
#include "kernel/component/tls/engine/keyshare.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "kernel/component/tls/engine/constants.h"

namespace zelk::tls {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

const char* CurveName(uint16_t group) {
  switch (group) {
    case kGroupP256:
      return "P-256";
    case kGroupP384:
      return "P-384";
    default:
      return nullptr;
  }
}

// Any group but P-384 yields 32, so the group has to be checked first, as PeerKey does with
// CurveName. A P-256 point is then 1 + 2 * 32 = 65 bytes, a P-384 one 97.
size_t ScalarSize(uint16_t group) { return group == kGroupP384 ? 48 : 32; }

Pkey PeerKey(uint16_t group, ByteView peer) {
  if (group == kGroupX25519) {
    if (peer.size() != 32) return nullptr;
    // Any 32 bytes are taken as an X25519 key here; a small-order point is caught later by the
    // zero check in Derive.
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  }
  const char* curve = CurveName(group);
  // Uncompressed points only.
  if (!curve || peer.size() != 1 + 2 * ScalarSize(group) || peer[0] != 4) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peer.data()), peer.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    return nullptr;
  }
  // Ownership is taken before the curve check so that a refusal frees the key.
  Pkey out(key);
  // fromdata does not check that the point lies on the curve.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return out;
}

Result<SecretBytes> Derive(EVP_PKEY* mine, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0) {
    return Fail(Error("tls: key agreement failed"));
  }
  Bytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Error("tls: key agreement failed"));
  }
  out.resize(n);
  SecretBytes secret(std::move(out));
  // An all-zero X25519 result means a small-order peer point.
  uint8_t any = 0;
  // The bytes are ORed together without an early exit, so the time taken does not depend on the
  // secret.
  for (uint8_t b : secret.View()) any |= b;
  if (any == 0) return Fail(Error("tls: key agreement failed"));
  return secret;
}

class HybridShare final : public KeyShare {
 public:
  HybridShare(std::unique_ptr<KemDecapsulator> kem, std::unique_ptr<EcdheShare> x)
      : kem_(std::move(kem)), x25519_(std::move(x)) {
    // Reads go through the members, as the parameters have already been moved from. The public
    // value is 1184 bytes of encapsulation key followed by 32 of X25519, 1216 in all.
    public_.assign(kem_->EncapsulationKey().begin(), kem_->EncapsulationKey().end());
    public_.insert(public_.end(), x25519_->Public().begin(), x25519_->Public().end());
  }
  uint16_t Group() const override { return kGroupX25519MLKEM768; }
  ByteView Public() const override { return public_; }
  Result<SecretBytes> Agree(ByteView peer) override {
    // The exact length check makes both splits below valid: 1088 + 32 = 1120 bytes for ML-KEM-768.
    if (peer.size() != kMlKem768CiphertextSize + 32) return Fail(Error("tls: invalid server key share"));
    auto k = kem_->Decapsulate(peer.first(kMlKem768CiphertextSize));
    if (!k) return Fail(k.error());
    auto x = x25519_->Agree(peer.subspan(kMlKem768CiphertextSize));
    if (!x) return Fail(x.error());
    // The ML-KEM secret goes first; AnswerShare joins in the same order, and a change on one side
    // alone would give the two ends different keys.
    Bytes joined(k->View().begin(), k->View().end());
    joined.insert(joined.end(), x->View().begin(), x->View().end());
    return SecretBytes(std::move(joined));
  }

 private:
  std::unique_ptr<KemDecapsulator> kem_;
  std::unique_ptr<EcdheShare> x25519_;
  Bytes public_;
};

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // Moving into bytes_ would release the old buffer with the secret still in it, so it is wiped
  // first; the self test keeps an object from wiping its own live secret.
  if (this != &o) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}
SecretBytes::~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool IsEcdheGroup(uint16_t group) { return group == kGroupX25519 || group == kGroupP256 || group == kGroupP384; }

Result<std::unique_ptr<EcdheShare>> EcdheShare::New(uint16_t group, ByteView private_key) {
  if (!IsEcdheGroup(group)) return Failf("tls: unsupported group {:#x}", group);
  std::unique_ptr<EcdheShare> s(new EcdheShare());
  s->group_ = group;
  EVP_PKEY* key = nullptr;
  if (group == kGroupX25519) {
    if (private_key.empty()) {
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    } else if (private_key.size() == 32) {
      key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
    }
    // A private key whose length is neither 0 nor 32 leaves key null and ends here.
    if (!key) return Fail(Error("tls: cannot make an X25519 key"));
    // Handing key to the share first lets its destructor free it if the public key cannot be read.
    s->key_ = key;
    size_t n = 32;
    s->public_.resize(32);
    if (EVP_PKEY_get_raw_public_key(key, s->public_.data(), &n) != 1 || n != 32) {
      return Fail(Error("tls: cannot make an X25519 key"));
    }
    return s;
  }
  const char* curve = CurveName(group);
  if (private_key.empty()) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  } else {
    if (private_key.size() != ScalarSize(group)) return Fail(Error("tls: invalid private key size"));
    // Derive the public point from the scalar.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(group == kGroupP256 ? NID_X9_62_prime256v1 : NID_secp384r1);
    BIGNUM* d = BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), nullptr);
    EC_POINT* p = g ? EC_POINT_new(g) : nullptr;
    Bytes pub(1 + 2 * ScalarSize(group));
    // The scalar must lie between 1 and the group order less 1: zero gives the point at infinity,
    // and a value at or above the order would repeat a smaller one. The null tests come first
    // because the later terms use g, d and p.
    bool ok = g && d && p && !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(g)) < 0 &&
              EC_POINT_mul(g, p, d, nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr) == pub.size();
    EC_POINT_free(p);
    EC_GROUP_free(g);
    if (ok) {
      OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
      OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
      PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
      if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
          EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) <= 0) {
        key = nullptr;
      }
      OSSL_PARAM_free(params);
      OSSL_PARAM_BLD_free(bld);
    }
    // Reached on success and failure alike, this wipes the scalar's copy; BN_clear_free accepts
    // null.
    BN_clear_free(d);
  }
  if (!key) return Fail(Errorf("tls: cannot make a {} key", curve));
  s->key_ = key;
  size_t n = 0;
  // The first call only asks for the length; the second, after the resize, fills public_.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n) != 1) {
    return Fail(Errorf("tls: cannot make a {} key", curve));
  }
  s->public_.resize(n);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, s->public_.data(), n, &n);
  return s;
}

EcdheShare::~EcdheShare() { EVP_PKEY_free(key_); }

Result<SecretBytes> EcdheShare::Agree(ByteView peer) {
  Pkey p = PeerKey(group_, peer);
  if (!p) return Fail(Error("tls: invalid server key share"));
  return Derive(key_, p.get());
}

Result<SecretBytes> EcdheShare::PrivateKey() const {
  if (group_ == kGroupX25519) {
    Bytes out(32);
    size_t n = 32;
    if (EVP_PKEY_get_raw_private_key(key_, out.data(), &n) != 1) return Fail(Error("tls: no private key"));
    return SecretBytes(std::move(out));
  }
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return Fail(Error("tls: no private key"));
  Bytes out(ScalarSize(group_));
  // Padding on the left keeps the fixed width: a P-256 scalar of 1 becomes 31 zero bytes and 01,
  // which New accepts back, since it refuses other lengths.
  BN_bn2binpad(d, out.data(), static_cast<int>(out.size()));
  BN_clear_free(d);
  return SecretBytes(std::move(out));
}

Result<std::unique_ptr<KeyShare>> NewHybridShare(std::unique_ptr<KemDecapsulator> kem,
                                                 std::unique_ptr<EcdheShare> x25519) {
  // Both parts are owned by this call from the start, so on refusal they are destroyed with the
  // parameters.
  if (!kem || !x25519 || x25519->Group() != kGroupX25519 ||
      kem->EncapsulationKey().size() != kMlKem768EncapsulationKeySize) {
    return Fail(Error("tls: a hybrid share needs an ML-KEM-768 key and an X25519 share"));
  }
  return std::unique_ptr<KeyShare>(new HybridShare(std::move(kem), std::move(x25519)));
}

Result<ServerShare> AnswerShare(uint16_t group, ByteView client_key, const KemEncapsulate& encapsulate) {
  if (group == kGroupX25519MLKEM768) {
    // The callback is needed for the hybrid group alone; for the plain groups below it may be
    // empty.
    if (!encapsulate || client_key.size() != kMlKem768EncapsulationKeySize + 32) {
      return Fail(Error("tls: invalid client key share"));
    }
    auto mine = EcdheShare::New(kGroupX25519);
    if (!mine) return Fail(mine.error());
    auto x = (*mine)->Agree(client_key.subspan(kMlKem768EncapsulationKeySize));
    // Agree words its failure for a client ("invalid server key share"), so the text is replaced
    // here.
    if (!x) return Fail(Error("tls: invalid client key share"));
    auto k = encapsulate(client_key.first(kMlKem768EncapsulationKeySize));
    if (!k) return Fail(k.error());
    ServerShare out;
    out.key_exchange = std::move(k->first);
    out.key_exchange.insert(out.key_exchange.end(), (*mine)->Public().begin(), (*mine)->Public().end());
    Bytes joined(k->second.View().begin(), k->second.View().end());
    joined.insert(joined.end(), x->View().begin(), x->View().end());
    out.secret = SecretBytes(std::move(joined));
    return out;
  }
  auto mine = EcdheShare::New(group);
  if (!mine) return Fail(mine.error());
  auto secret = (*mine)->Agree(client_key);
  if (!secret) return Fail(Error("tls: invalid client key share"));
  // Only the public key and the secret leave; the private key is freed with mine on return.
  return ServerShare{Bytes((*mine)->Public().begin(), (*mine)->Public().end()), std::move(*secret)};
}

}  // namespace zelk::tls
