// The TLS client settings of a MASQUE client: it logs in with a certificate made from its
// enrolled ECDSA key, and trusts the server only by its ECDSA public key (the service's
// certificates are not meant to chain to a public root).
#pragma once

#include <memory>
#include <string>

#include "kernel/component/ca/ossl.h"
#include "kernel/component/ca/tls_config.h"

namespace zelk::masque {

// A self-signed certificate for the key: serial 0, empty subject and issuer, valid from now for
// 24 hours. "failed to generate cert: %v" when the key cannot sign.
Result<ca::CertificatePtr> GenerateCert(EVP_PKEY* privateKey);

// ALPN "h3", the certificate of GenerateCert, the ordinary chain check off, and unless
// skipVerify a check that every server certificate carries an ECDSA key equal to publicKey:
// "x509: cannot verify signature: algorithm unimplemented" for a key of another kind, "x509: no
// valid chains built: remote endpoint has a different public key than what we trust" for
// another ECDSA key.
Result<std::shared_ptr<ca::TLSConfig>> PrepareTlsConfig(EVP_PKEY* privateKey, EVP_PKEY* publicKey,
                                                        std::string serverName, bool skipVerify);

}  // namespace zelk::masque
