// Salamander: every datagram becomes an 8-byte random salt followed by the packet XORed with
// BLAKE2b-256(key || salt), the 32-byte digest repeated. Both peers share the key (the
// "obfs-password" as bytes); a datagram shorter than the salt is not one of ours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk::hysteria2 {

class Salamander {
 public:
  static constexpr size_t kSaltSize = 8;
  static constexpr size_t kKeystreamSize = 32;
  using Salt = std::array<uint8_t, kSaltSize>;

  explicit Salamander(std::string_view key) : key_(key) {}

  // out (in.size() + kSaltSize bytes) = salt || in XOR keystream; returns the size written.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out, const Salt& salt) const;
  // The packet inside a datagram into out (in.size() - kSaltSize bytes); nullopt for a
  // datagram shorter than the salt. in and out may be the same bytes shifted by the salt.
  std::optional<size_t> Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;

  std::array<uint8_t, kKeystreamSize> Keystream(const Salt& salt) const;

 private:
  std::string key_;
};

}  // namespace zelk::hysteria2
