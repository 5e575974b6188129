/*
 * Keeps one process-wide certificate pool and completes client TLS configurations with it. The
 * pool object is created on demand under a mutex, while its system and built-in roots are loaded
 * by a callback that runs at first verification. GetTLSConfig picks the pool first, then installs
 * a pin or name verifier that stands in for the ordinary check, and finally the client certificate
 * loader.
 */
#include "kernel/component/ca/ca.h"

#include <cstdlib>
#include <mutex>

#include "kernel/api/path.h"
#include "kernel/component/ca/embedded_roots.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/component/ca/verify.h"
#include "kernel/ntp/clock.h"

namespace zelk::ca {
namespace {

bool EnvSwitch(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && api::ParseBoolText(v);
}

// Read once: the switches hold for the life of the process.
struct Switches {
  bool disableEmbed = EnvSwitch("DISABLE_EMBED_CA");
  bool disableSystem = EnvSwitch("DISABLE_SYSTEM_CA");
};
const Switches& ProcessSwitches() {
  static const Switches switches;
  return switches;
}

// Guards the pointer only; users of a pool they were handed work on it without this lock.
std::mutex poolMu;
std::shared_ptr<CertPool> globalPool;  // guarded by poolMu

// The pool is read from the system store and the built-in bundle at its first verification,
// not here: a start or a reload that dials no TLS never reads them.
std::shared_ptr<CertPool> InitializeCertPoolLocked() {
  globalPool = std::make_shared<CertPool>([](CertPool& pool) {
    const auto& sw = ProcessSwitches();
    FillCertPool(pool, sw.disableSystem, sw.disableEmbed, kEmbeddedRootsPEM);
  });
  return globalPool;
}

// Built once and separate from the global pool, so added certificates never enter it and a reset
// does not touch it. It is null when the bundle holds no certificate.
std::shared_ptr<CertPool> ZeroTrustPool() {
  static const std::shared_ptr<CertPool> pool = BuildBundlePool(kEmbeddedRootsPEM);
  return pool;
}

}  // namespace

void FillCertPool(CertPool& pool, bool disableSystem, bool disableEmbed, std::string_view bundle) {
  if (!disableSystem) pool.AddSystemRoots();
  if (!disableEmbed) pool.AppendCertsFromPEM(bundle);
}

std::shared_ptr<CertPool> BuildCertPool(bool disableSystem, bool disableEmbed, std::string_view bundle) {
  auto pool = std::make_shared<CertPool>();
  FillCertPool(*pool, disableSystem, disableEmbed, bundle);
  return pool;
}

std::shared_ptr<CertPool> BuildBundlePool(std::string_view bundle) {
  auto pool = std::make_shared<CertPool>();
  if (!pool->AppendCertsFromPEM(bundle)) return nullptr;
  return pool;
}

std::shared_ptr<CertPool> GetCertPool() {
  std::lock_guard lock(poolMu);
  return globalPool ? globalPool : InitializeCertPoolLocked();
}

Result<> AddCertificate(std::string_view certificate) {
  std::lock_guard lock(poolMu);
  if (certificate.empty()) return Fail(Error("certificate is empty"));
  // GetCertPool would lock poolMu a second time and deadlock, so the locked helper is called
  // directly.
  auto pool = globalPool ? globalPool : InitializeCertPoolLocked();
  // PEM is tried first; the bytes are parsed as DER only when no PEM certificate was taken from
  // them.
  if (pool->AppendCertsFromPEM(certificate)) return {};
  X509Ptr cert = ParseCertificateDER(certificate);
  if (!cert) return Fail(Error("add certificate failed"));
  pool->AddCert(cert.get());
  return {};
}

void ResetCertificate() {
  std::lock_guard lock(poolMu);
  globalPool.reset();  // the next use starts a new pool
}

Result<std::shared_ptr<TLSConfig>> GetTLSConfig(Option option) {
  // A configuration passed in is changed itself, not a copy. Time and RootCAs are already set on
  // it if a later step fails.
  auto cfg = option.TLSConfig ? std::move(option.TLSConfig) : std::make_shared<TLSConfig>();
  cfg->Time = [] { return ntp::Now(); };
  // The configuration keeps this very pool: a later reset does not reach it.
  cfg->RootCAs = option.ZeroTrust ? ZeroTrustPool() : GetCertPool();

  if (!option.Fingerprint.empty()) {
    auto verifier = NewFingerprintVerifier(option.Fingerprint, cfg->Time);
    if (!verifier) return Fail(verifier.error());
    // The lambda owns a copy of the name because option is gone once this function returns. With
    // no name set, the handshake's server name is checked.
    cfg->VerifyConnection = [verify = std::move(*verifier), name = option.NameCertVerify](PeerChain chain,
                                                                                          std::string_view serverName) {
      return verify(chain, name.empty() ? serverName : std::string_view(name));
    };
    cfg->InsecureSkipVerify = true;  // the pin replaces the ordinary check
  } else if (!option.NameCertVerify.empty()) {
    // Needs the RootCAs and Time set above, so this must stay after them.
    auto verify = NewNameCertVerifier(cfg->RootCAs, option.NameCertVerify, cfg->Time);
    cfg->VerifyConnection = [verify = std::move(verify)](PeerChain chain, std::string_view) { return verify(chain); };
    // Otherwise the ordinary check would still demand the SNI name.
    cfg->InsecureSkipVerify = true;
  }

  // One half alone also goes to the loader, so an incomplete pair is not silently ignored.
  if (!option.Certificate.empty() || !option.PrivateKey.empty()) {
    auto loader = NewTLSKeyPairLoader(option.Certificate, option.PrivateKey);
    if (!loader) return Fail(loader.error());
    cfg->GetClientCertificate = std::move(*loader);
  }
  return cfg;
}

}  // namespace zelk::ca
