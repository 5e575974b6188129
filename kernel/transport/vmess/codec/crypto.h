// The hash and cipher primitives of the VMess handshake: MD5, SHA-256, HMAC-MD5, the nested
// HMAC-SHA256 key derivation, FNV-1a, CRC-32, one AES block, AES-128-CFB as a stream and a
// SHAKE128 reader (libcrypto squeezes an XOF only once, the chunk masks need it unbounded).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

namespace zelk::vmess::codec {

using Bytes = std::span<const std::byte>;
using Key16 = std::array<std::byte, 16>;

Key16 Md5(std::initializer_list<Bytes> in);
std::array<std::byte, 32> Sha256(Bytes in);
Key16 HmacMd5(Bytes key, Bytes msg);
uint32_t Fnv1a32(Bytes in);
uint32_t Crc32(Bytes in);

// HMAC-SHA256 keyed with "VMess AEAD KDF", each path element keying one more HMAC level whose
// hash is the level below; the key is the message.
std::array<std::byte, 32> KDF(Bytes key, std::initializer_list<std::string_view> path);
Key16 KDF16(Bytes key, std::initializer_list<std::string_view> path);

void AesEncryptBlock(const Key16& key, const std::byte in[16], std::byte out[16]);

void AesDecryptBlock(const Key16& key, const std::byte in[16], std::byte out[16]);

// AES-128-GCM with additional data, in place: sealed is the data followed by the 16-byte tag.
void GcmSeal(const Key16& key, Bytes nonce, Bytes aad, std::span<std::byte> sealed);
[[nodiscard]] bool GcmOpen(const Key16& key, Bytes nonce, Bytes aad, std::span<std::byte> sealed);

// AES-128-CFB over a stream: every call continues where the last one stopped.
class CfbStream {
 public:
  CfbStream(const Key16& key, const Key16& iv, bool encrypt);
  ~CfbStream();
  CfbStream(CfbStream&&) noexcept;
  CfbStream& operator=(CfbStream&&) noexcept;
  void Apply(std::span<std::byte> data);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// SHAKE128 of a seed, read two bytes at a time.
class Shake128Stream {
 public:
  explicit Shake128Stream(Bytes seed);
  uint16_t NextUint16();  // big-endian
  void Read(std::span<std::byte> out);

 private:
  void Permute();
  std::array<uint64_t, 25> st_{};
  size_t pos_ = 0;  // bytes of the current block handed out
};

void RandomBytes(std::span<std::byte> out);

// Big-endian integers on the wire.
inline void PutU16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline void PutU32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (24 - 8 * i));
}
inline void PutU64(std::byte* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::byte(v >> (56 - 8 * i));
}
inline uint16_t GetU16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }
inline uint32_t GetU32(const std::byte* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t GetU64(const std::byte* p) { return uint64_t(GetU32(p)) << 32 | GetU32(p + 4); }

}  // namespace zelk::vmess::codec
