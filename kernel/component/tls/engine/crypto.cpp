/*
 * Wraps libcrypto so that a handshake can hash its messages, derive secrets and protect records.
 * LookupSuite supplies the digest and key sizes that the rest takes as parameters. A Transcript
 * collects raw messages until SetHash fixes the digest, then hashes as it goes; its sums feed the
 * HKDF and PRF helpers, which share RunKdf and report failure as an empty secret. RecordCipher
 * turns a derived key and IV into one direction's sealing or opening, keeping a record counter
 * that both ends must advance in step.
 */
#include "kernel/component/tls/engine/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>

#include "kernel/component/tls/engine/constants.h"

namespace zelk::tls {
namespace {

// A TLS 1.3 suite does not fix the key exchange, so those rows carry kAny. For AES rows key_len
// also selects between AES-128 and AES-256 in RecordCipher::New.
const SuiteInfo kSuites[] = {
    {kAes128GcmSha256, true, false, 16, EVP_sha256, KeyExchange::kAny},
    {kAes256GcmSha384, true, false, 32, EVP_sha384, KeyExchange::kAny},
    {kChaCha20Poly1305Sha256, true, true, 32, EVP_sha256, KeyExchange::kAny},
    {kEcdheRsaAes128GcmSha256, false, false, 16, EVP_sha256, KeyExchange::kEcdheRsa},
    {kEcdheRsaAes256GcmSha384, false, false, 32, EVP_sha384, KeyExchange::kEcdheRsa},
    {kEcdheEcdsaAes128GcmSha256, false, false, 16, EVP_sha256, KeyExchange::kEcdheEcdsa},
    {kEcdheEcdsaAes256GcmSha384, false, false, 32, EVP_sha384, KeyExchange::kEcdheEcdsa},
    {kEcdheRsaChaCha20Poly1305, false, true, 32, EVP_sha256, KeyExchange::kEcdheRsa},
    {kEcdheEcdsaChaCha20Poly1305, false, true, 32, EVP_sha256, KeyExchange::kEcdheEcdsa},
};

struct KdfFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once: a fetch per derivation would dominate the handshake's cost.
EVP_KDF* Kdf(bool hkdf) {
  // A function static is initialised once, and thread-safely, so a failed fetch stays null for the
  // life of the process and RunKdf then returns an empty secret for that algorithm.
  static EVP_KDF* const kHkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  static EVP_KDF* const kPrf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  return hkdf ? kHkdf : kPrf;
}

// Any name other than "HKDF" selects the TLS 1.2 PRF. Failure shows only as an empty result;
// TrafficCipher notices it because RecordCipher::New checks the key length.
SecretBytes RunKdf(const char* name, OSSL_PARAM* params, size_t length) {
  EVP_KDF* kdf = Kdf(std::string_view(name) == "HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
  Bytes out(length);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), length, params) != 1) return SecretBytes();
  return SecretBytes(std::move(out));
}

}  // namespace

const SuiteInfo* LookupSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

bool HasAesHardware() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
  return (c & (1u << 25)) != 0;  // AES-NI
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

bool SecretEqual(ByteView a, ByteView b) {
  // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Transcript::Transcript() = default;
Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

void Transcript::Add(ByteView message) {
  if (!ctx_) {
    pending_.insert(pending_.end(), message.begin(), message.end());
    return;
  }
  EVP_DigestUpdate(ctx_, message.data(), message.size());
}

// The first digest wins: later calls return without effect, even with another md. The buffered
// messages are replayed into the new context and then dropped, so from here on Add hashes
// directly.
void Transcript::SetHash(const EVP_MD* md) {
  if (ctx_) return;
  md_ = md;
  ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, md, nullptr);
  EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
  pending_.clear();
}

Bytes Transcript::Sum() const {
  if (!ctx_) return {};
  // Finalising ends a digest context, so the work is done on a copy and the running one can take
  // more messages.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md_)));
  unsigned n = 0;
  EVP_DigestFinal_ex(copy, out.data(), &n);
  EVP_MD_CTX_free(copy);
  return out;
}

Bytes Transcript::SumWith(const EVP_MD* md, ByteView extra) const {
  if (!ctx_) {
    Bytes all = pending_;
    all.insert(all.end(), extra.begin(), extra.end());
    return Hash(md, all);
  }
  // Digests are compared by pointer, so md has to be the same object that was given to SetHash.
  // Before that call any digest can be tried, as the raw bytes are still there.
  if (md != md_) return {};
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  EVP_DigestUpdate(copy, extra.data(), extra.size());
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md_)));
  unsigned n = 0;
  EVP_DigestFinal_ex(copy, out.data(), &n);
  EVP_MD_CTX_free(copy);
  return out;
}

bool Transcript::ReplaceBuffered(ByteView message) {
  if (ctx_) return false;
  pending_.assign(message.begin(), message.end());
  return true;
}

void Transcript::RestartForRetry() {
  // The sum is taken before the reset below discards the state. SetHash must have run, and the
  // HelloRetryRequest must not have been added yet, as everything so far is folded into the hash.
  // The header is a type and a 24-bit length, so SHA-256 gives fe 00 00 20.
  Bytes h = Sum();
  EVP_DigestInit_ex(ctx_, md_, nullptr);
  uint8_t head[4] = {static_cast<uint8_t>(HandshakeType::kMessageHash), 0, 0, static_cast<uint8_t>(h.size())};
  EVP_DigestUpdate(ctx_, head, 4);
  EVP_DigestUpdate(ctx_, h.data(), h.size());
}

Bytes Hash(const EVP_MD* md, ByteView data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

SecretBytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  Bytes zeros(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  // An absent input stands for a digest's length of zero bytes, as the TLS 1.3 schedule defines
  // it; for the key material, 32 zero bytes give a different result from none.
  if (ikm.empty()) ikm = zeros;
  if (salt.empty()) salt = zeros;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_end()};
  return RunKdf("HKDF", params, zeros.size());
}

SecretBytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                            size_t length) {
  // The info string holds the output length, the prefixed label and the context. For label "key",
  // no context and 16 bytes it is 00 10, 09, "tls13 key", 00.
  Bytes info;
  Writer w(info);
  w.U16(static_cast<uint16_t>(length));
  std::string full = "tls13 " + std::string(label);
  w.Vec8(View(full));
  w.Vec8(context);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()), OSSL_PARAM_construct_end()};
  return RunKdf("HKDF", params, length);
}

SecretBytes Prf12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed, size_t length) {
  Bytes full(label.begin(), label.end());
  full.insert(full.end(), seed.begin(), seed.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()), OSSL_PARAM_construct_end()};
  return RunKdf("TLS1-PRF", params, length);
}

Result<std::unique_ptr<RecordCipher>> RecordCipher::New(const SuiteInfo& suite, ByteView key, ByteView iv,
                                                        bool encrypt) {
  std::unique_ptr<RecordCipher> c(new RecordCipher());
  c->tls13_ = suite.tls13;
  size_t iv_len = (suite.tls13 || suite.chacha) ? 12 : 4;
  // The exact match keeps the copy below within iv_ and also catches an empty secret left by a
  // failed derivation.
  if (key.size() != suite.key_len || iv.size() != iv_len) return Fail(Error("tls: bad key sizes"));
  c->explicit_nonce_ = (!suite.tls13 && !suite.chacha) ? 8 : 0;
  std::memcpy(c->iv_, iv.data(), iv.size());
  if (!suite.chacha && (c->fast_ = aesgcm::Key::New(key))) return c;
  const EVP_CIPHER* cipher = suite.chacha          ? EVP_chacha20_poly1305()
                             : suite.key_len == 16 ? EVP_aes_128_gcm()
                                                   : EVP_aes_256_gcm();
  c->ctx_ = EVP_CIPHER_CTX_new();
  // The key is set once here; Seal and Open pass only a new nonce, and the context keeps cipher
  // and key.
  if (!c->ctx_ || EVP_CipherInit_ex(c->ctx_, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return Fail(Error("tls: cannot set up the record cipher"));
  }
  return c;
}

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

void RecordCipher::Nonce(uint8_t out[12], const uint8_t* explicit_nonce) const {
  if (explicit_nonce_ != 0) {
    std::memcpy(out, iv_, 4);
    std::memcpy(out + 4, explicit_nonce, 8);
    return;
  }
  std::memcpy(out, iv_, 12);
  // The record counter is XORed big-endian into the last 8 bytes of the IV: counter 1 changes only
  // the final byte, 256 only the one before it.
  for (int i = 0; i < 8; i++) out[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

bool RecordCipher::Seal(ByteView aad, ByteView in, uint8_t* out, const uint8_t* trailer, uint8_t* tag,
                        uint8_t* explicit_nonce) {
  uint8_t nonce[12];
  if (explicit_nonce_ != 0) {
    for (int i = 0; i < 8; i++) explicit_nonce[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
  }
  Nonce(nonce, explicit_nonce);
  if (fast_) {
    fast_->Seal(nonce, aad, in, out, trailer ? ByteView(trailer, 1) : ByteView(), tag);
    seq_++;
    return true;
  }
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx_, out, &n, in.data(), static_cast<int>(in.size())) == 1;
  size_t done = in.size();
  if (ok && trailer) {
    ok = EVP_CipherUpdate(ctx_, out + done, &n, trailer, 1) == 1;
    done += 1;
  }
  ok = ok && EVP_CipherFinal_ex(ctx_, out + done, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
  // The counter moves on even after a failure, so the next record does not reuse this nonce.
  seq_++;
  return ok;
}

bool RecordCipher::Open(ByteView aad, std::span<uint8_t> data, const uint8_t* tag, const uint8_t* explicit_nonce) {
  uint8_t nonce[12];
  Nonce(nonce, explicit_nonce);
  if (fast_) {
    seq_++;
    return fast_->Open(nonce, aad, data, data.data(), tag);
  }
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(tag)) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx_, data.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx_, data.data() + n, &n) == 1;
  seq_++;
  return ok;
}

}  // namespace zelk::tls
