/*
 * Wraps OpenSSL's C calls so that callers get owning handles and plain strings instead of raw
 * buffers and error codes.
 */
#include "kernel/component/ca/ossl.h"

#include <openssl/err.h>

#include <limits>

namespace zelk::ca {

BioPtr MemoryBio(std::string_view data) {
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string OpenSSLError(std::string_view what) {
  std::string out(what);
  bool first = true;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += first ? ": " : "; ";
    out += buf;
    first = false;
  }
  return out;
}

std::string CertificateDER(X509* cert) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it is copied and then released with
  // OPENSSL_free.
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace zelk::ca
