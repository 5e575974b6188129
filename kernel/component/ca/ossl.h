// Owning handles for the OpenSSL objects of this package, and the text of OpenSSL's errors.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace zelk::ca {

template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OsslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OsslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslDeleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OsslDeleter<SSL, SSL_free>>;

inline void FreeBio(BIO* b) { BIO_free_all(b); }
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, FreeBio>>;

// A read-only memory BIO over the bytes (which must outlive it).
BioPtr MemoryBio(std::string_view data);
// "<what>: <OpenSSL's error queue>" (or "<what>" alone when the queue is empty); clears the queue.
std::string OpenSSLError(std::string_view what);
// The DER encoding of a certificate ("" when it cannot be encoded).
std::string CertificateDER(X509* cert);

}  // namespace zelk::ca
