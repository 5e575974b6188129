// Packet ciphers of KCP sessions, chosen by name. The classic ones put a 16-byte random
// nonce and a CRC-32 (IEEE, LE) of the rest in front of the packet and encrypt the whole
// packet: block ciphers in CFB mode with a fixed IV (the random nonce makes every packet's
// key stream differ), Salsa20 keyed per packet by the nonce's first 8 bytes, a fixed XOR
// table, or nothing ("none", which keeps the nonce and CRC framing). "aes-128-gcm" seals the
// packet instead: a 12-byte random nonce in front, the GCM tag behind, no CRC.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::kcp {

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // Bytes the cipher needs in front of and behind the payload.
  virtual size_t HeaderSize() const = 0;
  virtual size_t TrailerSize() const { return 0; }
  // packet is header room, payload, trailer room: fills the header and trailer and
  // encrypts in place.
  virtual void Seal(std::span<std::byte> packet) const = 0;
  // Decrypts in place; the payload, or nullopt for a packet that fails its check.
  virtual std::optional<std::span<std::byte>> Open(std::span<std::byte> packet) const = 0;
};

using PacketCipherPtr = std::shared_ptr<const PacketCipher>;

// Ciphers by name: "none", "tea", "xtea", "xor", "3des", "cast5", "salsa20", "twofish",
// "blowfish", "aes" (AES with a key of 16, 24 or 32 bytes), "aes-128-gcm". The key must be
// long enough for the cipher (tea, xtea, cast5, aes-128-gcm take its first 16 bytes, 3des 24).
Result<PacketCipherPtr> NewPacketCipher(std::string_view name, std::span<const std::byte> key);

}  // namespace zelk::kcp
