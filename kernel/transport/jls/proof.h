// The JLS proof: a client hides an AES-256-GCM seal of a random seed in its ClientHello random,
// keyed by the user's password and the rest of the hello, and a server answers the same way in
// its ServerHello random. Only the holder of the password can make or check a random.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/tls/engine/messages.h"

namespace zelk::jls {

struct User {
  std::string Username;
  std::string Password;
};

inline constexpr uint8_t kClientHelloType = 1;
inline constexpr uint8_t kServerHelloType = 2;
inline constexpr size_t kRandomOffset = 6;  // type, 24-bit length, legacy version
inline constexpr size_t kRandomSize = 32;
inline constexpr size_t kSeedSize = 16;

// The handshake message of the expected type with its random zeroed, and a ClientHello's PSK
// binders too (the proof is made before they are): "jls: invalid uTLS hello" when it is too
// short, of another type or its length field disagrees.
Result<tls::Bytes> AuthData(tls::ByteView message, uint8_t type);

// The 32-byte random that proves the user over the authentication data: the sealed seed
// followed by its tag, resealed with fresh seeds while it would read as a downgrade sentinel
// or the HelloRetryRequest marker.
Result<std::array<uint8_t, kRandomSize>> BuildFakeRandom(const User& user, tls::ByteView authData,
                                                         std::span<const uint8_t> seed);

// Whether the random opens under the user's proof cipher for the authentication data.
bool CheckFakeRandom(const User& user, tls::ByteView authData, std::span<const uint8_t> random);

// The server's check of a ClientHello message as read: the index of the first user whose proof
// its random carries; nullopt for any other message.
std::optional<size_t> ProvingUser(std::span<const User> users, tls::ByteView clientHelloMessage);

// Puts the user's proof into the hello's random; returns the authentication data it covers.
Result<tls::Bytes> ProveClientHello(const User& user, tls::ClientHello& hello);

// The same on a marshalled ClientHello message, in place, its binders still zero: the seed is
// the first half of the random it carries.
Result<void> ProveClientHelloMessage(const User& user, std::span<uint8_t> message);

// Sets the ServerHello's random to the user's proof over the rest of the ServerHello.
Result<void> ProveServerHello(const User& user, tls::ServerHello& sh);

}  // namespace zelk::jls
