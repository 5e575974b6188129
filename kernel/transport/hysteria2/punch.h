// Our hole-punching datagrams between a realm client and a realm server. The rendezvous hands
// both ends the attempt's 16-byte nonce and the client's 32-byte key ("obfs"); each end sends
// these to the other's addresses until one arrives, which opens both NATs' mappings:
//
//   magic "zkrp" (4) | kind (1: hello, 2: answer) | nonce (16) | tag (16)
//
// where tag is the first 16 bytes of HMAC-SHA256(key, magic | kind | nonce). Only someone who
// holds the key can make one, so a stranger cannot pull a client to an address of its own.
// The format is ours: there is no public description of the packets other clients send.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelk::hysteria2::punch {

inline constexpr size_t kPacketSize = 37;
using Nonce = std::array<uint8_t, 16>;
using Key = std::array<uint8_t, 32>;

enum class Kind : uint8_t { kHello = 1, kAnswer = 2 };

std::array<uint8_t, kPacketSize> Encode(Kind kind, const Nonce& nonce, const Key& key);

// The demultiplexer's quick test: the size and the magic.
bool LooksLikePunch(std::span<const uint8_t> datagram);
// The nonce a packet claims, to find its attempt; nothing when it does not look like one.
std::optional<Nonce> NonceOf(std::span<const uint8_t> datagram);
// The packet's kind when it is one of the attempt's (its tag made with the key).
std::optional<Kind> Verify(std::span<const uint8_t> datagram, const Nonce& nonce, const Key& key);

}  // namespace zelk::hysteria2::punch
