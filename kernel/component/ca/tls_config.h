// The kernel's client TLS configuration and its OpenSSL form. Verification is the kernel's own
// (verify.h): the chain is checked against the configuration's roots with its clock, then the
// connection-verification step runs; both happen on every handshake after the server's
// certificates arrived, and a failure fails the handshake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/ca/cert_pool.h"
#include "kernel/component/ca/certificate.h"
#include "kernel/component/ca/ossl.h"
#include "kernel/component/ca/verify.h"

namespace zelk::ca {

struct TLSConfig {
  // Sent in SNI (unless an IP literal) and verified against the certificate.
  std::string ServerName;
  // Turns the ordinary chain check off; the connection-verification step still runs.
  bool InsecureSkipVerify = false;
  std::vector<std::string> NextProtos;  // ALPN
  // The trusted roots; null means the system roots.
  std::shared_ptr<const CertPool> RootCAs;
  // The clock certificates are judged by; the system clock when unset.
  TimeSource Time;
  // Runs on the peer's chain with the connection's server name after the ordinary check.
  std::function<Result<>(PeerChain chain, std::string_view serverName)> VerifyConnection;
  // Answers a server's certificate request; null sends no certificate.
  std::function<CertificatePtr()> GetClientCertificate;
  // The server's ECHConfigList for Encrypted Client Hello; empty: no ECH.
  std::vector<uint8_t> EncryptedClientHelloConfigList;
};

// The ordinary check of a server's chain for the name (skipped with InsecureSkipVerify), then
// the configuration's connection-verification step: what every client handshake runs.
Result<> VerifyPeerChain(const TLSConfig& cfg, PeerChain chain, std::string_view name);

// A client context that applies the configuration to every connection made from it (the
// context keeps the configuration alive). Usable with any OpenSSL stream, e.g. wrapped by
// boost::asio::ssl::context's native-handle constructor.
Result<SslCtxPtr> NewClientContext(std::shared_ptr<const TLSConfig> config);
// Sets the connection's SNI from the configuration of its context; call before the handshake.
Result<> ConfigureClientSSL(SSL* ssl);
// Why the kernel's verification refused the peer on this connection, if it did.
std::optional<Error> VerifyError(const SSL* ssl);

}  // namespace zelk::ca
