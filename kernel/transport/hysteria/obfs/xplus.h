// XPlus, the Hysteria (version 1) datagram obfuscation: a fresh 16-byte salt, then the
// datagram XORed with SHA-256(key || salt) repeated. There is no integrity check: a datagram
// under another key comes out as noise of the same length, which QUIC then drops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zelk::hysteria {

class XPlus {
 public:
  static constexpr size_t kSaltSize = 16;

  explicit XPlus(std::string key) : key_(std::move(key)) {}

  // out must hold in.size() + kSaltSize bytes; that many are written.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;
  // 0 (drop the datagram) for one of kSaltSize bytes or fewer, or when out is too short;
  // else in.size() - kSaltSize. in and out may be the same bytes.
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;

 private:
  void Mask(std::span<const uint8_t> salt, uint8_t mask[32]) const;
  std::string key_;
};

}  // namespace zelk::hysteria
