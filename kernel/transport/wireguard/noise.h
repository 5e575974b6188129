// WireGuard's handshake: Noise IKpsk2 over Curve25519, ChaCha20-Poly1305 and BLAKE2s, as its
// protocol paper lays it out. The initiator side (a client's) and the responder side (to
// answer a peer that initiates), the MACs and cookies of the messages, and the transport
// keys both sides derive. Message layouts are little-endian.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "kernel/transport/wireguard/crypto.h"

namespace zelk::transport::wireguard {

inline constexpr uint32_t kTypeInitiation = 1;
inline constexpr uint32_t kTypeResponse = 2;
inline constexpr uint32_t kTypeCookieReply = 3;
inline constexpr uint32_t kTypeTransport = 4;
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kMinTransportSize = kTransportHeaderSize + kTagSize;

struct Identity {
  Key privateKey{};
  Key publicKey{};
  static Identity FromPrivate(const Key& priv);
};

// The transport keys of one session.
struct SessionKeys {
  Key send{}, receive{};
  uint32_t localIndex = 0, remoteIndex = 0;
};

// TAI64N: seconds since 1970 plus 2^62, then nanoseconds, big-endian.
using Timestamp = std::array<uint8_t, 12>;
Timestamp Tai64n(std::chrono::system_clock::time_point t);

// Mac1 and mac2 towards one peer, and the cookie it last sent (valid for 120 s).
class CookieJar {
 public:
  explicit CookieJar(const Key& peerPublic);
  // Fills the two MAC fields at the end of a handshake message.
  void Stamp(std::span<uint8_t> message, std::chrono::steady_clock::time_point now);
  // Takes a cookie reply to the last stamped message; false when it does not open.
  bool ConsumeReply(std::span<const uint8_t> reply, std::chrono::steady_clock::time_point now);

 private:
  Hash mac1_key_, cookie_key_;
  Mac16 last_mac1_{};
  bool have_last_mac1_ = false;
  Mac16 cookie_{};
  std::optional<std::chrono::steady_clock::time_point> cookie_at_;
};

// True when the message's mac1 is the one our public key calls for.
bool CheckMac1(const Key& ourPublic, std::span<const uint8_t> message);

// One handshake that we initiate.
class Initiator {
 public:
  // Writes the initiation message (kInitiationSize bytes) without its MACs. `ephemeral`
  // replaces the fresh key (fixtures only).
  void Create(const Identity& self, const Key& peerPublic, const Key& psk, uint32_t localIndex, Timestamp now,
              std::span<uint8_t> out, const Key* ephemeral = nullptr);
  // The keys of a response to this initiation, or nothing when it is not one.
  std::optional<SessionKeys> Consume(const Identity& self, std::span<const uint8_t> response);
  uint32_t LocalIndex() const { return local_index_; }

 private:
  Key chain_{}, hash_{}, ephemeral_private_{}, peer_public_{}, psk_{};
  uint32_t local_index_ = 0;
  bool pending_ = false;
};

// An initiation a peer sent us, opened.
struct Initiation {
  Key peerPublic{};
  Timestamp timestamp{};
  uint32_t peerIndex = 0;
  Key peerEphemeral{}, chain{}, hash{};
};
std::optional<Initiation> OpenInitiation(const Identity& self, std::span<const uint8_t> message);
// Writes our response (kResponseSize bytes, without MACs) and gives the session's keys.
SessionKeys Respond(const Initiation& in, const Key& psk, uint32_t localIndex, std::span<uint8_t> out,
                    const Key* ephemeral = nullptr);

uint32_t ReadLE32(std::span<const uint8_t> b, size_t at);
void WriteLE32(std::span<uint8_t> b, size_t at, uint32_t v);

}  // namespace zelk::transport::wireguard
