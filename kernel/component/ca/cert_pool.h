// A pool of trusted certificates. It may grow while handshakes read it: the OpenSSL store
// underneath guards its own contents, so adding a certificate never disturbs a verification.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "kernel/component/ca/ossl.h"

namespace zelk::ca {

class CertPool {
 public:
  CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // A pool holding the platform's system roots; empty when they cannot be read.
  static std::shared_ptr<CertPool> System();

  // Adds every certificate of the PEM text; true when at least one was read.
  bool AppendCertsFromPEM(std::string_view pem);
  // Adds the certificate (the pool keeps its own reference); a certificate already held is
  // not added twice.
  void AddCert(X509* cert);
  // The certificates the pool holds in memory.
  size_t Len() const;
  X509_STORE* Store() const { return store_.get(); }

 private:
  X509StorePtr store_;
};

// The certificates of the "CERTIFICATE" blocks of a PEM text, in order; blocks that do not
// parse are skipped.
std::vector<X509Ptr> ParseCertificatesPEM(std::string_view pem);
// One DER certificate, nothing after it; null when it does not parse.
X509Ptr ParseCertificateDER(std::string_view der);

// The system roots, read once for the process: what verification trusts when it is given no
// pool of its own.
std::shared_ptr<const CertPool> SystemRoots();

}  // namespace zelk::ca
