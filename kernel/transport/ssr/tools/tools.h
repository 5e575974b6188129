// Helpers shared by the ShadowsocksR obfs and protocol plugins: digests and MACs, the
// checksums of their frames, the xorshift128+ generator both ends of a connection seed from
// the same hashes, and the two random sources (cryptographic bytes for what goes on the wire,
// a fast shared generator for lengths and choices).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/common/utils/bytes.h"

namespace zelk::ssr::tools {

using Bytes = std::vector<std::byte>;
using View = std::span<const std::byte>;

using utils::AsBytes;

Bytes HmacMD5(View key, View data);   // 16 bytes
Bytes HmacSHA1(View key, View data);  // 20 bytes
Bytes MD5Sum(View data);
Bytes SHA1Sum(View data);

uint32_t CRC32(View data);  // IEEE
uint32_t Adler32(View data);

// xorshift128+. The zero state is valid but stays zero; seed it before use. One owner.
class XorShift128Plus {
 public:
  uint64_t Next();
  // The first 16 bytes (zero-padded when shorter) as two little-endian words.
  void InitFromBin(View bin);
  // Writes the low 16 bits of length little-endian over bin[0..1] (of a padded copy when bin
  // is shorter than 16 bytes), seeds from it and discards four outputs.
  void InitFromBinAndLength(std::span<std::byte> bin, int length);

  uint64_t s0() const { return s_[0]; }
  uint64_t s1() const { return s_[1]; }

 private:
  uint64_t s_[2] = {0, 0};
};

// The shared non-cryptographic generator: uniform in [0, n) (0 for n <= 0), any 64 bits.
int64_t RandIntN(int64_t n);
uint64_t RandUint64();
// Cryptographically secure bytes.
void RandBytes(std::span<std::byte> out);
Bytes RandBytes(size_t n);

// Little- and big-endian stores and loads used by every frame layout.
inline void PutLE16(std::byte* p, uint32_t v) {
  p[0] = std::byte(v);
  p[1] = std::byte(v >> 8);
}
inline void PutLE32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}
inline void PutBE16(std::byte* p, uint32_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline void PutBE32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (24 - 8 * i));
}
inline uint32_t LE16(const std::byte* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t BE16(const std::byte* p) { return uint32_t(p[0]) << 8 | uint32_t(p[1]); }
inline uint32_t LE32(const std::byte* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t BE32(const std::byte* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void Append(Bytes& out, View b) { out.insert(out.end(), b.begin(), b.end()); }
inline void AppendText(Bytes& out, std::string_view s) { Append(out, AsBytes(s)); }
// Grows out by n bytes and returns where they start.
inline std::byte* Grow(Bytes& out, size_t n) {
  out.resize(out.size() + n);
  return out.data() + out.size() - n;
}

// Moves what fits of buf[off..] into p and advances off; an emptied buf is cleared.
size_t DrainFront(Bytes& buf, size_t& off, std::span<std::byte> p);

}  // namespace zelk::ssr::tools
