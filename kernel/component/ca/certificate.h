// A certificate chain with its private key, as a TLS endpoint presents it. Never changed once
// built: a reload makes a new one, so a handshake may keep using the one it got.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/ca/ossl.h"

namespace zelk::ca {

struct Certificate {
  std::vector<X509Ptr> Chain;  // leaf first
  EvpPkeyPtr PrivateKey;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// Parses a PEM certificate chain and the PEM private key (PKCS #8, PKCS #1 or SEC 1) that
// matches its leaf. Encrypted keys are refused, never prompted for.
Result<CertificatePtr> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);
// The same from two files.
Result<CertificatePtr> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// What a certificate, key or ECH key file may hold: the largest CA bundles are a few hundred
// kilobytes, and a file that goes on for ever (a device, a pipe) must not fill the memory.
inline constexpr size_t kMaxPemFileSize = size_t{8} << 20;

// The whole file: "open <path>: <reason>" when it cannot be read, "read <path>: file is larger
// than <limit> bytes" past the limit.
Result<std::string> ReadFile(const std::string& path, size_t limit = kMaxPemFileSize);

// Presents the certificate on the connection (leaf, key and the rest of the chain).
Result<> UseCertificate(SSL* ssl, const Certificate& cert);

}  // namespace zelk::ca
