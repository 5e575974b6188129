// Certificates and key pairs from the configuration: each option holds PEM text or a file path
// (resolved against the kernel's home directory, which it must not leave, see
// api::path::IsSafePath). File-backed key pairs reload when their files change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/component/ca/cert_pool.h"
#include "kernel/component/ca/certificate.h"

namespace zelk::ca {

// Answers with the current certificate; cheap, callable from any thread. A loader made from
// files owns a file watcher that stops when the last copy of the loader is dropped.
using KeyPairLoader = std::function<CertificatePtr()>;

// Both empty: a fresh self-signed RSA pair. Otherwise PEM texts, else file paths; fails with
// "parse certificate failed, maybe format error:<PEM error>, or path error: <path error>".
// Files are watched: 100 ms after the last change of either file the pair is read again and
// replaces the current one when it parses (a broken pair on disk keeps the last good one).
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey);

// A fresh pool of trusted client CAs from PEM text or a file path; a file that holds no
// certificate gives an empty pool.
Result<std::shared_ptr<CertPool>> LoadCertificates(std::string_view certificate);

struct RandomKeyPair {
  std::string CertPEM;      // one "CERTIFICATE" block
  std::string KeyPEM;       // one "PRIVATE KEY" block (PKCS #8)
  std::string Fingerprint;  // CalculateFingerprint of the DER certificate
};
// A self-signed certificate (serial 1, no subject, valid 365 days either side of now) with a
// new key: "p256", "p384", "ed25519", and RSA-2048 for "rsa" or any other word.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType);

enum class ClientAuthType {
  kNoClientCert,
  kRequestClientCert,        // ask, neither require nor verify
  kRequireAnyClientCert,     // require, do not verify
  kVerifyClientCertIfGiven,  // verify when one is sent
  kRequireAndVerifyClientCert,
};
// "request", "require-any", "verify-if-given", "require-and-verify" (exact); anything else
// means no client certificate.
ClientAuthType ClientAuthTypeFromString(std::string_view word);

}  // namespace zelk::ca
