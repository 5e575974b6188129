/*
 * Encrypts and authenticates a buffer in place with a state of AES blocks that is built afresh for
 * every message. NewAegis returns an object whose Seal and Open split the buffer into body and tag
 * and pass them to AegisEncrypt and AegisDecrypt, which pick the state type for the variant. The
 * shared templates then run Init, AbsorbAd, a Keystream and AbsorbPlain pair for each block, and
 * Tag last. Both directions must feed the state the same plaintext in the same order, or the tags
 * differ.
 */
#include "kernel/transport/shadowsocks/core/aead/aegis.h"

#include <openssl/crypto.h>

#include "kernel/transport/shadowsocks/core/aead/aes_ni.h"
#include "kernel/transport/shadowsocks/core/aead/sealed.h"

namespace zelk::shadowsocks::core::aead {

// Functions from here to ZELK_AESNI_END are compiled with AES instructions, so calling them on a
// processor without those would fault.
ZELK_AESNI_BEGIN

namespace aegis_detail {

inline Block C0() {
  return _mm_setr_epi8(0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d, 0x15, 0x22, 0x37, 0x59, char(0x90), char(0xe9),
                       0x79, 0x62);
}
inline Block C1() {
  return _mm_setr_epi8(char(0xdb), 0x3d, 0x18, 0x55, 0x6d, char(0xc2), 0x2f, char(0xf1), 0x20, 0x11, 0x31, 0x42, 0x73,
                       char(0xb5), 0x28, char(0xdd));
}
inline Block X(Block a, Block b) { return _mm_xor_si128(a, b); }
inline Block And(Block a, Block b) { return _mm_and_si128(a, b); }

// AEGIS-128L: eight state blocks, 32-byte message blocks.
struct State128L {
  static constexpr size_t kRate = 32;
  Block s[8];

  // Each block becomes one AES round of its lower neighbour's old value, keyed with its own old
  // value. Working from s[7] down leaves those old values unread-over, and t7 keeps the one that
  // s[0] needs at the end. The message enters only at s[0] and s[4].
  void Update(Block m0, Block m1) {
    Block t7 = s[7];
    s[7] = AesRound(s[6], s[7]);
    s[6] = AesRound(s[5], s[6]);
    s[5] = AesRound(s[4], s[5]);
    s[4] = AesRound(s[3], X(s[4], m1));
    s[3] = AesRound(s[2], s[3]);
    s[2] = AesRound(s[1], s[2]);
    s[1] = AesRound(s[0], s[1]);
    s[0] = AesRound(t7, X(s[0], m0));
  }
  void Init(const std::byte* key, const std::byte* nonce) {
    Block k = Load(key), n = Load(nonce), kn = X(k, n);
    s[0] = kn;
    s[1] = C1();
    s[2] = C0();
    s[3] = C1();
    s[4] = kn;
    s[5] = X(k, C0());
    s[6] = X(k, C1());
    s[7] = X(k, C0());
    for (int i = 0; i < 10; ++i) Update(n, k);
  }
  void Absorb(const std::byte* p) { Update(Load(p), Load(p + 16)); }
  // Leaves the state unchanged, so it must run before AbsorbPlain takes in the same block.
  void Keystream(Block z[2]) const {
    z[0] = X(X(s[6], s[1]), And(s[2], s[3]));
    z[1] = X(X(s[2], s[5]), And(s[6], s[7]));
  }
  void AbsorbPlain(const Block m[2]) { Update(m[0], m[1]); }
  // Finishes the state: the seven updates change it, so no more data can follow. t is fixed before
  // the loop, from s[2] as it stood after the last block. The 16-byte tag leaves out s[7]; any
  // other size writes 32 bytes.
  void Tag(Block lens, std::span<std::byte> tag) {
    Block t = X(s[2], lens);
    for (int i = 0; i < 7; ++i) Update(t, t);
    if (tag.size() == 16) {
      Store(tag.data(), X(X(X(s[0], s[1]), X(s[2], s[3])), X(X(s[4], s[5]), s[6])));
    } else {
      Store(tag.data(), X(X(s[0], s[1]), X(s[2], s[3])));
      Store(tag.data() + 16, X(X(s[4], s[5]), X(s[6], s[7])));
    }
  }
};

// AEGIS-256: six state blocks, 16-byte message blocks.
struct State256 {
  static constexpr size_t kRate = 16;
  Block s[6];

  // Same descending order as in State128L, with t5 saving the old s[5] for s[0].
  void Update(Block m) {
    Block t5 = s[5];
    s[5] = AesRound(s[4], s[5]);
    s[4] = AesRound(s[3], s[4]);
    s[3] = AesRound(s[2], s[3]);
    s[2] = AesRound(s[1], s[2]);
    s[1] = AesRound(s[0], s[1]);
    s[0] = AesRound(t5, X(s[0], m));
  }
  // Reads 32 bytes each of key and nonce; the four passes make 16 updates.
  void Init(const std::byte* key, const std::byte* nonce) {
    Block k0 = Load(key), k1 = Load(key + 16), n0 = Load(nonce), n1 = Load(nonce + 16);
    Block k0n0 = X(k0, n0), k1n1 = X(k1, n1);
    s[0] = k0n0;
    s[1] = k1n1;
    s[2] = C1();
    s[3] = C0();
    s[4] = X(k0, C0());
    s[5] = X(k1, C1());
    for (int i = 0; i < 4; ++i) {
      Update(k0);
      Update(k1);
      Update(k0n0);
      Update(k1n1);
    }
  }
  void Absorb(const std::byte* p) { Update(Load(p)); }
  void Keystream(Block z[1]) const { z[0] = X(X(s[1], s[4]), X(s[5], And(s[2], s[3]))); }
  void AbsorbPlain(const Block m[1]) { Update(m[0]); }
  void Tag(Block lens, std::span<std::byte> tag) {
    Block t = X(s[3], lens);
    for (int i = 0; i < 7; ++i) Update(t);
    if (tag.size() == 16) {
      Store(tag.data(), X(X(X(s[0], s[1]), X(s[2], s[3])), X(s[4], s[5])));
    } else {
      Store(tag.data(), X(X(s[0], s[1]), s[2]));
      Store(tag.data() + 16, X(X(s[3], s[4]), s[5]));
    }
  }
};

// The last partial block is padded with zeros: at a rate of 32, 40 bytes give one full block, then
// 8 bytes and 24 zeros. Empty data absorbs nothing.
template <class S>
void AbsorbAd(S& st, std::span<const std::byte> ad) {
  size_t off = 0;
  for (; off + S::kRate <= ad.size(); off += S::kRate) st.Absorb(ad.data() + off);
  if (off < ad.size()) {
    alignas(16) std::byte pad[S::kRate] = {};
    std::memcpy(pad, ad.data() + off, ad.size() - off);
    st.Absorb(pad);
  }
}

// Bit counts, associated data in the low half and message in the high: 0 and 100 bytes give 0 and
// 800. They tell zero padding apart from real trailing zeros.
inline Block Lengths(size_t ad, size_t msg) {
  return _mm_set_epi64x(int64_t(uint64_t(msg) * 8), int64_t(uint64_t(ad) * 8));
}

template <class S>
void Encrypt(const std::byte* key, const std::byte* nonce, std::span<const std::byte> ad, std::span<std::byte> data,
             std::span<std::byte> tag) {
  constexpr size_t kWords = S::kRate / 16;
  S st;
  st.Init(key, nonce);
  AbsorbAd(st, ad);
  Block z[kWords], m[kWords];
  size_t off = 0;
  for (; off + S::kRate <= data.size(); off += S::kRate) {
    st.Keystream(z);
    for (size_t i = 0; i < kWords; ++i) {
      // The plaintext is kept in m because the store overwrites it, and the state must absorb
      // plaintext, not ciphertext.
      m[i] = Load(data.data() + off + 16 * i);
      Store(data.data() + off + 16 * i, X(m[i], z[i]));
    }
    st.AbsorbPlain(m);
  }
  // With a 32-byte rate, 70 bytes leave a rest of 6. The whole padded block is absorbed, but only
  // those 6 bytes of ciphertext are copied out.
  if (size_t rest = data.size() - off) {
    alignas(16) std::byte pad[S::kRate] = {};
    std::memcpy(pad, data.data() + off, rest);
    st.Keystream(z);
    for (size_t i = 0; i < kWords; ++i) {
      m[i] = Load(pad + 16 * i);
      Store(pad + 16 * i, X(m[i], z[i]));
    }
    std::memcpy(data.data() + off, pad, rest);
    st.AbsorbPlain(m);
  }
  st.Tag(Lengths(ad.size(), data.size()), tag);
}

// Plaintext is written to data before the tag can be checked, since the state that yields the tag
// depends on it. Callers must not use data until this returns true.
template <class S>
bool Decrypt(const std::byte* key, const std::byte* nonce, std::span<const std::byte> ad, std::span<std::byte> data,
             std::span<const std::byte> tag) {
  constexpr size_t kWords = S::kRate / 16;
  S st;
  st.Init(key, nonce);
  AbsorbAd(st, ad);
  Block z[kWords], m[kWords];
  size_t off = 0;
  for (; off + S::kRate <= data.size(); off += S::kRate) {
    st.Keystream(z);
    for (size_t i = 0; i < kWords; ++i) {
      m[i] = X(Load(data.data() + off + 16 * i), z[i]);
      Store(data.data() + off + 16 * i, m[i]);
    }
    st.AbsorbPlain(m);
  }
  if (size_t rest = data.size() - off) {
    alignas(16) std::byte pad[S::kRate] = {};
    std::memcpy(pad, data.data() + off, rest);
    st.Keystream(z);
    for (size_t i = 0; i < kWords; ++i) Store(pad + 16 * i, X(Load(pad + 16 * i), z[i]));
    std::memcpy(data.data() + off, pad, rest);
    // The state takes the plaintext padded with zeros, not the keystream's tail.
    std::memset(pad + rest, 0, S::kRate - rest);
    for (size_t i = 0; i < kWords; ++i) m[i] = Load(pad + 16 * i);
    st.AbsorbPlain(m);
  }
  // Room for the longer tag; tag.size() must be 16 or 32.
  alignas(16) std::byte want[32];
  st.Tag(Lengths(ad.size(), data.size()), std::span(want, tag.size()));
  // CRYPTO_memcmp takes the same time wherever the tags differ, so timing does not show how many
  // bytes matched.
  if (CRYPTO_memcmp(want, tag.data(), tag.size()) == 0) return true;
  OPENSSL_cleanse(data.data(), data.size());
  return false;
}

}  // namespace aegis_detail

// Only the key and nonce pointers go further, so their lengths must already fit the variant.
void AegisEncrypt(AegisVariant v, std::span<const std::byte> key, std::span<const std::byte> nonce,
                  std::span<const std::byte> ad, std::span<std::byte> data, std::span<std::byte> tag) {
  using namespace aegis_detail;
  if (v == AegisVariant::k128L)
    Encrypt<State128L>(key.data(), nonce.data(), ad, data, tag);
  else
    Encrypt<State256>(key.data(), nonce.data(), ad, data, tag);
}

bool AegisDecrypt(AegisVariant v, std::span<const std::byte> key, std::span<const std::byte> nonce,
                  std::span<const std::byte> ad, std::span<std::byte> data, std::span<const std::byte> tag) {
  using namespace aegis_detail;
  if (v == AegisVariant::k128L) return Decrypt<State128L>(key.data(), nonce.data(), ad, data, tag);
  return Decrypt<State256>(key.data(), nonce.data(), ad, data, tag);
}

ZELK_AESNI_END

namespace aegis_detail {

class AegisAEAD final : public SealedAEAD {
 public:
  AegisAEAD(AegisVariant v, std::span<const std::byte> key) : SealedAEAD(key), v_(v) {}
  size_t NonceSize() const override { return v_ == AegisVariant::k128L ? 16 : 32; }
  // No associated data is used, so the tag covers just the body and its length.
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    AegisEncrypt(v_, Key(), nonce, {}, Body(sealed), TagOf(sealed));
  }
  // The size test comes first because a shorter buffer has no full tag to split off. A buffer of
  // exactly kTagSize is an empty message, and its tag is still verified.
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    return sealed.size() >= shadowaead::kTagSize && AegisDecrypt(v_, Key(), nonce, {}, Body(sealed), TagOf(sealed));
  }

 private:
  AegisVariant v_;
};

}  // namespace aegis_detail

shadowaead::AEADPtr NewAegis(AegisVariant v, std::span<const std::byte> key) {
  return std::make_unique<aegis_detail::AegisAEAD>(v, key);
}

}  // namespace zelk::shadowsocks::core::aead
