// The kernel's trust for client TLS: the global certificate pool (system roots, the built-in
// bundle and the certificates the configuration adds) and GetTLSConfig, which completes a
// client configuration with that pool, the kernel clock, pinning, verification against
// another name and a client certificate.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/component/ca/cert_pool.h"
#include "kernel/component/ca/tls_config.h"

namespace zelk::ca {

// The global pool, made at first use and filled with the system roots and the built-in bundle
// at its first verification. The pool handed out may still grow by AddCertificate (safe while
// handshakes read it) but is never emptied: after ResetCertificate the next use makes a new one.
std::shared_ptr<CertPool> GetCertPool();
// One trusted certificate as PEM (one or more blocks) or as raw DER bytes: "certificate is
// empty", "add certificate failed".
Result<> AddCertificate(std::string_view certificate);
// Drops the global pool and the certificates added to it; the next use makes a fresh one.
void ResetCertificate();

struct Option {
  std::shared_ptr<::zelk::ca::TLSConfig> TLSConfig;  // completed in place; new when null
  std::string Fingerprint;                           // pinned SHA-256 of a certificate of the server's chain
  std::string NameCertVerify;                        // verify the certificate for this name instead of the SNI name
  bool ZeroTrust = false;                            // trust the built-in bundle only
  std::string Certificate;                           // client certificate: PEM text or file path
  std::string PrivateKey;                            // client key: PEM text or file path
};

Result<std::shared_ptr<TLSConfig>> GetTLSConfig(Option option);

// Adds to the pool what the two switches (DISABLE_SYSTEM_CA, DISABLE_EMBED_CA) leave of the
// system roots and a bundle text.
void FillCertPool(CertPool& pool, bool disableSystem, bool disableEmbed, std::string_view bundle);
// A pool from the two switches and a bundle text, filled now.
std::shared_ptr<CertPool> BuildCertPool(bool disableSystem, bool disableEmbed, std::string_view bundle);
// The pool of the bundle's certificates alone; null when it holds none.
std::shared_ptr<CertPool> BuildBundlePool(std::string_view bundle);

}  // namespace zelk::ca
