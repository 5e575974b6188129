// The keyed primitives of VLESS encryption: one direction's AEAD (AES-256-GCM or
// ChaCha20-Poly1305 under a BLAKE3-derived key, with a 12-byte big-endian counter nonce) and
// the AES-256-CTR keystream that masks record headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kernel/common/errors/error.h"

namespace zelk::vless::encryption {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
using NonceBytes = std::array<std::byte, kNonceSize>;

// 12 bytes of 0xFF: the explicit nonce of the server's key-exchange reply, and the counter
// value after which a direction changes keys.
extern const NonceBytes kMaxNonce;

// True when this processor runs AES-GCM in hardware (the client then picks AES).
bool PreferAES();

// Adds one to the big-endian counter; all ones wraps to all zeros.
void IncreaseNonce(NonceBytes& nonce);

// The error of a record or hello that does not authenticate.
Error ErrAuthentication();

class AEAD {
 public:
  AEAD(std::span<const std::byte> key32, bool use_aes);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  static constexpr size_t NonceSize() { return kNonceSize; }
  static constexpr size_t Overhead() { return kTagSize; }

  // Encrypts `plain` into out[0, plain.size()) (out may be plain's own storage) and writes
  // the tag behind it; out must hold plain.size() + 16 bytes. Without an explicit nonce the
  // counter is advanced and used; an explicit nonce leaves it alone.
  void Seal(std::span<const std::byte> plain, std::byte* out, std::span<const std::byte> aad,
            const NonceBytes* nonce = nullptr);
  // Verifies `sealed` (ciphertext + tag) and writes the plaintext to out (may be sealed's own
  // storage); ErrAuthentication() when it does not verify.
  Result<void> Open(std::span<const std::byte> sealed, std::byte* out, std::span<const std::byte> aad,
                    const NonceBytes* nonce = nullptr);

  NonceBytes Nonce{};

 private:
  struct Ctx;
  std::unique_ptr<Ctx> seal_, open_;
  std::array<std::byte, 32> key_;
  bool aes_;
  Ctx& Get(std::unique_ptr<Ctx>& slot, bool encrypt);
};

using AEADPtr = std::unique_ptr<AEAD>;

// BLAKE3 derive_key with the context `ctx` (any bytes) over `key`, as the cipher key.
AEADPtr NewAEAD(std::span<const std::byte> ctx, std::span<const std::byte> key, bool use_aes);

// An AES-256-CTR keystream that continues where it stopped.
class CTR {
 public:
  CTR(std::span<const std::byte> key32, std::span<const std::byte, 16> iv);
  ~CTR();
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;
  // XORs the next b.size() keystream bytes into b.
  void XORKeyStream(std::span<std::byte> b);

 private:
  void* ctx_;
};

using CTRPtr = std::unique_ptr<CTR>;

// The key is BLAKE3 derive_key("VLESS", key).
CTRPtr NewCTR(std::span<const std::byte> key, std::span<const std::byte, 16> iv);

// Cryptographic random bytes.
void RandomBytes(std::span<std::byte> out);

}  // namespace zelk::vless::encryption
