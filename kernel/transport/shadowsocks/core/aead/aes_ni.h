// AES pieces on the processor's AES instructions, shared by the AES-round based AEADs: one
// round, the AES-128 and AES-256 key schedules and whole-block encryption. Every function here
// is compiled for AES-NI, PCLMULQDQ and SSE4.1; callers check HaveAesInstructions() before
// building an AEAD on them.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#define ZELK_AESNI_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"aes,pclmul,sse4.1\"))), apply_to = function)")
#define ZELK_AESNI_END _Pragma("clang attribute pop")

namespace zelk::shadowsocks::core::aead {

using Block = __m128i;

// Whether this processor has the AES and carry-less multiply instructions.
bool HaveAesInstructions();

ZELK_AESNI_BEGIN

inline Block Load(const std::byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(std::byte* p, Block b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b); }
inline Block Zero() { return _mm_setzero_si128(); }

// A block from up to 16 bytes, the rest zero.
inline Block LoadPartial(const std::byte* p, size_t n) {
  alignas(16) std::byte b[16] = {};
  if (n) std::memcpy(b, p, n);
  return Load(b);
}
inline void StorePartial(std::byte* p, size_t n, Block v) {
  alignas(16) std::byte b[16];
  Store(b, v);
  if (n) std::memcpy(p, b, n);
}

// One full AES round (SubBytes, ShiftRows, MixColumns, then the round key).
inline Block AesRound(Block state, Block round_key) { return _mm_aesenc_si128(state, round_key); }

struct Aes128Key {
  Block rk[11];
};
struct Aes256Key {
  Block rk[15];
};

namespace aesni_detail {
inline Block Expand128(Block k, Block assist) {
  assist = _mm_shuffle_epi32(assist, 0xFF);
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, assist);
}
// The odd words of the AES-256 schedule: SubWord without rotation or constant.
inline Block Expand256Odd(Block k1, Block k0) {
  Block assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k0, 0), 0xAA);
  k1 = _mm_xor_si128(k1, _mm_slli_si128(k1, 4));
  k1 = _mm_xor_si128(k1, _mm_slli_si128(k1, 4));
  k1 = _mm_xor_si128(k1, _mm_slli_si128(k1, 4));
  return _mm_xor_si128(k1, assist);
}
}  // namespace aesni_detail

inline void ExpandKey(const std::byte key[16], Aes128Key& out) {
  using aesni_detail::Expand128;
  Block k = Load(key);
  out.rk[0] = k;
  out.rk[1] = k = Expand128(k, _mm_aeskeygenassist_si128(k, 0x01));
  out.rk[2] = k = Expand128(k, _mm_aeskeygenassist_si128(k, 0x02));
  out.rk[3] = k = Expand128(k, _mm_aeskeygenassist_si128(k, 0x04));
  out.rk[4] = k = Expand128(k, _mm_aeskeygenassist_si128(k, 0x08));
  out.rk[5] = k = Expand128(k, _mm_aeskeygenassist_si128(k, 0x10));
  out.rk[6] = k = Expand128(k, _mm_aeskeygenassist_si128(k, 0x20));
  out.rk[7] = k = Expand128(k, _mm_aeskeygenassist_si128(k, 0x40));
  out.rk[8] = k = Expand128(k, _mm_aeskeygenassist_si128(k, 0x80));
  out.rk[9] = k = Expand128(k, _mm_aeskeygenassist_si128(k, 0x1B));
  out.rk[10] = Expand128(k, _mm_aeskeygenassist_si128(k, 0x36));
}

inline void ExpandKey(const std::byte key[32], Aes256Key& out) {
  using aesni_detail::Expand128;
  using aesni_detail::Expand256Odd;
  Block a = Load(key), b = Load(key + 16);
  out.rk[0] = a;
  out.rk[1] = b;
  out.rk[2] = a = Expand128(a, _mm_aeskeygenassist_si128(b, 0x01));
  out.rk[3] = b = Expand256Odd(b, a);
  out.rk[4] = a = Expand128(a, _mm_aeskeygenassist_si128(b, 0x02));
  out.rk[5] = b = Expand256Odd(b, a);
  out.rk[6] = a = Expand128(a, _mm_aeskeygenassist_si128(b, 0x04));
  out.rk[7] = b = Expand256Odd(b, a);
  out.rk[8] = a = Expand128(a, _mm_aeskeygenassist_si128(b, 0x08));
  out.rk[9] = b = Expand256Odd(b, a);
  out.rk[10] = a = Expand128(a, _mm_aeskeygenassist_si128(b, 0x10));
  out.rk[11] = b = Expand256Odd(b, a);
  out.rk[12] = a = Expand128(a, _mm_aeskeygenassist_si128(b, 0x20));
  out.rk[13] = b = Expand256Odd(b, a);
  out.rk[14] = Expand128(a, _mm_aeskeygenassist_si128(b, 0x40));
}

// Encrypts n blocks in place; the rounds of independent blocks overlap in the pipeline.
template <class Key>
inline void EncryptBlocks(const Key& key, Block* blocks, size_t n) {
  constexpr size_t kRounds = sizeof(key.rk) / sizeof(Block) - 1;
  for (size_t i = 0; i < n; ++i) blocks[i] = _mm_xor_si128(blocks[i], key.rk[0]);
  for (size_t r = 1; r < kRounds; ++r)
    for (size_t i = 0; i < n; ++i) blocks[i] = _mm_aesenc_si128(blocks[i], key.rk[r]);
  for (size_t i = 0; i < n; ++i) blocks[i] = _mm_aesenclast_si128(blocks[i], key.rk[kRounds]);
}

template <class Key>
inline Block EncryptBlock(const Key& key, Block b) {
  EncryptBlocks(key, &b, 1);
  return b;
}

// Xors up to n keystream blocks into data from off on (the last may be partial); returns the
// offset after them.
inline size_t XorKeystream(std::span<std::byte> data, size_t off, const Block* ks, size_t n) {
  for (size_t i = 0; i < n && off < data.size(); ++i, off += 16) {
    size_t m = std::min<size_t>(16, data.size() - off);
    if (m == 16)
      Store(data.data() + off, _mm_xor_si128(Load(data.data() + off), ks[i]));
    else
      StorePartial(data.data() + off, m, _mm_xor_si128(LoadPartial(data.data() + off, m), ks[i]));
  }
  return std::min(off, data.size());
}

ZELK_AESNI_END

}  // namespace zelk::shadowsocks::core::aead
