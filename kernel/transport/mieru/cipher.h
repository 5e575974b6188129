// The AEAD side of mieru segments. The wire nonce is always 24 bytes; a suite's AEAD takes its
// last 12 or 24. A direction of a TCP session sends its nonce once, in its first segment, and
// every AEAD operation (a metadata block, then a payload) uses the current nonce and then
// counts it up by one, as a 24-byte big-endian number. A UDP datagram carries its own nonce
// and seals its payload under that nonce with byte 16 flipped by 0x01.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::mieru {

enum class Suite : uint8_t { XChaCha20Poly1305 = 0, Aes256Gcm = 1, Aes128Gcm = 2 };
inline constexpr std::array<Suite, 3> kAllSuites = {Suite::XChaCha20Poly1305, Suite::Aes256Gcm, Suite::Aes128Gcm};

inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
using Nonce = std::array<uint8_t, kNonceSize>;

size_t KeyLen(Suite s);
bool KnownSuite(uint8_t s);

// One key of one suite, with the nonce of one direction.
class BlockCipher {
 public:
  // The key's first KeyLen(suite) bytes are used.
  static Result<std::unique_ptr<BlockCipher>> New(Suite suite, std::span<const uint8_t> key);
  Suite suite() const { return suite_; }

  // Seals sealed[0, size - 16) in place under the nonce; the tag goes into the last 16 bytes.
  void Seal(const Nonce& nonce, std::span<uint8_t> sealed);
  [[nodiscard]] bool Open(const Nonce& nonce, std::span<uint8_t> sealed);

 private:
  BlockCipher(Suite suite, shadowaead::AEADPtr aead) : suite_(suite), aead_(std::move(aead)) {}
  std::span<const std::byte> AeadNonce(const Nonce& nonce) const;
  Suite suite_;
  shadowaead::AEADPtr aead_;
};

void IncrementNonce(Nonce& n);
// A fresh nonce: random, its last four bytes the user's hint.
Nonce NewNonce(std::string_view username);

}  // namespace zelk::mieru
