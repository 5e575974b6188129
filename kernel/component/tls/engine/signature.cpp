/*
 * Ties TLS signature scheme numbers to the OpenSSL key type, digest, padding and curve they need,
 * through one table. To sign, ChooseScheme picks a number from the peer's list and Sign uses it;
 * to check, VerifySignature takes the number the peer sent. In TLS 1.3 both work on the bytes
 * built by CertificateVerifyInput. A new scheme needs a row in the table before any of these
 * accept it.
 */
#include "kernel/component/tls/engine/signature.h"

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <memory>

#include "kernel/component/tls/engine/constants.h"

namespace zelk::tls {
namespace {

struct SchemeInfo {
  uint16_t id;
  int pkey_type;  // EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519
  // Null for Ed25519, which hashes internally; OpenSSL requires that no digest be given for it.
  const EVP_MD* (*md)();
  bool pss;
  int curve_nid;  // for ECDSA in TLS 1.3; 0 otherwise
};

const SchemeInfo kSchemes[] = {
    {kSigEcdsaP256Sha256, EVP_PKEY_EC, EVP_sha256, false, NID_X9_62_prime256v1},
    {kSigRsaPssRsaeSha256, EVP_PKEY_RSA, EVP_sha256, true, 0},
    {kSigRsaPkcs1Sha256, EVP_PKEY_RSA, EVP_sha256, false, 0},
    {kSigEcdsaP384Sha384, EVP_PKEY_EC, EVP_sha384, false, NID_secp384r1},
    {kSigRsaPssRsaeSha384, EVP_PKEY_RSA, EVP_sha384, true, 0},
    {kSigRsaPkcs1Sha384, EVP_PKEY_RSA, EVP_sha384, false, 0},
    {kSigRsaPssRsaeSha512, EVP_PKEY_RSA, EVP_sha512, true, 0},
    {kSigRsaPkcs1Sha512, EVP_PKEY_RSA, EVP_sha512, false, 0},
    {kSigEcdsaP521Sha512, EVP_PKEY_EC, EVP_sha512, false, NID_secp521r1},
    {kSigEd25519, EVP_PKEY_ED25519, nullptr, false, 0},
    {kSigRsaPssPssSha256, EVP_PKEY_RSA_PSS, EVP_sha256, true, 0},
    {kSigRsaPssPssSha384, EVP_PKEY_RSA_PSS, EVP_sha384, true, 0},
    {kSigRsaPssPssSha512, EVP_PKEY_RSA_PSS, EVP_sha512, true, 0},
};

// Null for a number not in the table, which lets ChooseScheme pass over unknown entries in a
// peer's list.
const SchemeInfo* Lookup(uint16_t id) {
  for (const auto& s : kSchemes) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

int CurveOf(EVP_PKEY* key) {
  char name[64] = {};
  size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", name, sizeof name, &n) != 1) return 0;
  // OpenSSL may report a curve by its short name, such as prime256v1, or by its NIST name, such as
  // P-256, so both are tried. An unknown name gives 0, which matches no curve in the table.
  return OBJ_sn2nid(name) != NID_undef ? OBJ_sn2nid(name) : EC_curve_nist2nid(name);
}

// Can this key make (or check) signatures of this scheme?
bool Fits(EVP_PKEY* key, const SchemeInfo& s, bool tls13) {
  int type = EVP_PKEY_get_base_id(key);
  if (tls13 && s.pkey_type == EVP_PKEY_RSA && !s.pss) return false;
  // A key restricted to PSS fits just the PSS-PSS schemes, and the next check keeps ordinary RSA
  // keys away from those.
  if (s.pkey_type == EVP_PKEY_RSA_PSS) return type == EVP_PKEY_RSA_PSS;
  if (s.pkey_type != type) return false;
  // TLS 1.3 ties each ECDSA scheme to one curve, while TLS 1.2 does not. A P-384 key with the
  // P-256 SHA-256 scheme is therefore refused in 1.3 and accepted in 1.2.
  if (tls13 && s.curve_nid != 0 && CurveOf(key) != s.curve_nid) return false;
  return true;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool SetPadding(EVP_PKEY_CTX* pctx, const SchemeInfo& s) {
  if (!s.pss) return true;
  // TLS fixes the PSS salt at the digest's length, 32 bytes for SHA-256. The context exists only
  // after the digest init call, so this has to follow it.
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
}

}  // namespace

const std::vector<uint16_t>& DefaultSignatureSchemes() {
  static const std::vector<uint16_t> schemes = {kSigEcdsaP256Sha256,  kSigRsaPssRsaeSha256, kSigRsaPkcs1Sha256,
                                                kSigEcdsaP384Sha384,  kSigRsaPssRsaeSha384, kSigRsaPkcs1Sha384,
                                                kSigRsaPssRsaeSha512, kSigRsaPkcs1Sha512,   kSigEd25519};
  return schemes;
}

Result<void> VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteView data, ByteView sig, bool tls13) {
  const SchemeInfo* s = Lookup(scheme);
  if (!s || !key || !Fits(key, *s, tls13)) {
    return Fail(Error("tls: peer used an unsupported or mismatched signature scheme"));
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, s->md ? s->md() : nullptr, nullptr, key) != 1 ||
      !SetPadding(pctx, *s) || EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) != 1) {
    return Fail(Error("tls: invalid signature by the server certificate"));
  }
  return {};
}

// Does not check that the key suits the scheme under TLS rules; the scheme should come from
// ChooseScheme for the same key.
Result<Bytes> Sign(EVP_PKEY* key, uint16_t scheme, ByteView data) {
  const SchemeInfo* s = Lookup(scheme);
  if (!s) return Fail(Error("tls: unsupported signature scheme"));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t n = 0;
  // With a null buffer the last call only reports the largest possible size. An ECDSA signature is
  // DER-encoded and may turn out shorter, hence the resize after signing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, s->md ? s->md() : nullptr, nullptr, key) != 1 ||
      !SetPadding(pctx, *s) || EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1) {
    return Fail(Error("tls: cannot sign the handshake"));
  }
  Bytes out(n);
  if (EVP_DigestSign(ctx.get(), out.data(), &n, data.data(), data.size()) != 1) {
    return Fail(Error("tls: cannot sign the handshake"));
  }
  out.resize(n);
  return out;
}

uint16_t ChooseScheme(EVP_PKEY* key, const std::vector<uint16_t>& peer, bool tls13) {
  // Follows the peer's order, so its first usable preference wins.
  for (uint16_t id : peer) {
    const SchemeInfo* s = Lookup(id);
    if (s && Fits(key, *s, tls13)) return id;
  }
  return 0;
}

Bytes CertificateVerifyInput(bool server, ByteView transcript_hash) {
  static constexpr std::string_view kServer = "TLS 1.3, server CertificateVerify";
  static constexpr std::string_view kClient = "TLS 1.3, client CertificateVerify";
  // The layout is 64 spaces, the context string, a zero byte and the hash. With SHA-256 that makes
  // 64 + 33 + 1 + 32 = 130 bytes. The differing strings keep a server's signature from passing as
  // a client's.
  Bytes out(64, 0x20);
  std::string_view ctx = server ? kServer : kClient;
  out.insert(out.end(), ctx.begin(), ctx.end());
  out.push_back(0);
  out.insert(out.end(), transcript_hash.begin(), transcript_hash.end());
  return out;
}

}  // namespace zelk::tls
