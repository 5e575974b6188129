// AEAD methods of Shadowsocks: a master key and a per-direction (per-packet) salt give the
// subkey of one AEAD. Every method here seals with a 16-byte tag.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::shadowaead {

inline constexpr size_t kTagSize = 16;
// The longest salt of any method (a 384-bit key's).
inline constexpr size_t kMaxSaltSize = 48;

// One subkey's AEAD, owned by one direction of one connection (or one packet). Sealing and
// opening work in place: `sealed` holds the data followed by room for (or the bytes of) the tag.
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return kTagSize; }
  // Encrypts sealed[0, size-16) in place and writes the tag into the last 16 bytes.
  virtual void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) = 0;
  // Seals `plain` into sealed[0, size-16) and writes the tag behind it: what copying plain there
  // and sealing in place does, without the copy where the cipher can write elsewhere than it reads.
  virtual void SealFrom(std::span<const std::byte> nonce, std::span<const std::byte> plain,
                        std::span<std::byte> sealed) {
    if (!plain.empty()) std::memcpy(sealed.data(), plain.data(), plain.size());
    Seal(nonce, sealed);
  }
  // Verifies and decrypts in place; false (nothing trustworthy left) on a forged record.
  [[nodiscard]] virtual bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) = 0;
  // Verifies `sealed` and decrypts its data into `plain` (sealed.size() - 16 bytes), where the
  // cipher can write elsewhere than it reads; else opens in place and copies. On a forged
  // record false, with nothing trustworthy in either.
  [[nodiscard]] virtual bool OpenTo(std::span<const std::byte> nonce, std::span<std::byte> sealed,
                                    std::span<std::byte> plain) {
    if (!Open(nonce, sealed)) return false;
    if (!plain.empty()) std::memcpy(plain.data(), sealed.data(), plain.size());
    return true;
  }
};

using AEADPtr = std::unique_ptr<AEAD>;

// A method object: shared, read-only.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<AEADPtr> Decrypter(std::span<const std::byte> salt) const = 0;
  virtual Result<AEADPtr> Encrypter(std::span<const std::byte> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

// Makes the AEAD of one subkey (as long as the master key).
using AeadMaker = std::function<Result<AEADPtr>(std::span<const std::byte> subkey)>;

// The method object of any AEAD: each salt gives a subkey of psk, which `make` turns into the
// AEAD of that direction or packet. The salt is as long as psk, but at least 16 bytes.
CipherPtr NewMetaCipher(std::span<const std::byte> psk, AeadMaker make);

// "key size error: need <n> bytes".
Error KeySizeError(size_t need);
// The error of a record whose tag does not verify.
Error ErrOpen();
Error ErrZeroChunk();    // "zero chunk"
Error ErrShortPacket();  // "short packet"
bool IsZeroChunk(const Error& e);

// Constructors of the method objects from the master key.
Result<CipherPtr> AESGCM(std::span<const std::byte> psk);
Result<CipherPtr> AESCCM(std::span<const std::byte> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const std::byte> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const std::byte> psk);
Result<CipherPtr> Chacha8Poly1305(std::span<const std::byte> psk);
// The same AEAD as XChacha20Poly1305 (20 rounds): peers of that name speak it so.
Result<CipherPtr> XChacha8Poly1305(std::span<const std::byte> psk);

// HKDF-SHA1 of the master key and salt with info "ss-subkey", as long as the key.
std::vector<std::byte> Subkey(std::span<const std::byte> psk, std::span<const std::byte> salt);

// The nonce is a little-endian counter.
inline void IncrementNonce(std::span<std::byte> nonce) {
  for (auto& b : nonce) {
    b = std::byte(uint8_t(b) + 1);
    if (b != std::byte{0}) return;
  }
}

}  // namespace zelk::shadowaead
