/*
 * Turns a message followed by tau spare bytes into a ciphertext of the same length, and back, in
 * place. Hash folds tau, the nonce and the associated data into one block, delta, which then
 * tweaks the work on the data. Encipher sends buffers under 32 bytes to Tiny and longer ones to
 * Core, and both run in either direction, steered by d; an empty message skips them and gets its
 * ciphertext from Prf. Decrypt can judge the check bytes only after deciphering the whole buffer,
 * so it wipes the buffer on failure. Key holds precomputed multiples and does not change after
 * construction.
 */
#include "kernel/transport/shadowsocks/core/aead/aez.h"

#include <openssl/crypto.h>

#include "kernel/transport/shadowsocks/core/aead/aes_ni.h"
#include "kernel/transport/shadowsocks/core/aead/sealed.h"

namespace zelk::shadowsocks::core::aead {

ZELK_AESNI_BEGIN

namespace aez_detail {

inline Block X(Block a, Block b) { return _mm_xor_si128(a, b); }

// Doubling in GF(2^128) on the big-endian block, AEZ's multiplication by 2.
inline Block Double(Block b) {
  alignas(16) uint8_t p[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(p), b);
  uint8_t carry = p[0] >> 7;
  // Runs upwards because p[i + 1] must still hold its old value when its top bit moves into p[i].
  for (int i = 0; i < 15; ++i) p[i] = uint8_t(p[i] << 1 | p[i + 1] >> 7);
  // The bit lost at the top is folded back in as 0x87: a block of 0x80 and fifteen zeros doubles
  // to fifteen zeros and 0x87.
  p[15] = uint8_t(p[15] << 1) ^ (carry ? 0x87 : 0);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

inline Block Times(unsigned k, Block b) {
  Block r = Zero();
  // Adds in one doubling of b for each set bit of k: k = 5 gives b xor 4b, and k = 0 gives the
  // zero block.
  for (; k; k >>= 1, b = Double(b))
    if (k & 1) r = X(r, b);
  return r;
}

// The key split into I, J, L and the multiples the tweaks use.
struct Key {
  Block i1, i2;  // I, 2I
  Block j1, j2, j4;
  Block l[8];  // kL for k = 0..7

  explicit Key(const std::byte* k) {
    i1 = Load(k);
    j1 = Load(k + 16);
    l[1] = Load(k + 32);
    i2 = Double(i1);
    j2 = Double(j1);
    j4 = Double(j2);
    // The zero entry lets Offsets::Next index l with i % 8 without a special case for multiples of
    // 8.
    l[0] = Zero();
    for (int m = 2; m < 8; ++m) l[m] = Times(unsigned(m), l[1]);
  }
  ~Key() { OPENSSL_cleanse(this, sizeof *this); }

  // Four full AES rounds under J, I, L and zero.
  Block Aes4(Block x) const {
    x = AesRound(x, j1);
    x = AesRound(x, i1);
    x = AesRound(x, l[1]);
    return AesRound(x, Zero());
  }
  // Ten full AES rounds under I, J, L, I, J, L, I, J, L, I.
  Block Aes10(Block x) const {
    for (int r = 0; r < 3; ++r) x = AesRound(AesRound(AesRound(x, i1), j1), l[1]);
    return AesRound(x, i1);
  }
  // E with j = -1: AES10 offset by iL (i < 8).
  Block Em1(int i, Block x) const { return Aes10(X(x, l[i])); }
};

// The offset of E^{j,i} for i >= 1: jJ xor 2^ceil(i/8) I xor (i mod 8) L, kept as the running
// power of I, doubled every eight blocks.
struct Offsets {
  Block jj, ipow;
  unsigned i = 0;
  Offsets(Block jj_, const Key& k) : jj(jj_), ipow(k.i2) {}
  Block Next(const Key& k) {
    // Tested before the increment, so blocks 1 to 8 use 2I and block 9 is the first to use 4I,
    // matching ceil(9/8) = 2.
    if (i && i % 8 == 0) ipow = Double(ipow);
    ++i;
    return X(X(jj, ipow), k.l[i % 8]);
  }
};

// n must be at most 15, since the 0x80 marker needs a byte of its own. With n = 0, p is not read
// and may be null.
inline Block Pad10(const std::byte* p, size_t n) {
  alignas(16) std::byte b[16] = {};
  if (n) std::memcpy(b, p, n);
  b[n] = std::byte{0x80};
  return Load(b);
}

// Sums E^{j,i} over the blocks of one hash input; a partial or empty last block goes through
// E^{j,0} padded with 10*.
inline Block HashString(const Key& k, Block jj, std::span<const std::byte> s) {
  Block sum = Zero();
  Offsets off(jj, k);
  size_t n = 0;
  for (; n + 16 <= s.size(); n += 16) sum = X(sum, k.Aes4(X(Load(s.data() + n), off.Next(k))));
  // A 20-byte input sends 16 bytes through E^{j,1} and the last 4, padded, through E^{j,0}; a
  // 16-byte input gets no padded block. An empty input still adds one, so an empty item differs
  // from a missing one.
  if (n < s.size() || s.empty()) sum = X(sum, k.Aes4(X(X(Pad10(s.data() + n, s.size() - n), jj), k.i1)));
  return sum;
}

inline Block Hash(const Key& k, std::span<const std::byte> nonce, std::span<const std::span<const std::byte>> ad,
                  size_t tau) {
  // The length of the check in bits, big-endian in the last four bytes: tau = 16 gives 128, a
  // final byte of 0x80. This makes delta depend on tau.
  Block tb = _mm_setr_epi32(0, 0, 0, int(__builtin_bswap32(uint32_t(tau * 8))));
  Block sum = k.Aes4(X(tb, X(X(k.j1, k.j2), X(k.i2, k.l[1]))));  // E^{3,1}
  sum = X(sum, HashString(k, k.j4, nonce));                      // j = 4
  // The position of an item picks its multiple of J, so the order of the items counts.
  for (size_t a = 0; a < ad.size(); ++a) sum = X(sum, HashString(k, Times(unsigned(5 + a), k.j1), ad[a]));
  return sum;
}

inline void Prf(const Key& k, Block delta, std::span<std::byte> out) {
  alignas(16) uint8_t ctr[16] = {};
  for (size_t off = 0; off < out.size(); off += 16) {
    Block b = k.Em1(3, X(delta, _mm_load_si128(reinterpret_cast<const __m128i*>(ctr))));
    StorePartial(out.data() + off, std::min<size_t>(16, out.size() - off), b);
    // Adds one to the big-endian counter, carrying to the byte before only when a byte wraps to
    // zero: 00 ff becomes 01 00.
    for (int i = 15; i >= 0 && ++ctr[i] == 0; --i) {
    }
  }
}

// E^{0,i} for small i: 2I xor iL (i < 8).
inline Block E0(const Key& k, int i, Block x) { return k.Aes4(X(x, X(k.i2, k.l[i]))); }
inline Block E00(const Key& k, Block x) { return k.Aes4(X(x, k.i1)); }

// AEZ-core for 32 bytes and more; d = 1 deciphers.
void Core(const Key& k, Block delta, std::span<std::byte> m, int d) {
  // The buffer splits into whole 32-byte pairs, a fragment of 0 to 31 bytes and the final 32
  // bytes: 64, 4 and 32 for n = 100. Below 32 the subtraction would wrap, so Encipher must keep
  // such sizes away.
  const size_t n = m.size(), frag = n % 32, pairs_end = n - frag - 32;
  std::byte* p = m.data();
  Block x = Zero(), y = Zero();
  {
    Offsets off(k.j1, k);
    for (size_t o = 0; o < pairs_end; o += 32) {
      Block w = X(Load(p + o), k.Aes4(X(Load(p + o + 16), off.Next(k))));  // E^{1,i}
      Block xi = X(Load(p + o + 16), E00(k, w));
      Store(p + o, w);
      Store(p + o + 16, xi);
      x = X(x, xi);
    }
  }
  std::byte* f = p + pairs_end;
  if (frag >= 16) {
    x = X(x, E0(k, 4, Load(f)));
    x = X(x, E0(k, 5, Pad10(f + 16, frag - 16)));
  } else if (frag > 0) {
    x = X(x, E0(k, 4, Pad10(f, frag)));
  }
  std::byte* t = p + n - 32;
  // s depends on the whole input before the second pass writes any output. The indices 1 + d here
  // and 2 - d at the end trade places when d = 1, which lets the same code undo itself.
  Block sx = X(X(Load(t), delta), X(x, E0(k, 1 + d, Load(t + 16))));
  Block sy = X(Load(t + 16), k.Em1(1 + d, sx));
  Block s = X(sx, sy);
  {
    // off1 starts again at block 1, so each pair meets the same E^{1,i} as in the first pass.
    Offsets off2(k.j2, k), off1(k.j1, k);
    for (size_t o = 0; o < pairs_end; o += 32) {
      Block sp = k.Aes4(X(s, off2.Next(k)));  // E^{2,i}
      Block yi = X(Load(p + o), sp), zi = X(Load(p + o + 16), sp);
      y = X(y, yi);
      Block cp = X(yi, E00(k, zi));
      // c is stored first although it is made from cp. When deciphering, the first pass turns this
      // order back into zi and yi.
      Block c = X(zi, k.Aes4(X(cp, off1.Next(k))));  // E^{1,i}
      Store(p + o, c);
      Store(p + o + 16, cp);
    }
  }
  if (frag >= 16) {
    Block cu = X(Load(f), k.Em1(4, s));
    Store(f, cu);
    // y sums the output fragment as x summed the input one, so the two sums trade roles when
    // deciphering.
    y = X(y, E0(k, 4, cu));
    alignas(16) std::byte v[16];
    Store(v, X(LoadPartial(f + 16, frag - 16), k.Em1(5, s)));
    std::memcpy(f + 16, v, frag - 16);
    y = X(y, E0(k, 5, Pad10(v, frag - 16)));
  } else if (frag > 0) {
    alignas(16) std::byte u[16];
    Store(u, X(LoadPartial(f, frag), k.Em1(4, s)));
    std::memcpy(f, u, frag);
    y = X(y, E0(k, 4, Pad10(u, frag)));
  }
  Block cy = X(sx, k.Em1(2 - d, sy));
  Block cx = X(X(sy, delta), X(y, E0(k, 2 - d, cy)));
  Store(t, cx);
  Store(t + 16, cy);
}

// AEZ-tiny for 1 to 31 bytes: a Feistel network over the two (nibble-aligned) halves.
void Tiny(const Key& k, Block delta, std::span<std::byte> m, int d) {
  // For odd n each half is n nibbles and they share the middle byte. The bytes ab cd ef give l the
  // nibbles a b c, and the shift below turns r into de f0.
  const size_t n = m.size(), half = n / 2, wide = (n + 1) / 2;
  int rounds, idx = 7;
  if (n == 1)
    rounds = 24;
  else if (n == 2)
    rounds = 16;
  else if (n < 16)
    rounds = 10;
  else
    rounds = 8, idx = 6;
  // One spare byte behind each half: the nibble shift of odd lengths reads it.
  alignas(16) uint8_t l[32] = {}, r[32] = {}, buf[32] = {}, tmp[16];
  const auto* in = reinterpret_cast<const uint8_t*>(m.data());
  std::memcpy(l, in, wide);
  std::memcpy(r, in + half, wide);
  uint8_t mask = 0x00, pad = 0x80;
  const bool odd = n & 1;
  if (odd) {
    for (size_t i = 0; i <= half; ++i) r[i] = uint8_t(r[i] << 4 | r[i + 1] >> 4);
    pad = 0x08;
    mask = 0xf0;
  }
  auto load = [](const uint8_t* b) { return _mm_load_si128(reinterpret_cast<const __m128i*>(b)); };
  auto store = [](uint8_t* b, Block v) { _mm_store_si128(reinterpret_cast<__m128i*>(b), v); };
  // The top bit of the first byte is flipped by E^{0,3} of the block, so that messages shorter
  // than a block still have 128 bits of strength.
  auto top_bit = [&](const uint8_t* bytes) {
    alignas(16) uint8_t b[16] = {};
    std::memcpy(b, bytes, n < 16 ? n : 16);
    // Forcing the top bit makes the result the same whether or not that bit was flipped, so
    // deciphering can recompute it from the ciphertext.
    b[0] |= 0x80;
    store(tmp, E0(k, 3, X(load(b), delta)));
    return uint8_t(tmp[0] & 0x80);
  };
  int j, step;
  if (d) {
    // Encryption flips this bit last, so deciphering must undo it before the first round.
    if (n < 16) l[0] ^= top_bit(in);
    j = rounds - 1;
    step = -1;
  } else {
    j = 0;
    step = 1;
  }
  auto feistel = [&](const uint8_t* from, uint8_t* into, int round) {
    std::memset(buf, 0, 16);
    std::memcpy(buf, from, wide);
    // The xor below reaches all 16 bytes of into, past its half. Copying only wide bytes and
    // masking the last one keeps that excess out of the round.
    buf[half] = uint8_t((buf[half] & mask) | pad);
    Block b = X(load(buf), delta);
    store(buf, b);
    buf[15] ^= uint8_t(round);
    store(tmp, E0(k, idx, load(buf)));
    for (int i = 0; i < 16; ++i) into[i] ^= tmp[i];
  };
  for (int i = 0; i < rounds / 2; ++i, j += 2 * step) {
    feistel(r, l, j);
    feistel(l, r, j + step);
  }
  std::memcpy(buf, r, half);
  // r goes out before l; with the halves swapped, deciphering uses the same loop with only the
  // round numbers reversed.
  std::memcpy(buf + half, l, wide);
  if (odd) {
    // Runs downwards because each byte takes the low nibble of the byte before it, which must not
    // be shifted yet.
    for (size_t i = n - 1; i > half; --i) buf[i] = uint8_t(buf[i] >> 4 | buf[i - 1] << 4);
    buf[half] = uint8_t(l[0] >> 4 | (r[half] & 0xf0));
  }
  auto* out = reinterpret_cast<uint8_t*>(m.data());
  std::memcpy(out, buf, n);
  if (n < 16 && !d) out[0] ^= top_bit(buf);
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(l, sizeof l);
  OPENSSL_cleanse(r, sizeof r);
}

inline void Encipher(const Key& k, Block delta, std::span<std::byte> m, int d) {
  if (m.empty()) return;
  if (m.size() < 32)
    Tiny(k, delta, m, d);
  else
    Core(k, delta, m, d);
}

void Encrypt(const Key& k, std::span<const std::byte> nonce, std::span<const std::span<const std::byte>> ad, size_t tau,
             std::span<std::byte> data) {
  // data must be at least tau bytes long. Whatever its last tau bytes held is overwritten.
  Block delta = Hash(k, nonce, ad, tau);
  if (data.size() == tau) {
    Prf(k, delta, data);  // an empty message
    return;
  }
  std::memset(data.data() + data.size() - tau, 0, tau);
  Encipher(k, delta, data, 0);
}

bool Decrypt(const Key& k, std::span<const std::byte> nonce, std::span<const std::span<const std::byte>> ad, size_t tau,
             std::span<std::byte> data) {
  // want below has room for 16 bytes, which sets the limit on tau.
  if (tau > 16 || data.size() < tau) return false;
  Block delta = Hash(k, nonce, ad, tau);
  uint8_t acc = 0;
  if (data.size() == tau) {
    alignas(16) std::byte want[16];
    Prf(k, delta, std::span(want, tau));
    acc = uint8_t(CRYPTO_memcmp(want, data.data(), tau) != 0);
  } else {
    Encipher(k, delta, data, 1);
    // Gathers all check bytes before testing them, so there is no early exit whose timing would
    // show which one was non-zero.
    for (size_t i = data.size() - tau; i < data.size(); ++i) acc |= uint8_t(data[i]);
  }
  if (acc == 0) return true;
  OPENSSL_cleanse(data.data(), data.size());
  return false;
}

class AezAEAD final : public shadowaead::AEAD {
 public:
  explicit AezAEAD(std::span<const std::byte> key) : k_(key.data()) {}
  size_t NonceSize() const override { return 16; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    Encrypt(k_, nonce, {}, shadowaead::kTagSize, sealed);
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    return Decrypt(k_, nonce, {}, shadowaead::kTagSize, sealed);
  }

 private:
  Key k_;
};

}  // namespace aez_detail

void AezEncrypt(std::span<const std::byte> key, std::span<const std::byte> nonce,
                std::span<const std::span<const std::byte>> ad, size_t tau, std::span<std::byte> data) {
  // The temporary Key lives until Encrypt returns and then wipes itself. AezAEAD keeps one Key
  // across calls instead.
  aez_detail::Encrypt(aez_detail::Key(key.data()), nonce, ad, tau, data);
}

bool AezDecrypt(std::span<const std::byte> key, std::span<const std::byte> nonce,
                std::span<const std::span<const std::byte>> ad, size_t tau, std::span<std::byte> data) {
  return aez_detail::Decrypt(aez_detail::Key(key.data()), nonce, ad, tau, data);
}

shadowaead::AEADPtr NewAez(std::span<const std::byte> key) { return std::make_unique<aez_detail::AezAEAD>(key); }

ZELK_AESNI_END

}  // namespace zelk::shadowsocks::core::aead
