#include "kernel/component/ca/keypair.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <mutex>
#include <shared_mutex>

#include "kernel/api/path.h"
#include "kernel/common/fswatch/fswatch.h"
#include "kernel/component/ca/verify.h"

namespace zelk::ca {
namespace {

Error ParseFailure(const Error& formatError, const Error& pathError) {
  return Errorf("parse certificate failed, maybe format error:{}, or path error: {}", formatError, pathError);
}

// The key pair of two files, reloaded when they change.
struct FileKeyPair {
  std::shared_mutex mu;
  CertificatePtr current;
  std::string certPath, keyPath;

  CertificatePtr Load() {
    std::shared_lock lock(mu);
    return current;
  }
  void Reload() {
    // Read outside the lock: handshakes are not held up by file I/O.
    auto fresh = LoadX509KeyPair(certPath, keyPath);
    if (!fresh) return;  // keep the last good pair
    std::unique_lock lock(mu);
    current = std::move(*fresh);
  }
};

// What the loader's holders own. The watcher's callback reaches only the pair, never this,
// so the last holder always closes the watcher from its own thread, and Close waits for a
// reload in progress: no reload outlives the loader.
struct WatchedKeyPair {
  std::shared_ptr<FileKeyPair> pair;
  std::unique_ptr<fswatch::Watcher> watcher;
};

std::string MemoryBioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

EvpPkeyPtr GenerateKey(std::string_view keyType) {
  if (keyType == "p256") return EvpPkeyPtr(EVP_EC_gen("P-256"));
  if (keyType == "p384") return EvpPkeyPtr(EVP_EC_gen("P-384"));
  if (keyType == "ed25519") return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return EvpPkeyPtr(EVP_RSA_gen(2048));
}

}  // namespace

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey) {
  std::string certText(certificate), keyText(privateKey);
  if (certText.empty() && keyText.empty()) {
    auto pair = NewRandomTLSKeyPair("rsa");
    if (!pair) return Fail(pair.error());
    certText = std::move(pair->CertPEM);
    keyText = std::move(pair->KeyPEM);
  }
  auto inline_ = X509KeyPair(certText, keyText);
  if (inline_) {
    return KeyPairLoader([cert = std::move(*inline_)] { return cert; });
  }

  auto& home = api::Path();
  auto state = std::make_shared<FileKeyPair>();
  state->certPath = home.Resolve(certText);
  state->keyPath = home.Resolve(keyText);
  if (!home.IsSafePath(state->certPath)) {
    return Fail(ParseFailure(inline_.error(), home.ErrNotSafePath(state->certPath)));
  }
  if (!home.IsSafePath(state->keyPath)) {
    return Fail(ParseFailure(inline_.error(), home.ErrNotSafePath(state->keyPath)));
  }
  auto loaded = LoadX509KeyPair(state->certPath, state->keyPath);
  if (!loaded) return Fail(ParseFailure(inline_.error(), loaded.error()));
  state->current = std::move(*loaded);

  fswatch::Options watch;
  watch.Paths = {state->certPath, state->keyPath};
  watch.Delay = std::chrono::milliseconds(100);
  watch.Callback = [state](const std::string&) { state->Reload(); };
  auto watched = std::make_shared<WatchedKeyPair>();
  watched->pair = state;
  watched->watcher = std::make_unique<fswatch::Watcher>(std::move(watch));
  if (!watched->watcher->Start()) watched->watcher.reset();  // the pair then never reloads
  return KeyPairLoader([watched] { return watched->pair->Load(); });
}

Result<std::shared_ptr<CertPool>> LoadCertificates(std::string_view certificate) {
  auto pool = std::make_shared<CertPool>();
  if (pool->AppendCertsFromPEM(certificate)) return pool;
  Error formatError = Errorf("invalid certificate: {}", certificate);
  auto& home = api::Path();
  std::string path = home.Resolve(certificate);
  if (!home.IsSafePath(path)) return Fail(ParseFailure(formatError, home.ErrNotSafePath(path)));
  auto data = ReadFile(path);
  if (!data) return Fail(ParseFailure(formatError, data.error()));
  pool->AppendCertsFromPEM(*data);
  return pool;
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType) {
  EvpPkeyPtr key = GenerateKey(keyType);
  if (!key) return Fail(Error(OpenSSLError("generate key")));
  X509Ptr cert(X509_new());
  constexpr long kYear = 365L * 24 * 3600;
  bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kYear) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kYear) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  if (!ok) return Fail(Error(OpenSSLError("create certificate")));
  // Ed25519 signs without a separate digest; P-384 pairs with SHA-384.
  const EVP_MD* md = keyType == "ed25519" ? nullptr : keyType == "p384" ? EVP_sha384() : EVP_sha256();
  if (X509_sign(cert.get(), key.get(), md) <= 0) {
    return Fail(Error(OpenSSLError("sign certificate")));
  }
  BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
    return Fail(Error(OpenSSLError("encode certificate")));
  }
  if (PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Error(OpenSSLError("encode private key")));
  }
  RandomKeyPair out;
  out.CertPEM = MemoryBioText(certBio.get());
  out.KeyPEM = MemoryBioText(keyBio.get());
  out.Fingerprint = CalculateFingerprint(CertificateDER(cert.get()));
  return out;
}

ClientAuthType ClientAuthTypeFromString(std::string_view word) {
  if (word == "request") return ClientAuthType::kRequestClientCert;
  if (word == "require-any") return ClientAuthType::kRequireAnyClientCert;
  if (word == "verify-if-given") return ClientAuthType::kVerifyClientCertIfGiven;
  if (word == "require-and-verify") return ClientAuthType::kRequireAndVerifyClientCert;
  return ClientAuthType::kNoClientCert;
}

}  // namespace zelk::ca
