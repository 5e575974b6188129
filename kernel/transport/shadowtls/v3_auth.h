// Version 3 authentication: the client hides a tag in the session ID of its ClientHello, the
// server finds the user whose password makes that tag, and both derive from the handshake
// server's random the mask key and the seeds of the HMAC chains that tag every record.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/transport/shadowtls/hmac.h"
#include "kernel/transport/shadowtls/record.h"

namespace zelk::shadowtls {

// The first bytes of the two data directions' chains, and what stands in the tag's place
// while the session-ID tag is computed; both sides use the same values.
inline constexpr uint8_t kClientLabel = 'C';
inline constexpr uint8_t kServerLabel = 'S';
inline constexpr std::array<uint8_t, 4> kSessionIDFiller = {0, 0, 0, 0};
inline constexpr size_t kSessionIDLen = 32;

struct User {
  std::string Name;
  std::string Password;
};

// (ClientHello handshake message, its session ID inside it): fills the session ID in place
// before the hello is sent.
using TLSSessionIDGeneratorFunc =
    std::function<Result<void>(std::span<uint8_t> clientHello, std::span<uint8_t> sessionID)>;

// The client's session-ID generator for the password: 28 random bytes, then the 4-byte tag
// of an HMAC over the whole hello with the filler in the tag's place.
TLSSessionIDGeneratorFunc generateSessionID(std::string password);

// The first user (in list order) whose password makes the tag of the ClientHello frame.
// Errors: "unexpected EOF", "shadow-tls: unexpected ClientHello record",
// "shadow-tls: unexpected session ID length", "shadow-tls: ClientHello HMAC mismatch".
Result<const User*> verifyClientHello(std::span<const uint8_t> frame, const std::vector<User>& users);

// SHA-256 over the password and the server random: the key that masks the handshake
// server's encrypted records.
std::array<uint8_t, 32> kdf(std::string_view password, std::span<const uint8_t> serverRandom);

// Back to the keyed start, then the server random and the label.
void hmacReset(Hmac& hmac, std::span<const uint8_t> serverRandom, uint8_t label);

// Payload byte i XOR key byte i mod 32, in place.
void Mask(std::span<uint8_t> payload, const std::array<uint8_t, 32>& key);

}  // namespace zelk::shadowtls
