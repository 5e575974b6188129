// BLAKE3 (portable): the plain hash with extended output and the key-derivation mode that the
// 2022 Shadowsocks ciphers and VLESS encryption use. No Debian package ships it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zelk::blake3 {

inline constexpr size_t kOutLen = 32;
inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;

class Hasher {
 public:
  Hasher();  // plain hashing
  // Key derivation: the context string is hashed first, its output keys the material.
  static Hasher NewDeriveKey(std::string_view context);

  void Update(std::span<const std::byte> input);
  // Any output length (extended output); the hasher can go on taking input afterwards.
  void Finalize(std::span<std::byte> out) const;

 private:
  Hasher(const uint32_t key[8], uint32_t flags);
  struct Chunk {
    uint32_t cv[8];
    uint64_t counter = 0;
    std::array<std::byte, kBlockLen> block{};
    size_t block_len = 0;
    size_t blocks_compressed = 0;
    uint32_t flags = 0;
    size_t Len() const { return blocks_compressed * kBlockLen + block_len; }
  };
  void ResetChunk(uint64_t counter);
  void PushCV(const uint32_t cv[8], uint64_t total_chunks);

  uint32_t key_[8];
  uint32_t flags_;
  Chunk chunk_;
  std::vector<std::array<uint32_t, 8>> stack_;
};

std::vector<std::byte> Hash(std::span<const std::byte> input, size_t out_len = kOutLen);
// derive_key(context, material) with the given output length.
std::vector<std::byte> DeriveKey(std::string_view context, std::span<const std::byte> material,
                                 size_t out_len = kOutLen);

}  // namespace zelk::blake3
