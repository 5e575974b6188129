/*
 * Builds the TLS configuration of a QUIC listener and settles the client certificate policy, which
 * the TCP listeners use too. QuicServerTLS loads every configured text before it refuses an
 * unsupported option, so a malformed one is reported by its own loader's error.
 */
#include "kernel/listener/security/quic_tls.h"

#include "kernel/component/ca/keypair.h"
#include "kernel/component/ech/handshake/session.h"

namespace zelk::listener::security {

ca::ClientAuthType ClientAuthPolicy(const config::TLSServer& cfg) {
  auto policy = ca::ClientAuthTypeFromString(cfg.ClientAuthType);
  // Only the parsed value counts: whatever text yields kNoClientCert is raised once a client CA is
  // given, while another type stays as configured.
  if (policy == ca::ClientAuthType::kNoClientCert && !cfg.ClientAuthCert.empty()) {
    policy = ca::ClientAuthType::kRequireAndVerifyClientCert;
  }
  return policy;
}

Result<ca::ClientAuthType> LoadedClientAuthPolicy(const config::TLSServer& cfg) {
  const auto policy = ClientAuthPolicy(cfg);
  if (policy == ca::ClientAuthType::kVerifyClientCertIfGiven ||
      policy == ca::ClientAuthType::kRequireAndVerifyClientCert) {
    // The pool is dropped at once; loading it only shows that the CAs are usable. Policies that
    // verify nothing leave the text unread.
    if (auto pool = ca::LoadCertificates(cfg.ClientAuthCert); !pool) return Fail(pool.error());
  }
  return policy;
}

Result<std::shared_ptr<const tls::ServerConfig>> QuicServerTLS(const config::TLSServer& cfg,
                                                               std::vector<std::string> alpn) {
  auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) return Fail(loader.error());
  auto loaded = LoadedClientAuthPolicy(cfg);
  if (!loaded) return Fail(loaded.error());
  const auto policy = *loaded;
  if (!cfg.EchKey.empty()) {
    ech::handshake::ServerSettings ech;
    // The parsed key goes unused. A malformed key gives the parser's error, a valid one the
    // message below.
    if (auto e = ech::handshake::LoadECHKey(cfg.EchKey, ech); !e) return Fail(e.error());
    return Fail(Error("ech-key is unavailable in this kernel's QUIC server"));
  }
  if (policy != ca::ClientAuthType::kNoClientCert) {
    return Fail(Error("client-auth is unavailable in this kernel's QUIC server"));
  }
  auto config = std::make_shared<tls::ServerConfig>();
  config->certificate = (*loader)();
  // An empty list becomes "h3"; a given list is taken unchanged, without "h3" being added.
  config->alpn = alpn.empty() ? std::vector<std::string>{"h3"} : std::move(alpn);
  return std::shared_ptr<const tls::ServerConfig>(std::move(config));
}

}  // namespace zelk::listener::security
