/*
 * Builds the TLS settings of a MASQUE client. The private key first signs a short-lived
 * certificate, and the settings then offer that same certificate whenever the server asks for one.
 * The server is judged in VerifyConnection, which compares the key of each certificate it sent
 * with a pinned key; with skipVerify that callback is not set. The settings hold their own
 * references to both keys, so the caller may free its own afterwards.
 */
#include "kernel/transport/masque/tls_config.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

namespace zelk::masque {
namespace {

// In seconds, counted from the moment the certificate is made and not from each handshake.
constexpr long kValidity = 24 * 3600;

// Takes a reference of the key, as a certificate's key does.
ca::EvpPkeyPtr Share(EVP_PKEY* key) {
  // Without the extra reference, the returned pointer and the caller would both free the same one.
  EVP_PKEY_up_ref(key);
  return ca::EvpPkeyPtr(key);
}

}  // namespace

Result<ca::CertificatePtr> GenerateCert(EVP_PKEY* key) {
  ca::X509Ptr cert(X509_new());
  auto fail = [] { return Failf("failed to generate cert: {}", Error("the key cannot sign a certificate")); };
  // The null tests come first, since the key's type is read right after them.
  if (!cert || key == nullptr || EVP_PKEY_base_id(key) != EVP_PKEY_EC) return fail();
  // Serial 0 and empty names: nothing but the key identifies the client.
  if (X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidity) == nullptr || X509_set_pubkey(cert.get(), key) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0)
    return fail();
  auto out = std::make_shared<ca::Certificate>();
  out->Chain.push_back(std::move(cert));
  out->PrivateKey = Share(key);
  return ca::CertificatePtr(std::move(out));
}

Result<std::shared_ptr<ca::TLSConfig>> PrepareTlsConfig(EVP_PKEY* privateKey, EVP_PKEY* publicKey,
                                                        std::string serverName, bool skipVerify) {
  auto cert = GenerateCert(privateKey);
  if (!cert) return Fail(cert.error());
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = std::move(serverName);
  cfg->InsecureSkipVerify = true;  // the pinned key below replaces the chain check
  cfg->NextProtos = {"h3"};
  cfg->GetClientCertificate = [c = *cert] { return c; };
  if (skipVerify) return cfg;
  // The callback may run long after this function returns, so it keeps its own reference. A shared
  // pointer also lets the callback be copied.
  std::shared_ptr<EVP_PKEY> pinned(Share(publicKey).release(), EVP_PKEY_free);
  cfg->VerifyConnection = [pinned](ca::PeerChain chain, std::string_view) -> Result<> {
    // One entry for each bad certificate, joined by newlines at the end. A single entry is enough
    // to refuse the server, even if its first certificate has the right key.
    std::vector<std::string> failures;
    for (X509* c : chain) {
      EVP_PKEY* k = X509_get0_pubkey(c);
      if (k == nullptr || EVP_PKEY_base_id(k) != EVP_PKEY_EC) {
        failures.emplace_back("x509: cannot verify signature: algorithm unimplemented");
      } else if (EVP_PKEY_eq(k, pinned.get()) != 1) {
        failures.emplace_back(
            "x509: no valid chains built: remote endpoint has a different public key than what we trust");
      }
    }
    // The loop finds no fault in an empty chain, so without this line a server that sent no
    // certificate would pass.
    if (chain.empty()) failures.emplace_back("x509: no valid chains built: the server sent no certificate");
    if (failures.empty()) return {};
    std::string text = failures.front();
    for (size_t i = 1; i < failures.size(); ++i) text += "\n" + failures[i];
    return Fail(Error(std::move(text)));
  };
  return cfg;
}

}  // namespace zelk::masque
