// Stream methods of Shadowsocks: the master key and a random IV give a key stream that every
// byte of a direction (or of one datagram) is XORed with. No framing, no integrity.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "kernel/common/errors/error.h"

namespace zelk::shadowstream {

// XORs any number of bytes, keeping its position between calls; dst may be src.
class KeyStream {
 public:
  virtual ~KeyStream() = default;
  virtual void XORKeyStream(std::byte* dst, const std::byte* src, size_t n) = 0;
};

using KeyStreamPtr = std::unique_ptr<KeyStream>;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<KeyStreamPtr> Decrypter(std::span<const std::byte> iv) const = 0;
  virtual Result<KeyStreamPtr> Encrypter(std::span<const std::byte> iv) const = 0;
  virtual size_t IVSize() const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

Error KeySizeError(size_t need);  // "key size error: need <n> bytes"
Error ErrShortPacket();           // "short packet"

Result<CipherPtr> AESCTR(std::span<const std::byte> key);
Result<CipherPtr> AESCFB(std::span<const std::byte> key);
Result<CipherPtr> ChaCha20(std::span<const std::byte> key);      // 64-bit nonce
Result<CipherPtr> Chacha20IETF(std::span<const std::byte> key);  // 96-bit nonce
Result<CipherPtr> Xchacha20(std::span<const std::byte> key);
Result<CipherPtr> RC4MD5(std::span<const std::byte> key);

// A bare RC4 key stream under the key (which must not be empty).
KeyStreamPtr NewRC4(std::span<const std::byte> key);

}  // namespace zelk::shadowstream
