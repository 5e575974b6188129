// Verification of a server's certificate chain: the ordinary chain check against a pool,
// pinning by SHA-256 fingerprint, and the check against a name other than the SNI name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/component/ca/cert_pool.h"

namespace zelk::ca {

using TimeSource = std::function<std::chrono::system_clock::time_point()>;
// A chain as the peer sent it, leaf first; the TLS library owns the certificates.
using PeerChain = std::span<X509* const>;

// An IPv4 or IPv6 address in text form (such names are not sent in SNI).
bool IsIPLiteral(std::string_view name);

// Verifies the leaf through the intermediates up to a certificate of the pool (the system
// roots when the pool is null; every certificate of the pool is a trust anchor), for the
// name (a DNS name or an IP literal; no name check when empty) at the source's time (the
// current time without a source). Fails with "x509: <reason>".
Result<> VerifyChain(X509* leaf, PeerChain intermediates, const CertPool* roots, std::string_view name,
                     const TimeSource& time);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string CalculateFingerprint(std::string_view der);

// (peer chain, server name) -> error.
using FingerprintVerifier = std::function<Result<>(PeerChain chain, std::string_view serverName)>;
// The pin: 64 hexadecimal digits of either case, colons anywhere ignored, blanks around
// trimmed. A pin matching the leaf accepts it as is; one matching a later certificate
// verifies the leaf with that certificate as the only root.
Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, TimeSource time);

// (peer chain) -> error.
using NameCertVerifier = std::function<Result<>(PeerChain chain)>;
NameCertVerifier NewNameCertVerifier(std::shared_ptr<const CertPool> roots, std::string name, TimeSource time);

}  // namespace zelk::ca
