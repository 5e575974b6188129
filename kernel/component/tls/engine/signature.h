// Handshake signatures: the schemes the engine offers and accepts, checking a peer's signature
// with the key of its certificate, and signing with a server's key.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/tls/engine/wire.h"

namespace zelk::tls {

// The schemes a client offers by default, strongest first within each family.
const std::vector<uint16_t>& DefaultSignatureSchemes();

// Verifies sig over data. TLS 1.3 refuses the PKCS #1 v1.5 schemes in CertificateVerify.
Result<void> VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteView data, ByteView sig, bool tls13);
Result<Bytes> Sign(EVP_PKEY* key, uint16_t scheme, ByteView data);
// The first of the peer's schemes that the key can make (0 when none), TLS 1.3 rules when tls13.
uint16_t ChooseScheme(EVP_PKEY* key, const std::vector<uint16_t>& peer, bool tls13);

// What a TLS 1.3 CertificateVerify signs.
Bytes CertificateVerifyInput(bool server, ByteView transcript_hash);

}  // namespace zelk::tls
