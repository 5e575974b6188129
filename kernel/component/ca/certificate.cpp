#include "kernel/component/ca/certificate.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/component/ca/cert_pool.h"

namespace zelk::ca {
namespace {

// Refuses to ask for a passphrase (OpenSSL would otherwise prompt on the terminal).
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

Result<CertificatePtr> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto cert = std::make_shared<Certificate>();
  cert->Chain = ParseCertificatesPEM(certPEM);
  if (cert->Chain.empty()) return Fail(Error("tls: no certificate in the certificate input"));
  BioPtr bio = MemoryBio(keyPEM);
  if (bio) cert->PrivateKey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  if (!cert->PrivateKey) return Fail(Error("tls: no readable private key in the key input"));
  if (X509_check_private_key(cert->Chain.front().get(), cert->PrivateKey.get()) != 1) {
    ERR_clear_error();
    return Fail(Error("tls: private key does not match public key"));
  }
  return CertificatePtr(std::move(cert));
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - out.size()) {
      ::close(fd);
      return Failf("read {}: file is larger than {} bytes", path, limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<CertificatePtr> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = ReadFile(certFile);
  if (!certPEM) return Fail(certPEM.error());
  auto keyPEM = ReadFile(keyFile);
  if (!keyPEM) return Fail(keyPEM.error());
  return X509KeyPair(*certPEM, *keyPEM);
}

Result<> UseCertificate(SSL* ssl, const Certificate& cert) {
  if (cert.Chain.empty() || !cert.PrivateKey) return Fail(Error("tls: empty certificate"));
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (size_t i = 1; i < cert.Chain.size(); i++) sk_X509_push(rest, cert.Chain[i].get());
  bool ok = SSL_use_certificate(ssl, cert.Chain.front().get()) == 1 &&
            SSL_use_PrivateKey(ssl, cert.PrivateKey.get()) == 1 && SSL_set1_chain(ssl, rest) == 1;
  sk_X509_free(rest);
  if (!ok) return Fail(Error(OpenSSLError("tls: cannot use the certificate")));
  return {};
}

}  // namespace zelk::ca
