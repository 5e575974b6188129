// The authenticators that protect one segment per datagram: without a seed a chained FNV-1a
// checksum (6 bytes in front), with one AES-128-GCM keyed by SHA-256 of the seed (a 12-byte
// random nonce in front, a 16-byte tag behind). Both work in place and may be shared by all
// connections of a listener.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "kernel/common/errors/error.h"
#include "kernel/transport/mkcp/config.h"

namespace zelk::mkcp {

class Security {
 public:
  virtual ~Security() = default;
  virtual size_t NonceSize() const = 0;
  // Bytes in front of the plaintext and behind it in a sealed body.
  virtual size_t Prefix() const = 0;
  virtual size_t Suffix() const = 0;
  size_t Overhead() const { return Prefix() + Suffix(); }
  // body holds Prefix() bytes of room, the plaintext, then Suffix() bytes of room.
  virtual void Seal(std::span<const std::byte> nonce, std::span<std::byte> body) const = 0;
  // Opens a sealed body in place; the plaintext, or "mkcp: invalid auth".
  virtual Result<std::span<std::byte>> Open(std::span<const std::byte> nonce, std::span<std::byte> body) const = 0;
};

using SecurityPtr = std::shared_ptr<const Security>;

// The checksum authenticator for an empty seed, else AES-128-GCM.
Result<SecurityPtr> NewSecurity(const Config& cfg);

Error ErrInvalidAuth();

}  // namespace zelk::mkcp
