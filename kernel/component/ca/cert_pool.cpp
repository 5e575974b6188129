#include "kernel/component/ca/cert_pool.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zelk::ca {
namespace {

// Whether a directory holds certificates under the name OpenSSL looks them up by: the hash of
// their subject in eight hex digits, a dot and a number.
bool HoldsHashedCertificates(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() < 10 || name[8] != '.' || !std::isdigit(static_cast<unsigned char>(name[9]))) continue;
    if (std::all_of(name.begin(), name.begin() + 8,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

CertPool::CertPool() : store_(X509_STORE_new()) {}

CertPool::CertPool(std::function<void(CertPool&)> fill) : store_(X509_STORE_new()), fill_(std::move(fill)) {}

void CertPool::Fill() const {
  if (!fill_) return;
  // The fill adds through the store itself, never through Store(), so it cannot wait on its
  // own once.
  std::call_once(filled_, [this] {
    fill_(const_cast<CertPool&>(*this));
    filled_flag_.store(true, std::memory_order_release);
  });
}

bool CertPool::Filled() const { return !fill_ || filled_flag_.load(std::memory_order_acquire); }

std::shared_ptr<CertPool> CertPool::System() {
  auto pool = std::make_shared<CertPool>();
  if (!pool->AddSystemRoots()) pool = std::make_shared<CertPool>();  // start from an empty pool
  return pool;
}

bool CertPool::AddSystemRoots() {
  if (!store_) return false;
  // From a hashed directory a verification reads the roots its chain names, when it needs
  // them; the bundle file is parsed whole (about a megabyte of certificates held for the life
  // of the pool), so it is read only where there is no such directory or SSL_CERT_FILE names it.
  std::string dir = Env(X509_get_default_cert_dir_env());
  if (dir.empty()) dir = X509_get_default_cert_dir();
  if (Env(X509_get_default_cert_file_env()).empty() && dir.find(':') == std::string::npos &&
      HoldsHashedCertificates(dir)) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store_.get(), X509_LOOKUP_hash_dir());
    const bool ok = lookup && X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) == 1;
    ERR_clear_error();
    if (ok) return true;
  }
  const bool ok = X509_STORE_set_default_paths(store_.get()) == 1;
  ERR_clear_error();
  return ok;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto certs = ParseCertificatesPEM(pem);
  for (auto& c : certs) AddCert(c.get());
  return !certs.empty();
}

void CertPool::AddCert(X509* cert) {
  if (store_ && cert) X509_STORE_add_cert(store_.get(), cert);
  ERR_clear_error();
}

size_t CertPool::Len() const {
  Fill();
  if (!store_) return 0;
  size_t n = 0;
  X509_STORE_lock(store_.get());
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) n++;
  }
  X509_STORE_unlock(store_.get());
  return n;
}

std::vector<X509Ptr> ParseCertificatesPEM(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemoryBio(pem);
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      if (auto cert =
              ParseCertificateDER(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)))) {
        out.push_back(std::move(cert));
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

X509Ptr ParseCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

std::shared_ptr<const CertPool> SystemRoots() {
  static const std::shared_ptr<const CertPool> roots = CertPool::System();
  return roots;
}

}  // namespace zelk::ca
