/*
 * Turns a TLSConfig into an SSL_CTX whose handshakes are judged by VerifyPeerChain instead of
 * OpenSSL's own chain check. NewClientContext stores a shared pointer to the configuration in the
 * context's ex data, and the callbacks get the raw pointer, which stays valid as long as the
 * context does. ConfigureClientSSL has to run on each connection before its handshake. When a
 * callback refuses, it leaves its reason in the connection's ex data, where VerifyError can read
 * it until the SSL is freed.
 */
#include "kernel/component/ca/tls_config.h"

#include <openssl/err.h>

#include <vector>

namespace zelk::ca {
namespace {

using ConfigHolder = std::shared_ptr<const TLSConfig>;

void FreeConfig(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ConfigHolder*>(ptr); }
void FreeError(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Error*>(ptr); }

int ConfigIndex() {
  // The static registers the slot once per process; a new index on each call would never find data
  // stored under an earlier one.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeConfig);
  return index;
}
int ErrorIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeError);
  return index;
}

const TLSConfig* ConfigOf(const SSL_CTX* ctx) {
  auto* holder = static_cast<ConfigHolder*>(SSL_CTX_get_ex_data(ctx, ConfigIndex()));
  return holder ? holder->get() : nullptr;
}

// The slot owns one Error, so an earlier one is deleted before it is replaced; FreeError deletes
// the last when the SSL is freed.
void RecordError(SSL* ssl, Error e) {
  delete static_cast<Error*>(SSL_get_ex_data(ssl, ErrorIndex()));
  SSL_set_ex_data(ssl, ErrorIndex(), new Error(std::move(e)));
}

// Replaces OpenSSL's own chain check for every handshake of the context.
int VerifyPeer(X509_STORE_CTX* sctx, void* arg) {
  const auto& cfg = *static_cast<const TLSConfig*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  std::vector<X509*> chain;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx);
  for (int i = 0; i < sk_X509_num(sent); i++) chain.push_back(sk_X509_value(sent, i));
  if (chain.empty() && X509_STORE_CTX_get0_cert(sctx)) chain.push_back(X509_STORE_CTX_get0_cert(sctx));
  // ConfigureClientSSL sets no SNI for an IP literal, so the check then falls back on ServerName.
  const char* sni = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  std::string_view name = sni ? std::string_view(sni) : std::string_view(cfg.ServerName);
  auto r = VerifyPeerChain(cfg, chain, name);
  if (!r) {
    if (ssl) RecordError(ssl, std::move(r.error()));
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

// Called when the server asks for a client certificate.
int ClientCertificate(SSL* ssl, void* arg) {
  const auto& cfg = *static_cast<const TLSConfig*>(arg);
  CertificatePtr cert = cfg.GetClientCertificate ? cfg.GetClientCertificate() : nullptr;
  if (!cert) return 1;  // send none
  if (auto r = UseCertificate(ssl, *cert); !r) {
    RecordError(ssl, std::move(r.error()));
    return 0;
  }
  return 1;
}

}  // namespace

Result<> VerifyPeerChain(const TLSConfig& cfg, PeerChain chain, std::string_view name) {
  if (chain.empty()) return Fail(Error("tls: no peer certificates"));
  if (!cfg.InsecureSkipVerify) {
    // VerifyChain skips the name match for an empty name, so without this test a certificate for
    // any host from a trusted root would pass.
    if (name.empty()) return Fail(Error("tls: no server name to verify the certificate against"));
    if (auto r = VerifyChain(chain[0], chain.subspan(1), cfg.RootCAs.get(), name, cfg.Time); !r) {
      return r;
    }
  }
  if (cfg.VerifyConnection) return cfg.VerifyConnection(chain, name);
  return {};
}

Result<SslCtxPtr> NewClientContext(std::shared_ptr<const TLSConfig> config) {
  if (!config) return Fail(Error("tls: no configuration"));
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Error(OpenSSLError("tls: cannot create a client context")));
  std::string alpn;
  for (const auto& p : config->NextProtos) {
    if (p.empty() || p.size() > 255) return Failf("tls: invalid ALPN protocol \"{}\"", p);
    // ALPN wants each name behind a one-byte length, hence the limit of 255: h2 and http/1.1
    // become 2, h2, 8, http/1.1, 12 bytes in all.
    alpn += static_cast<char>(p.size());
    alpn += p;
  }
  // SSL_CTX_set_alpn_protos returns 0 on success, the reverse of SSL_CTX_set_ex_data below.
  if (!alpn.empty() && SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                                               static_cast<unsigned>(alpn.size())) != 0) {
    return Fail(Error(OpenSSLError("tls: cannot set ALPN")));
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Taken before the move, which leaves config null.
  const TLSConfig* raw = config.get();
  if (SSL_CTX_set_ex_data(ctx.get(), ConfigIndex(), new ConfigHolder(std::move(config))) != 1) {
    return Fail(Error(OpenSSLError("tls: cannot attach the configuration")));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyPeer, const_cast<TLSConfig*>(raw));
  if (raw->GetClientCertificate) {
    SSL_CTX_set_cert_cb(ctx.get(), ClientCertificate, const_cast<TLSConfig*>(raw));
  }
  return ctx;
}

Result<> ConfigureClientSSL(SSL* ssl) {
  const TLSConfig* cfg = ssl ? ConfigOf(SSL_get_SSL_CTX(ssl)) : nullptr;
  if (!cfg) return Fail(Error("tls: the connection's context has no kernel configuration"));
  if (!cfg->ServerName.empty() && !IsIPLiteral(cfg->ServerName) &&
      SSL_set_tlsext_host_name(ssl, cfg->ServerName.c_str()) != 1) {
    return Fail(Error(OpenSSLError("tls: cannot set the server name")));
  }
  return {};
}

std::optional<Error> VerifyError(const SSL* ssl) {
  auto* e = static_cast<const Error*>(SSL_get_ex_data(ssl, ErrorIndex()));
  if (!e) return std::nullopt;
  // A copy, so the reason outlives the SSL.
  return *e;
}

}  // namespace zelk::ca
