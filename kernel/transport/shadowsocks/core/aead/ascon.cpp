/*
 * Encrypts and authenticates data in place with a sponge state of five 64-bit words. A Run serves
 * one message: its constructor mixes in key and nonce, then Absorb, Encrypt or Decrypt, and Tag
 * must follow once each in that order, since each continues from the state the last one left.
 * Absorb is needed even without associated data, because it also sets the domain separation bit.
 * AsconDecrypt writes the plaintext before it can compare tags, and wipes it if they differ.
 */
#include "kernel/transport/shadowsocks/core/aead/ascon.h"

#include <openssl/crypto.h>

#include "kernel/transport/shadowsocks/core/aead/sealed.h"

namespace zelk::shadowsocks::core::aead {
namespace ascon_detail {

inline uint64_t Ror(uint64_t x, int n) { return x >> n | x << (64 - n); }

// Bytes are loaded big-endian; a partial load fills the word's high bytes.
inline uint64_t LoadBE(const std::byte* p, size_t n) {
  uint64_t x = 0;
  // n is at most 8. The bytes aa bb cc load as aabbcc0000000000, and n = 0 reads nothing and gives
  // 0.
  for (size_t i = 0; i < n; ++i) x |= uint64_t(p[i]) << (56 - 8 * i);
  return x;
}
inline void StoreBE(std::byte* p, size_t n, uint64_t x) {
  for (size_t i = 0; i < n; ++i) p[i] = std::byte(x >> (56 - 8 * i));
}
// The padding bit 0x80 after n bytes of a word.
inline uint64_t Pad(size_t n) { return 0x80ULL << (56 - 8 * n); }
// The low 64 - 8n bits of a word, those after its first n bytes.
inline uint64_t Tail(size_t n) { return n >= 8 ? 0 : (~0ULL >> (8 * n)); }

struct State {
  uint64_t x[5];

  void Permute(int rounds) {
    uint64_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4];
    // Shorter runs use the last of the twelve rounds: rounds = 6 goes from r = 6 with constant
    // 0x96 to r = 11 with 0x4b.
    for (int r = 12 - rounds; r < 12; ++r) {
      x2 ^= uint64_t(0xf0 - 0x0f * r);
      x0 ^= x4;
      x4 ^= x3;
      x2 ^= x1;
      // All five terms must be taken before any word changes, as each bit column is substituted as
      // one 5-bit value.
      uint64_t t0 = ~x0 & x1, t1 = ~x1 & x2, t2 = ~x2 & x3, t3 = ~x3 & x4, t4 = ~x4 & x0;
      x0 ^= t1;
      x1 ^= t2;
      x2 ^= t3;
      x3 ^= t4;
      x4 ^= t0;
      x1 ^= x0;
      x0 ^= x4;
      x3 ^= x2;
      x2 = ~x2;
      x0 ^= Ror(x0, 19) ^ Ror(x0, 28);
      x1 ^= Ror(x1, 61) ^ Ror(x1, 39);
      x2 ^= Ror(x2, 1) ^ Ror(x2, 6);
      x3 ^= Ror(x3, 10) ^ Ror(x3, 17);
      x4 ^= Ror(x4, 7) ^ Ror(x4, 41);
    }
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3, x[4] = x4;
  }
};

struct Params {
  uint64_t iv;
  size_t rate;  // 8 or 16 bytes
  int b;        // rounds between blocks
};

inline Params Of(AsconVariant v) {
  return v == AsconVariant::k128 ? Params{0x80400c0600000000ULL, 8, 6} : Params{0x80800c0800000000ULL, 16, 8};
}

struct Run {
  Params p;
  State s;
  uint64_t k0, k1;

  Run(AsconVariant v, const std::byte* key, const std::byte* nonce) : p(Of(v)) {
    k0 = LoadBE(key, 8);
    k1 = LoadBE(key + 8, 8);
    s.x[0] = p.iv;
    s.x[1] = k0;
    s.x[2] = k1;
    s.x[3] = LoadBE(nonce, 8);
    s.x[4] = LoadBE(nonce + 8, 8);
    s.Permute(12);
    s.x[3] ^= k0;
    s.x[4] ^= k1;
  }
  ~Run() {
    OPENSSL_cleanse(&s, sizeof s);
    OPENSSL_cleanse(&k0, sizeof k0);
    OPENSSL_cleanse(&k1, sizeof k1);
  }

  // The rate's words: one for Ascon-128, two for Ascon-128a.
  void XorRate(const std::byte* in, size_t n) {
    s.x[0] ^= LoadBE(in, std::min<size_t>(n, 8));
    if (n > 8) s.x[1] ^= LoadBE(in + 8, n - 8);
  }
  // n must be below the rate. At rate 16, n = 12 puts the bit in word 1 after its fourth byte.
  void PadRate(size_t n) { s.x[n / 8] ^= Pad(n % 8); }
  void StoreRate(std::byte* out, size_t n) const {
    StoreBE(out, std::min<size_t>(n, 8), s.x[0]);
    if (n > 8) StoreBE(out + 8, n - 8, s.x[1]);
  }

  void Absorb(std::span<const std::byte> ad) {
    if (!ad.empty()) {
      size_t off = 0;
      for (; off + p.rate <= ad.size(); off += p.rate) {
        XorRate(ad.data() + off, p.rate);
        s.Permute(p.b);
      }
      // Runs even when no bytes remain: 16 bytes at rate 8 take two full blocks and a third
      // holding only padding.
      XorRate(ad.data() + off, ad.size() - off);
      PadRate(ad.size() - off);
      s.Permute(p.b);
    }
    s.x[4] ^= 1;  // domain separation, with or without associated data
  }

  void Encrypt(std::span<std::byte> data) {
    size_t off = 0;
    for (; off + p.rate <= data.size(); off += p.rate) {
      XorRate(data.data() + off, p.rate);
      StoreRate(data.data() + off, p.rate);
      s.Permute(p.b);
    }
    size_t rest = data.size() - off;
    XorRate(data.data() + off, rest);
    StoreRate(data.data() + off, rest);
    // No permutation follows here, since Tag adds the key and then runs its own 12 rounds.
    PadRate(rest);
  }

  // Each ciphertext word replaces the rate, the plaintext is their xor.
  void Decrypt(std::span<std::byte> data) {
    size_t off = 0;
    auto word = [&](size_t w, size_t n) {
      uint64_t c = LoadBE(data.data() + off + 8 * w, n);
      // The plaintext must be written before s.x[w] is replaced. Tail then keeps the state bits
      // past a short word, so the state matches the one Encrypt leaves.
      StoreBE(data.data() + off + 8 * w, n, s.x[w] ^ c);
      s.x[w] = c | (s.x[w] & Tail(n));
    };
    for (; off + p.rate <= data.size(); off += p.rate) {
      for (size_t w = 0; w < p.rate / 8; ++w) word(w, 8);
      s.Permute(p.b);
    }
    size_t rest = data.size() - off;
    word(0, std::min<size_t>(rest, 8));
    if (rest >= 8 && p.rate == 16) word(1, rest - 8);
    PadRate(rest);
  }

  void Tag(std::byte* out) {
    // The key enters the two words just after the rate: words 1 and 2 at rate 8, words 2 and 3 at
    // rate 16. This changes the state, so a second call would not repeat the tag.
    s.x[p.rate / 8] ^= k0;
    s.x[p.rate / 8 + 1] ^= k1;
    s.Permute(12);
    StoreBE(out, 8, s.x[3] ^ k0);
    StoreBE(out + 8, 8, s.x[4] ^ k1);
  }
};

class AsconAEAD final : public SealedAEAD {
 public:
  AsconAEAD(AsconVariant v, std::span<const std::byte> key) : SealedAEAD(key), v_(v) {}
  size_t NonceSize() const override { return 16; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    AsconEncrypt(v_, Key(), nonce, {}, Body(sealed), TagOf(sealed));
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    // The size test comes first so that Body and TagOf are not evaluated on input too short to
    // hold a tag.
    return sealed.size() >= shadowaead::kTagSize && AsconDecrypt(v_, Key(), nonce, {}, Body(sealed), TagOf(sealed));
  }

 private:
  AsconVariant v_;
};

}  // namespace ascon_detail

void AsconEncrypt(AsconVariant v, std::span<const std::byte> key, std::span<const std::byte> nonce,
                  std::span<const std::byte> ad, std::span<std::byte> data, std::span<std::byte> tag) {
  ascon_detail::Run r(v, key.data(), nonce.data());
  r.Absorb(ad);
  r.Encrypt(data);
  r.Tag(tag.data());
}

bool AsconDecrypt(AsconVariant v, std::span<const std::byte> key, std::span<const std::byte> nonce,
                  std::span<const std::byte> ad, std::span<std::byte> data, std::span<const std::byte> tag) {
  ascon_detail::Run r(v, key.data(), nonce.data());
  r.Absorb(ad);
  r.Decrypt(data);
  std::byte want[16];
  r.Tag(want);
  if (CRYPTO_memcmp(want, tag.data(), 16) == 0) return true;
  OPENSSL_cleanse(data.data(), data.size());
  return false;
}

shadowaead::AEADPtr NewAscon(AsconVariant v, std::span<const std::byte> key) {
  return std::make_unique<ascon_detail::AsconAEAD>(v, key);
}

}  // namespace zelk::shadowsocks::core::aead
