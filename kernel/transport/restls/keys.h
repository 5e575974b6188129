// What the shared password gives both sides: the proof a client hides in its ClientHello's
// session ID, and the record ciphers of the two data directions, keyed by the password and
// both hello randoms of the handshake the real site answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/component/tls/engine/crypto.h"

namespace zelk::restls {

inline constexpr size_t kSessionIDLen = 32;
inline constexpr size_t kProofNonceLen = 16;  // random; the proof tag takes the rest
inline constexpr size_t kHelloRandomLen = 32;

// The ClientHello step of the engine (it sees the marshalled hello message and the session ID
// inside it before the hello goes out): a random nonce, then the tag over the whole message.
// "restls: the ClientHello has no 32-byte session ID" for a fingerprint that sends a shorter one.
std::function<Result<void>(std::span<uint8_t> message, std::span<uint8_t> sessionID)> SealClientHello(
    std::string password);

// Whether the ClientHello handshake message carries the proof of the password.
bool ClientHelloProven(std::span<const uint8_t> message, std::string_view password);

// The 32-byte random of a hello handshake message (client or server); empty when too short.
std::span<const uint8_t> HelloRandom(std::span<const uint8_t> message);

// The two directions' keys for the cipher suite the handshake settled.
struct TrafficKeys {
  const tls::SuiteInfo* suite = nullptr;
  tls::SecretBytes clientKey, clientIV, serverKey, serverIV;
};

// "restls: cipher suite 0x%04x is not supported" for a suite the engine does not implement.
Result<std::shared_ptr<const TrafficKeys>> DeriveTrafficKeys(std::string_view password,
                                                             std::span<const uint8_t> clientRandom,
                                                             std::span<const uint8_t> serverRandom,
                                                             uint16_t cipherSuite);

// A fresh cipher (sequence 0) of one direction.
Result<std::unique_ptr<tls::RecordCipher>> NewRecordCipher(const TrafficKeys& keys, bool clientToServer, bool encrypt);

}  // namespace zelk::restls
