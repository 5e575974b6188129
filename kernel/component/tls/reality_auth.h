// The cryptography both sides of REALITY share: the authentication key from the X25519 secret
// and the ClientHello random, the sealed session id, and the signature that marks the
// server's temporary certificate.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::tlsclient::reality {

using AuthKey = std::array<uint8_t, 32>;
using Random = std::span<const uint8_t, 32>;

// Where the session id lies in a ClientHello handshake message with a 32-byte session id.
inline constexpr size_t kSessionIDOffset = 39;
inline constexpr size_t kSessionIDSize = 32;
// The client version in the session id's first bytes.
inline constexpr std::array<uint8_t, 3> kClientVersion = {1, 8, 2};

// HKDF-SHA256 (secret, salt = random[0:20], info "REALITY"), 32 bytes.
Result<AuthKey> DeriveAuthKey(std::span<const uint8_t> sharedSecret, Random random);

// The 16 plaintext bytes: version, the Unix time's low five bytes, the short id.
std::array<uint8_t, 16> SessionIDPlaintext(uint64_t unixSeconds, std::span<const uint8_t, 8> shortID);

// Seals the plaintext into the message's session id with AES-256-GCM (nonce random[20:32],
// the message with a zeroed session id as additional data).
Result<void> SealSessionID(const AuthKey& key, std::span<uint8_t> message, std::span<const uint8_t, 16> plaintext);
// Opens the session id of a message; the message itself is not changed. Fails on a wrong key
// or any change of the hello.
Result<std::array<uint8_t, 16>> OpenSessionID(const AuthKey& key, std::span<const uint8_t> message);

// HMAC-SHA512 of the Ed25519 public key under the authentication key: the signature field of
// the server's temporary certificate.
std::vector<uint8_t> CertificateMark(const AuthKey& key, std::span<const uint8_t> publicKey);

}  // namespace zelk::tlsclient::reality
