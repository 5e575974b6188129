/*
 * Implements polynomial arithmetic modulo q with tables built at compile time. Sampled or decoded
 * polynomials go through NTT, are multiplied pair by pair into an accumulator, and come back
 * through InverseNTT before compression and encoding. The helpers rely on each other's ranges:
 * CondSub needs an input below 2q, and AddQ, SubQ and MulQ meet that only when their operands are
 * already below q. The two transforms walk the same zeta table in opposite directions, so their
 * loops must change together.
 */
#include "kernel/common/mlkem/poly.h"

#include <vector>

#include "kernel/common/mlkem/hash.h"

namespace zelk::mlkem::detail {
namespace {

// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96.
constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr uint32_t PowMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (; e > 0; --e) r = r * base % kQ;
  return r;
}

// 17 is the primitive 256th root of unity modulo q.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  // Entry 1 is 17^64 = 1729. The bit-reversed order lets NTT read the table front to back.
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(PowMod(17, BitRev7(i)));
  return z;
}();
// Entry i is the root for coefficient pair i: X^2 equals it there. Entry 0 is 17 and entry 1 is
// 17^129 = 3312, which is -17.
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}();
// 128^-1 mod q.
constexpr uint32_t kInv128 = 3303;
static_assert(kInv128 * 128 % kQ == 1);

// floor(2^36 / q): x * kBarrett >> 36 is floor(x / q) or one less, for any 32-bit x.
constexpr uint64_t kBarrett = (uint64_t{1} << 36) / kQ;

// r in [0, 2q) to [0, q) without a branch.
inline uint16_t CondSub(uint32_t r) {
  // Wraps below zero when r < q, setting the top bit. For r = 5 the mask is all ones and q is
  // added back, giving 5.
  const uint32_t t = r - kQ;
  const uint32_t mask = 0u - (t >> 31);  // all ones when r < q
  return static_cast<uint16_t>(t + (mask & kQ));
}

inline uint16_t Reduce(uint32_t x) {
  // The product stays below 2^57, so 64 bits hold it. The quotient may be one too small, which
  // leaves a remainder below 2q for CondSub.
  const uint32_t quot = static_cast<uint32_t>((uint64_t{x} * kBarrett) >> 36);
  return CondSub(x - quot * kQ);
}

inline uint16_t AddQ(uint16_t a, uint16_t b) { return CondSub(uint32_t{a} + b); }
// Adding q before subtracting b keeps the unsigned value from wrapping.
inline uint16_t SubQ(uint16_t a, uint16_t b) { return CondSub(uint32_t{a} + kQ - b); }
inline uint16_t MulQ(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

// floor(n / q) for n < 2^32, exact and without a division instruction.
inline uint32_t DivQ(uint32_t n) {
  uint32_t quot = static_cast<uint32_t>((uint64_t{n} * kBarrett) >> 36);
  const uint32_t r = n - quot * kQ;  // in [0, 2q)
  quot += ((kQ - 1 - r) >> 31) & 1;  // one more when r >= q
  return quot;
}

}  // namespace

Poly Add(const Poly& a, const Poly& b) {
  Poly r;
  for (int i = 0; i < kN; ++i) r[i] = AddQ(a[i], b[i]);
  return r;
}

Poly Sub(const Poly& a, const Poly& b) {
  Poly r;
  for (int i = 0; i < kN; ++i) r[i] = SubQ(a[i], b[i]);
  return r;
}

void NTT(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      // The seven layers have 1 + 2 + ... + 64 = 127 blocks, so k runs from 1 to 127 and entry 0
      // is not used.
      const uint16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = MulQ(zeta, f[j + len]);
        // The upper half is written first because it still needs the old f[j].
        f[j + len] = SubQ(f[j], t);
        f[j] = AddQ(f[j], t);
      }
    }
  }
}

void InverseNTT(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = AddQ(t, f[j + len]);
        // The difference is taken upper minus lower: the mirrored zeta is the negated inverse of
        // the one NTT used, and the swap absorbs that sign.
        f[j + len] = MulQ(zeta, SubQ(f[j + len], t));
      }
    }
  }
  // Each of the seven layers doubled the values; this divides out 2^7.
  for (auto& c : f) c = MulQ(c, kInv128);
}

void MultiplyAccumulateNTT(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    const uint16_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    // (a0 + a1 X)(b0 + b1 X) with X^2 replaced by the pair's gamma.
    const uint16_t c0 = AddQ(MulQ(a0, b0), MulQ(MulQ(a1, b1), kGammas[i]));
    const uint16_t c1 = AddQ(MulQ(a0, b1), MulQ(a1, b0));
    acc[2 * i] = AddQ(acc[2 * i], c0);
    acc[2 * i + 1] = AddQ(acc[2 * i + 1], c1);
  }
}

Poly SampleNTT(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  // The matrix is public: rejection sampling may take a data-dependent time. Three SHAKE128
  // blocks nearly always suffice; a longer squeeze repeats the same prefix.
  const uint8_t idx[2] = {j, i};
  Poly out{};
  int filled = 0;
  std::size_t used = 0;
  std::vector<uint8_t> stream;
  // On a retry, used and filled carry over, so sampling resumes where the shorter stream ended.
  // Every length is a multiple of 3, so no triple straddles the end.
  for (std::size_t len = 3 * 168; filled < kN; len *= 2) {
    stream.resize(len);
    Shake128({rho, Bytes(idx, 2)}, stream);
    for (; used + 3 <= len && filled < kN; used += 3) {
      // Three bytes give two 12-bit candidates: 01 23 45 yields 0x301 and 0x452.
      const uint16_t d1 = static_cast<uint16_t>(stream[used] | ((stream[used + 1] & 0x0f) << 8));
      const uint16_t d2 = static_cast<uint16_t>((stream[used + 1] >> 4) | (stream[used + 2] << 4));
      if (d1 < kQ) out[filled++] = d1;
      // The second bound check matters when d1 has just filled the last slot.
      if (d2 < kQ && filled < kN) out[filled++] = d2;
    }
  }
  return out;
}

Poly SampleCBD2(std::span<const uint8_t, 128> bytes) {
  Poly f;
  for (int i = 0; i < 128; ++i) {
    const uint32_t b = bytes[i];
    // Each nibble is one coefficient: (bit0 + bit1) - (bit2 + bit3).
    const uint32_t pairs = (b & 0x55) + ((b >> 1) & 0x55);
    // Each two-bit field holds a sum of at most 2, so fields never carry into each other. For b =
    // 0x0c, x0 = 0 and y0 = 2, giving q - 2 = 3327.
    const uint32_t x0 = pairs & 3, y0 = (pairs >> 2) & 3;
    const uint32_t x1 = (pairs >> 4) & 3, y1 = (pairs >> 6) & 3;
    f[2 * i] = CondSub(x0 + kQ - y0);
    f[2 * i + 1] = CondSub(x1 + kQ - y1);
  }
  return f;
}

// Packs low bits first: with d = 4, the values 1 and 2 become the byte 0x21. Each value must be
// below 2^d or it would spill into its neighbour. 256 * d bits fill whole bytes, so nothing is
// left over.
void Encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

namespace {

// The raw d-bit values, unreduced.
Poly DecodeRaw(const uint8_t* in, int d) {
  Poly f;
  const uint32_t mask = (1u << d) - 1;
  uint32_t acc = 0;
  int bits = 0;
  std::size_t at = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{in[at++]} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
  return f;
}

}  // namespace

Poly Decode(const uint8_t* in, int d) {
  Poly f = DecodeRaw(in, d);
  if (d == 12) {
    for (auto& c : f) c = CondSub(c);  // 12-bit values are below 2q
  }
  return f;
}

// Fills out even when it returns false, and scans all coefficients without stopping early.
bool DecodeChecked12(const uint8_t* in, Poly& out) {
  out = DecodeRaw(in, 12);
  uint32_t over = 0;
  for (auto c : out) over |= (kQ - 1 - uint32_t{c}) >> 31;
  return over == 0;
}

Poly Compress(const Poly& f, int d) {
  Poly r;
  const uint32_t mask = (1u << d) - 1;
  // round(2^d * x / q) = floor((2^d * x + (q - 1) / 2) / q), as q is odd.
  for (int i = 0; i < kN; ++i) {
    // The mask wraps values that round up to 2^d: for x = 3328 and d = 1 the quotient is 8320 /
    // 3329 = 2, which becomes 0.
    r[i] = static_cast<uint16_t>(DivQ((uint32_t{f[i]} << d) + (kQ - 1) / 2) & mask);
  }
  return r;
}

Poly Decompress(const Poly& f, int d) {
  Poly r;
  for (int i = 0; i < kN; ++i) {
    // Adding half of 2^d rounds to nearest: 1 with d = 1 gives 3330 >> 1 = 1665. Inputs below 2^d
    // give results below q.
    r[i] = static_cast<uint16_t>((uint32_t{f[i]} * kQ + (1u << (d - 1))) >> d);
  }
  return r;
}

}  // namespace zelk::mlkem::detail
