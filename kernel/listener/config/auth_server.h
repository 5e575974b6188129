// The settings a local proxy listener (HTTP, SOCKS, mixed) is started with, and the TLS part
// of them that other server listeners share.
#pragma once

#include <string>
#include <vector>

#include "kernel/listener/auth/auth.h"
#include "kernel/listener/jls/jls.h"
#include "kernel/listener/reality/reality.h"
#include "kernel/listener/restls/restls.h"
#include "kernel/listener/shadowtls/shadowtls.h"
#include "kernel/listener/tlsmirror/tlsmirror.h"

namespace zelk::listener::config {

struct TLSServer {
  // PEM texts or file paths; a certificate is served when both are set.
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // REALITY in place of TLS when its private key is set.
  reality::Config RealityConfig;
  // Restls in place of TLS when enabled.
  restls::Settings ResTLS;
  // ShadowTLS in place of TLS when enabled.
  shadowtls::Settings ShadowTLS;
  // JLS in place of TLS when enabled.
  jls::Settings JLS;
  // TLSMirror in place of TLS when its primary key is set.
  tlsmirror::Settings TLSMirror;
  // The application protocols the TLS server offers, in preference order.
  std::vector<std::string> ALPN;
};

struct AuthServer : TLSServer {
  bool Enable = false;
  // The address text to listen on.
  std::string Listen;
  // Where the current user table comes from; nullptr asks no client for credentials.
  auth::AuthStorePtr AuthStore;
};

}  // namespace zelk::listener::config
