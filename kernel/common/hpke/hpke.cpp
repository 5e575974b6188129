/*
 * Derives HPKE base-mode contexts and runs messages through them. On the sending side an ephemeral
 * key pair goes into Encap; on the receiving side SetupBaseR does the mirrored X25519 agreement.
 * Both pass the result through KemSecret and then KeySchedule, which fills a Context; a caller
 * with its own KEM secret joins at KeySchedule. The two contexts match only if suite, info and
 * shared secret agree, and their sequence numbers must then advance in step, so messages have to
 * be opened in the order they were sealed.
 */
#include "kernel/common/hpke/hpke.h"

#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "kernel/common/hpke/primitives.h"
#include "kernel/common/x25519/x25519.h"

namespace zelk::hpke {
namespace {

using detail::Cipher;
using detail::Hash;

constexpr std::string_view kVersion = "HPKE-v1";

Bytes Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Big-endian, so 0x0020 becomes 00 20. Bits above the low 16 are dropped; the largest length that
// gets here is 255 * 48 = 12240.
std::array<uint8_t, 2> Be16(std::size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// The labelled HKDF steps, under a suite identifier ("KEM" + kem id, or "HPKE" + all three).
struct Labeled {
  Hash hash;
  std::vector<uint8_t> suite_id;

  std::vector<uint8_t> Extract(Bytes salt, std::string_view label, Bytes ikm) const {
    return detail::Extract(hash, salt, {Str(kVersion), suite_id, Str(label), ikm});
  }
  std::vector<uint8_t> Expand(Bytes prk, std::string_view label, Bytes info, std::size_t length) const {
    // The length is part of the HKDF info, so a 16-byte output is not a prefix of the 32-byte
    // output for the same label.
    const auto len = Be16(length);
    return detail::Expand(hash, prk, {len, Str(kVersion), suite_id, Str(label), info}, length);
  }
};

// The KEM steps use SHA-256 whatever KDF the suite names; the identifier is "KEM" followed by 00
// 20.
Labeled KemLabels() {
  const auto id = Be16(kKemX25519HkdfSha256);
  return {Hash::kSha256, {'K', 'E', 'M', id[0], id[1]}};
}

// For the default suite the identifier is "HPKE" then 00 20 00 01 00 01. Any KDF other than
// HKDF-SHA256 is taken as SHA-384 here, so unknown identifiers must be refused beforehand.
Labeled SuiteLabels(const Suite& s) {
  const auto k = Be16(s.Kem), f = Be16(s.Kdf), a = Be16(s.Aead);
  return {s.Kdf == kKdfHkdfSha256 ? Hash::kSha256 : Hash::kSha384,
          {'H', 'P', 'K', 'E', k[0], k[1], f[0], f[1], a[0], a[1]}};
}

// Falls through to ChaCha20-Poly1305 for every other value, so it relies on Supported having run
// first.
Cipher CipherOf(uint16_t aead) {
  return aead == kAeadAes128Gcm   ? Cipher::kAes128Gcm
         : aead == kAeadAes256Gcm ? Cipher::kAes256Gcm
                                  : Cipher::kChaCha20Poly1305;
}

// Copies a whole key without looking at the length of b; callers must have made sure that it holds
// 32 bytes.
x25519::Key ToKey(Bytes b) {
  x25519::Key k{};
  std::memcpy(k.data(), b.data(), k.size());
  return k;
}

// ExtractAndExpand(dh, enc || pkR) of DHKEM.
std::vector<uint8_t> KemSecret(const x25519::Key& dh, Bytes enc, Bytes pkR) {
  const Labeled kem = KemLabels();
  // Mixing in both public values ties the secret to this exchange; sender and recipient must
  // append them in the same order.
  std::vector<uint8_t> context(enc.begin(), enc.end());
  context.insert(context.end(), pkR.begin(), pkR.end());
  std::vector<uint8_t> prk = kem.Extract({}, "eae_prk", dh);
  auto secret = kem.Expand(prk, "shared_secret", context, 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  return secret;
}

Result<Sender> Encap(const Suite& suite, Bytes pkR, Bytes info, KeyPair ephemeral);

}  // namespace

Context KeySchedule(const Suite& suite, Bytes shared_secret, Bytes info) {
  const Labeled l = SuiteLabels(suite);
  // Base mode: mode 0, no PSK.
  const auto psk_id_hash = l.Extract({}, "psk_id_hash", {});
  const auto info_hash = l.Extract({}, "info_hash", info);
  // One mode byte and two hashes: 65 bytes with SHA-256, 97 with SHA-384.
  std::vector<uint8_t> ksc = {0x00};
  ksc.insert(ksc.end(), psk_id_hash.begin(), psk_id_hash.end());
  ksc.insert(ksc.end(), info_hash.begin(), info_hash.end());
  // The shared secret goes in as the salt; the input key material is empty because there is no
  // PSK.
  std::vector<uint8_t> secret = l.Extract(shared_secret, "secret", {});
  Context c;
  c.suite_ = suite;
  // The three outputs share secret and context and are kept apart by their labels.
  c.key_ = l.Expand(secret, "key", ksc, detail::KeySize(CipherOf(suite.Aead)));
  c.base_nonce_ = l.Expand(secret, "base_nonce", ksc, detail::kNonceSize);
  c.exporter_secret_ = l.Expand(secret, "exp", ksc, detail::HashSize(l.hash));
  OPENSSL_cleanse(secret.data(), secret.size());
  return c;
}

namespace {

// Takes the ephemeral pair by value, so its destructor wipes the private key on the failure path
// as well.
Result<Sender> Encap(const Suite& suite, Bytes pkR, Bytes info, KeyPair ephemeral) {
  auto dh = x25519::Shared(ToKey(ephemeral.Private), pkR);
  if (!dh) return Fail(Error("hpke: invalid public key", ErrorKind::kInvalidArgument));
  std::vector<uint8_t> shared = KemSecret(*dh, ephemeral.Public, pkR);
  OPENSSL_cleanse(dh->data(), dh->size());
  Sender s{ephemeral.Public, KeySchedule(suite, shared, info)};
  OPENSSL_cleanse(shared.data(), shared.size());
  return s;
}

Error Unsupported() { return Error("hpke: unsupported suite", ErrorKind::kUnsupported); }

}  // namespace

bool Supported(const Suite& s) {
  return s.Kem == kKemX25519HkdfSha256 && (s.Kdf == kKdfHkdfSha256 || s.Kdf == kKdfHkdfSha384) &&
         (s.Aead == kAeadAes128Gcm || s.Aead == kAeadAes256Gcm || s.Aead == kAeadChaCha20Poly1305);
}

// A moved-from pair has an empty Private and nothing to wipe.
KeyPair::~KeyPair() {
  if (!Private.empty()) OPENSSL_cleanse(Private.data(), Private.size());
}

Result<KeyPair> GenerateKeyPair(uint16_t kem) {
  if (kem != kKemX25519HkdfSha256) return Fail(Unsupported());
  x25519::Key sk = x25519::GeneratePrivate();
  const x25519::Key pk = x25519::PublicKey(sk);
  KeyPair kp;
  kp.Private.assign(sk.begin(), sk.end());
  kp.Public.assign(pk.begin(), pk.end());
  OPENSSL_cleanse(sk.data(), sk.size());
  return kp;
}

// Deterministic: the same ikm gives the same pair.
Result<KeyPair> DeriveKeyPair(uint16_t kem, Bytes ikm) {
  if (kem != kKemX25519HkdfSha256) return Fail(Unsupported());
  const Labeled l = KemLabels();
  std::vector<uint8_t> prk = l.Extract({}, "dkp_prk", ikm);
  KeyPair kp;
  kp.Private = l.Expand(prk, "sk", {}, 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  const x25519::Key pk = x25519::PublicKey(ToKey(kp.Private));
  kp.Public.assign(pk.begin(), pk.end());
  return kp;
}

Result<std::vector<uint8_t>> PublicKeyOf(uint16_t kem, Bytes priv) {
  if (kem != kKemX25519HkdfSha256) return Fail(Unsupported());
  // ToKey would read past the end of a shorter key.
  if (priv.size() != 32) return Fail(Error("hpke: invalid private key", ErrorKind::kInvalidArgument));
  const x25519::Key pk = x25519::PublicKey(ToKey(priv));
  return std::vector<uint8_t>(pk.begin(), pk.end());
}

Result<Sender> SetupBaseS(const Suite& suite, Bytes pkR, Bytes info) {
  if (!Supported(suite)) return Fail(Unsupported());
  auto e = GenerateKeyPair(suite.Kem);
  if (!e) return Fail(e.error());
  return Encap(suite, pkR, info, std::move(*e));
}

// A repeated ikmE with the same suite, pkR and info gives the same key and nonces, so outside of
// test vectors it must be fresh for each setup.
Result<Sender> SetupBaseS(const Suite& suite, Bytes pkR, Bytes info, Bytes ikmE) {
  if (!Supported(suite)) return Fail(Unsupported());
  auto e = DeriveKeyPair(suite.Kem, ikmE);
  if (!e) return Fail(e.error());
  return Encap(suite, pkR, info, std::move(*e));
}

Result<Context> SetupBaseR(const Suite& suite, Bytes enc, Bytes skR, Bytes info) {
  if (!Supported(suite)) return Fail(Unsupported());
  if (skR.size() != 32) return Fail(Error("hpke: invalid private key", ErrorKind::kInvalidArgument));
  const x25519::Key sk = ToKey(skR);
  auto dh = x25519::Shared(sk, enc);
  if (!dh) return Fail(Error("hpke: invalid encapsulated key", ErrorKind::kInvalidArgument));
  // Recomputed from the private key so that KemSecret sees the same enc || pkR as the sender did.
  const x25519::Key pkR = x25519::PublicKey(sk);
  std::vector<uint8_t> shared = KemSecret(*dh, enc, pkR);
  OPENSSL_cleanse(dh->data(), dh->size());
  Context c = KeySchedule(suite, shared, info);
  OPENSSL_cleanse(shared.data(), shared.size());
  return c;
}

Result<Context> SetupBaseRFromSecret(const Suite& suite, Bytes shared_secret, Bytes info) {
  Suite known = suite;
  // Only the copy gets a known KEM, which leaves Supported to judge the KDF and AEAD; KeySchedule
  // below still receives the caller's identifier.
  known.Kem = kKemX25519HkdfSha256;
  if (!Supported(known)) return Fail(Unsupported());
  return KeySchedule(suite, shared_secret, info);
}

Context::~Context() {
  for (auto* v : {&key_, &base_nonce_, &exporter_secret_}) {
    if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
  }
}

std::vector<uint8_t> Context::Nonce() const {
  std::vector<uint8_t> nonce = base_nonce_;
  // XORs the sequence number, big-endian, into the last 8 of the 12 bytes: 258 (0x0102) changes
  // byte 10 by 01 and byte 11 by 02, and 0 leaves the base nonce as it is.
  for (int i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return nonce;
}

Result<std::vector<uint8_t>> Context::Seal(Bytes aad, Bytes plain) {
  // Stopping one short of the wrap keeps seq_ from returning to 0 and repeating a nonce under the
  // same key.
  if (seq_ == UINT64_MAX) return Fail(Error("hpke: message limit reached"));
  auto out = detail::Seal(CipherOf(suite_.Aead), key_, Nonce(), aad, plain);
  ++seq_;
  return out;
}

Result<std::vector<uint8_t>> Context::Open(Bytes aad, Bytes sealed) {
  if (seq_ == UINT64_MAX) return Fail(Error("hpke: message limit reached"));
  auto out = detail::Open(CipherOf(suite_.Aead), key_, Nonce(), aad, sealed);
  if (!out) return Fail(Error("hpke: open failed"));
  ++seq_;
  return std::move(*out);
}

Result<std::vector<uint8_t>> Context::Export(Bytes exporter_context, std::size_t length) const {
  const Labeled l = SuiteLabels(suite_);
  // Checked here so that the caller gets an error result; detail::Expand would throw. The limit is
  // 8160 bytes for SHA-256 and 12240 for SHA-384.
  if (length > 255 * detail::HashSize(l.hash)) return Fail(Error("hpke: export length too large"));
  return l.Expand(exporter_secret_, "sec", exporter_context, length);
}

}  // namespace zelk::hpke
