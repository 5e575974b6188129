// Certificates made on the fly for the tests: a CA, leaves signed by it, PEM and DER forms.
#pragma once

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>
#include <vector>

#include "kernel/component/ca/ossl.h"

namespace zelk::ca::testing {

// Owns a certificate together with its private key; both are unique pointers, so a TestCert can be
// moved but not copied.
struct TestCert {
  X509Ptr cert;
  EvpPkeyPtr key;

  std::string CertPEM() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    return Text(bio.get());
  }
  std::string KeyPEM() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return Text(bio.get());
  }
  std::string DER() const { return CertificateDER(cert.get()); }

 private:
  // The BIO keeps ownership of the bytes that data points to, so they are copied into a string
  // before the caller's BioPtr frees it.
  static std::string Text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
  }
};

struct CertFields {
  std::string commonName = "test";
  std::string altNames;  // e.g. "DNS:example.test,IP:127.0.0.1"; empty for none
  bool isCA = false;
  std::chrono::seconds notBefore = std::chrono::hours(-1);  // relative to now
  std::chrono::seconds notAfter = std::chrono::hours(24);
  std::string keyType = "P-256";  // or "P-384", "RSA" (2048 bits), "ED25519"
};

// The context names the subject certificate, whose public key the value "hash" is computed from.
// X509_add_ext stores a copy, which is why ext is freed here.
inline void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by the issuer, or self-signed when there is none.
inline TestCert MakeCert(const CertFields& want, const TestCert* issuer = nullptr) {
  // An inline function has one such counter for the whole program, so certificates made in one run
  // get different serials: 101, then 102.
  static long serial = 100;
  TestCert out;
  if (want.keyType == "RSA") {
    out.key.reset(EVP_RSA_gen(2048));
  } else if (want.keyType == "ED25519") {
    out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  } else {
    out.key.reset(EVP_EC_gen(want.keyType.c_str()));
  }
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  // Offsets count from the current time: the defaults of -3600 and 86400 seconds give a
  // certificate that is valid already and expires in a day.
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(want.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(want.notAfter.count()));
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(want.commonName.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be filled in before the
  // issuer name is copied from it.
  X509* issuerCert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
  if (want.isCA) {
    AddExtension(c, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExtension(c, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(c, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  AddExtension(c, issuerCert, NID_subject_key_identifier, "hash");
  if (!want.altNames.empty()) AddExtension(c, issuerCert, NID_subject_alt_name, want.altNames);
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  // Signing comes last because the signature covers the fields and extensions set above. Ed25519
  // hashes internally and takes no separate digest, hence the null.
  X509_sign(c, signer, EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
  return out;
}

inline TestCert MakeCA(std::string name = "Test Root") {
  return MakeCert({.commonName = std::move(name), .isCA = true});
}

}  // namespace zelk::ca::testing
