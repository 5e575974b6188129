// A pool of trusted certificates. It may grow while handshakes read it: the OpenSSL store
// underneath guards its own contents, so adding a certificate never disturbs a verification.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "kernel/component/ca/ossl.h"

namespace zelk::ca {

class CertPool {
 public:
  CertPool();
  // A pool whose certificates `fill` adds at its first use (Store or Len), once, whichever
  // thread comes first: reading the system store and a bundle is most of a start that never
  // verifies a certificate. Certificates added before that use are kept beside them.
  explicit CertPool(std::function<void(CertPool&)> fill);
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // A pool holding the platform's system roots; empty when they cannot be read.
  static std::shared_ptr<CertPool> System();
  // Adds the platform's system roots; false when they cannot be read.
  bool AddSystemRoots();

  // Adds every certificate of the PEM text; true when at least one was read.
  bool AppendCertsFromPEM(std::string_view pem);
  // Adds the certificate (the pool keeps its own reference); a certificate already held is
  // not added twice.
  void AddCert(X509* cert);
  // The certificates the pool holds in memory.
  size_t Len() const;
  X509_STORE* Store() const {
    Fill();
    return store_.get();
  }
  // Whether the certificates of the pool's fill were added yet.
  bool Filled() const;

 private:
  void Fill() const;

  X509StorePtr store_;
  std::function<void(CertPool&)> fill_;
  mutable std::once_flag filled_;
  mutable std::atomic<bool> filled_flag_{false};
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
