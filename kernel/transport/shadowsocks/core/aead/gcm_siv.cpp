/*
 * Encrypts and decrypts data in place with AES-GCM-SIV. DeriveKeys turns the caller's key and the
 * nonce into a fresh authentication key and encryption key for each message. The tag covers the
 * plaintext and also seeds the counter mode, so Encrypt computes the tag first and then enciphers,
 * while Decrypt must decipher with the received tag before it can recompute and compare it. The
 * free functions expand the caller's key on each call. The AEAD object keeps the expanded key for
 * its lifetime, passes no associated data and expects the tag right behind the body.
 */
#include "kernel/transport/shadowsocks/core/aead/gcm_siv.h"

#include <openssl/crypto.h>

#include "kernel/transport/shadowsocks/core/aead/aes_ni.h"
#include "kernel/transport/shadowsocks/core/aead/sealed.h"

namespace zelk::shadowsocks::core::aead {

ZELK_AESNI_BEGIN

namespace gcmsiv_detail {

inline Block X(Block a, Block b) { return _mm_xor_si128(a, b); }

// The unreduced 256-bit carry-less product, accumulated into (lo, hi).
inline void MulAcc(Block a, Block b, Block& lo, Block& hi) {
  // The 0x00 and 0x11 products cover the low and the high halves. The two mixed products sit 64
  // bits up, so their sum m is split: its low 8 bytes go to the top of lo and its high 8 bytes to
  // the bottom of hi.
  Block l = _mm_clmulepi64_si128(a, b, 0x00), h = _mm_clmulepi64_si128(a, b, 0x11);
  Block m = X(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  lo = X(lo, X(l, _mm_slli_si128(m, 8)));
  hi = X(hi, X(h, _mm_srli_si128(m, 8)));
}

// (hi:lo) times x^-128 modulo x^128 + x^127 + x^126 + x^121 + 1: two folds by the
// polynomial's low half.
inline Block Reduce(Block lo, Block hi) {
  // The top byte 0xc2 has bits 7, 6 and 1 set, which are x^127, x^126 and x^121. Selector 0x10
  // multiplies the low half of lo by this upper word, and shuffle 78 swaps the two 64-bit halves
  // before each fold is added.
  const Block poly = _mm_setr_epi32(1, 0, 0, int(0xc2000000));
  lo = X(_mm_shuffle_epi32(lo, 78), _mm_clmulepi64_si128(lo, poly, 0x10));
  lo = X(_mm_shuffle_epi32(lo, 78), _mm_clmulepi64_si128(lo, poly, 0x10));
  return X(hi, lo);
}

inline Block Dot(Block a, Block b) {
  Block lo = Zero(), hi = Zero();
  MulAcc(a, b, lo, hi);
  return Reduce(lo, hi);
}

// POLYVAL with the powers H, H^2, H^3, H^4, folding four blocks per reduction.
class Polyval {
 public:
  explicit Polyval(Block h) {
    h_[0] = h;
    // h_[i] holds H^(i+1), where each product carries the x^-128 factor of Dot.
    for (int i = 1; i < 4; ++i) h_[i] = Dot(h_[i - 1], h);
  }
  // n counts 16-byte blocks, not bytes.
  void Blocks(const std::byte* p, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      Block lo = Zero(), hi = Zero();
      // The running sum joins only the first block of a group, since that block takes the highest
      // power: (S + P0)H^4 + P1 H^3 + P2 H^2 + P3 H equals four single steps, but needs one
      // reduction.
      MulAcc(X(s_, Load(p + 16 * i)), h_[3], lo, hi);
      MulAcc(Load(p + 16 * (i + 1)), h_[2], lo, hi);
      MulAcc(Load(p + 16 * (i + 2)), h_[1], lo, hi);
      MulAcc(Load(p + 16 * (i + 3)), h_[0], lo, hi);
      s_ = Reduce(lo, hi);
    }
    for (; i < n; ++i) s_ = Dot(X(s_, Load(p + 16 * i)), h_[0]);
  }
  // All of p, its last block padded with zeros.
  void Padded(std::span<const std::byte> p) {
    Blocks(p.data(), p.size() / 16);
    // For 20 bytes, Blocks takes one block and this line the last 4 bytes. Empty input leaves the
    // sum unchanged.
    if (size_t rest = p.size() % 16) s_ = Dot(X(s_, LoadPartial(p.data() + p.size() - rest, rest)), h_[0]);
  }
  void Block1(Block b) { s_ = Dot(X(s_, b), h_[0]); }
  Block Sum() const { return s_; }

 private:
  Block h_[4];
  Block s_ = Zero();
};

// The per-nonce authentication key and encryption key schedule.
template <class Key>
void DeriveKeys(const Key& gen, const std::byte* nonce, Block& auth, Key& enc) {
  // Counts the 8-byte pieces of the encryption key: 2 for AES-128, 4 for AES-256. With the two for
  // the authentication key, 4 or 6 blocks are encrypted.
  constexpr size_t kEncWords = sizeof(Key) == sizeof(Aes128Key) ? 2 : 4;
  Block b[2 + kEncWords];
  alignas(16) std::byte in[16] = {};
  std::memcpy(in + 4, nonce, 12);
  for (size_t i = 0; i < 2 + kEncWords; ++i) {
    // Bytes 0 to 3 are a little-endian counter. It never exceeds 5, so only the first byte
    // changes.
    in[0] = std::byte(i);
    b[i] = Load(in);
  }
  EncryptBlocks(gen, b, 2 + kEncWords);
  // Only the low 8 bytes of each encrypted block are used, so two blocks make one 16-byte key
  // half.
  auth = _mm_unpacklo_epi64(b[0], b[1]);
  alignas(16) std::byte key[32];
  Store(key, _mm_unpacklo_epi64(b[2], b[3]));
  if constexpr (kEncWords == 4) Store(key + 16, _mm_unpacklo_epi64(b[4], b[5]));
  ExpandKey(key, enc);
  OPENSSL_cleanse(key, sizeof key);
}

template <class Key>
Block Tag(const Key& enc, Block auth, const std::byte* nonce, std::span<const std::byte> ad,
          std::span<const std::byte> plain) {
  Polyval pv(auth);
  pv.Padded(ad);
  pv.Padded(plain);
  // The lengths are in bits, associated data in the low half and plaintext in the high half: 20
  // bytes of plaintext give 160.
  pv.Block1(_mm_set_epi64x(int64_t(uint64_t(plain.size()) * 8), int64_t(uint64_t(ad.size()) * 8)));
  Block s = X(pv.Sum(), LoadPartial(nonce, 12));
  // Clears the top bit of the last byte. Ctr sets that same bit, so a block encrypted for the tag
  // can never equal a counter block under the same key.
  s = _mm_and_si128(s, _mm_setr_epi32(-1, -1, -1, 0x7fffffff));
  return EncryptBlock(enc, s);
}

// Counter mode from the tag with its top bit set; the counter is its first 32-bit word,
// little-endian, wrapping.
template <class Key>
void Ctr(const Key& enc, Block tag, std::span<std::byte> data) {
  constexpr size_t kLanes = 8;
  Block ctr = _mm_or_si128(tag, _mm_setr_epi32(0, 0, 0, int(0x80000000)));
  const Block one = _mm_setr_epi32(1, 0, 0, 0);
  Block ks[kLanes];
  size_t off = 0;
  while (off < data.size()) {
    // Rounds up to whole blocks, at most 8 a turn: 20 bytes need (20 + 15) / 16 = 2.
    size_t n = std::min(kLanes, (data.size() - off + 15) / 16);
    for (size_t i = 0; i < n; ++i) {
      ks[i] = ctr;
      // Adding by 32-bit lanes keeps a wrapping counter from carrying into the other 12 bytes.
      ctr = _mm_add_epi32(ctr, one);
    }
    EncryptBlocks(enc, ks, n);
    off = XorKeystream(data, off, ks, n);
  }
}

template <class Key>
void Encrypt(const Key& gen, const std::byte* nonce, std::span<const std::byte> ad, std::span<std::byte> data,
             std::byte* tag_out) {
  Block auth;
  Key enc;
  DeriveKeys(gen, nonce, auth, enc);
  // Must run before Ctr, while data is still plaintext.
  Block tag = Tag(enc, auth, nonce, ad, data);
  Store(tag_out, tag);
  Ctr(enc, tag, data);
}

template <class Key>
bool Decrypt(const Key& gen, const std::byte* nonce, std::span<const std::byte> ad, std::span<std::byte> data,
             const std::byte* tag_in) {
  Block auth;
  Key enc;
  DeriveKeys(gen, nonce, auth, enc);
  // From here until the comparison succeeds, data holds unverified plaintext.
  Ctr(enc, Load(tag_in), data);
  alignas(16) std::byte want[16];
  Store(want, Tag(enc, auth, nonce, ad, data));
  // Compares in constant time, so timing doesn't show how many leading tag bytes matched.
  if (CRYPTO_memcmp(want, tag_in, 16) == 0) return true;
  OPENSSL_cleanse(data.data(), data.size());
  return false;
}

// The key-generating key's schedule, made once per subkey.
class GcmSivAEAD final : public shadowaead::AEAD {
 public:
  // The key must be 16 or 32 bytes; a size other than 32 takes the AES-128 path. Only the schedule
  // that wide_ selects is filled, the other stays zero-initialized.
  explicit GcmSivAEAD(std::span<const std::byte> key) : wide_(key.size() == 32) {
    if (wide_)
      ExpandKey(key.data(), k256_);
    else
      ExpandKey(key.data(), k128_);
  }
  ~GcmSivAEAD() override {
    OPENSSL_cleanse(&k128_, sizeof k128_);
    OPENSSL_cleanse(&k256_, sizeof k256_);
  }
  size_t NonceSize() const override { return 12; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    // sealed holds the plaintext followed by 16 bytes of room for the tag, so it must be at least
    // 16 bytes long.
    auto body = sealed.first(sealed.size() - 16);
    if (wide_)
      Encrypt(k256_, nonce.data(), {}, body, body.data() + body.size());
    else
      Encrypt(k128_, nonce.data(), {}, body, body.data() + body.size());
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    // Without this check the subtraction below would wrap for a record shorter than a tag.
    if (sealed.size() < 16) return false;
    auto body = sealed.first(sealed.size() - 16);
    return wide_ ? Decrypt(k256_, nonce.data(), {}, body, body.data() + body.size())
                 : Decrypt(k128_, nonce.data(), {}, body, body.data() + body.size());
  }

 private:
  bool wide_;
  Aes128Key k128_{};
  Aes256Key k256_{};
};

}  // namespace gcmsiv_detail

void GcmSivEncrypt(std::span<const std::byte> key, std::span<const std::byte> nonce, std::span<const std::byte> ad,
                   std::span<std::byte> data, std::span<std::byte> tag) {
  using namespace gcmsiv_detail;
  // As in the class, a key that isn't 32 bytes long is read as 16 bytes.
  if (key.size() == 32) {
    Aes256Key k;
    ExpandKey(key.data(), k);
    Encrypt(k, nonce.data(), ad, data, tag.data());
  } else {
    Aes128Key k;
    ExpandKey(key.data(), k);
    Encrypt(k, nonce.data(), ad, data, tag.data());
  }
}

bool GcmSivDecrypt(std::span<const std::byte> key, std::span<const std::byte> nonce, std::span<const std::byte> ad,
                   std::span<std::byte> data, std::span<const std::byte> tag) {
  using namespace gcmsiv_detail;
  if (key.size() == 32) {
    Aes256Key k;
    ExpandKey(key.data(), k);
    return Decrypt(k, nonce.data(), ad, data, tag.data());
  }
  Aes128Key k;
  ExpandKey(key.data(), k);
  return Decrypt(k, nonce.data(), ad, data, tag.data());
}

shadowaead::AEADPtr NewAesGcmSiv(std::span<const std::byte> key) {
  return std::make_unique<gcmsiv_detail::GcmSivAEAD>(key);
}

ZELK_AESNI_END

}  // namespace zelk::shadowsocks::core::aead
