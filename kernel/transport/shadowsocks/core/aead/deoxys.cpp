/*
 * Encrypts and authenticates in two passes: MakeTag runs over the associated data and plaintext,
 * and the tag then drives the keystream that Xor applies in place. Seal must therefore make the
 * tag before encrypting, while Open has to decrypt with the received tag before it can recompute
 * it, and wipes the data if the two differ. Schedule holds the key's part of the round tweakeys
 * for all blocks. AuthSum and Xor give each block its own tweak and hand up to eight at a time to
 * Schedule::Encrypt, which overwrites both arrays.
 */
#include "kernel/transport/shadowsocks/core/aead/deoxys.h"

#include <openssl/crypto.h>

#include "kernel/transport/shadowsocks/core/aead/aes_ni.h"
#include "kernel/transport/shadowsocks/core/aead/sealed.h"

namespace zelk::shadowsocks::core::aead {

ZELK_AESNI_BEGIN

namespace deoxys_detail {

constexpr int kRounds = 16;
constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                        0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};
// Tweak prefixes (the top four bits of the tweak's first byte).
constexpr uint8_t kPrefixAd = 0x2, kPrefixAdLast = 0x6, kPrefixMsg = 0x0, kPrefixMsgLast = 0x4, kPrefixTag = 0x1;
constexpr size_t kLanes = 8;

inline Block X(Block a, Block b) { return _mm_xor_si128(a, b); }
// The tweakey byte permutation h.
inline Block H(Block t) {
  // The mask names the source of each result byte: byte 0 comes from byte 1, byte 1 from byte 6.
  return _mm_shuffle_epi8(t, _mm_setr_epi8(1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8));
}

// The key's share of every round tweakey: TK2 and TK3 through their LFSRs and h, plus the
// round constants. The tweak's share, h applied round by round, is added per block.
struct Schedule {
  Block ks[kRounds + 1];

  explicit Schedule(std::span<const std::byte> key) {
    alignas(16) uint8_t tk2[16], tk3[16];
    // The key must hold 32 bytes. Its first half becomes TK3 and its second half TK2.
    std::memcpy(tk3, key.data(), 16);
    std::memcpy(tk2, key.data() + 16, 16);
    for (int r = 0; r <= kRounds; ++r) {
      alignas(16) uint8_t rc[16] = {1, 2, 4, 8, kRcon[r], kRcon[r], kRcon[r], kRcon[r]};
      // Taken before the update below, so ks[0] uses the key bytes as given.
      ks[r] = X(X(_mm_load_si128(reinterpret_cast<const __m128i*>(tk2)),
                  _mm_load_si128(reinterpret_cast<const __m128i*>(tk3))),
                _mm_load_si128(reinterpret_cast<const __m128i*>(rc)));
      for (int i = 0; i < 16; ++i) {
        uint8_t a = tk2[i], b = tk3[i];
        // TK2 bytes shift left and take bit 7 xor bit 5 in at the bottom, so 0x20 becomes 0x41.
        // TK3 bytes shift right and take bit 0 xor bit 6 in at the top, so 0x40 becomes 0xa0.
        tk2[i] = uint8_t(a << 1 | (((a >> 7) ^ (a >> 5)) & 1));
        tk3[i] = uint8_t(b >> 1 | (((b << 7) ^ (b << 1)) & 0x80));
      }
      Block t2 = H(_mm_load_si128(reinterpret_cast<const __m128i*>(tk2)));
      Block t3 = H(_mm_load_si128(reinterpret_cast<const __m128i*>(tk3)));
      _mm_store_si128(reinterpret_cast<__m128i*>(tk2), t2);
      _mm_store_si128(reinterpret_cast<__m128i*>(tk3), t3);
    }
    OPENSSL_cleanse(tk2, sizeof tk2);
    OPENSSL_cleanse(tk3, sizeof tk3);
  }
  ~Schedule() { OPENSSL_cleanse(ks, sizeof ks); }

  // Deoxys-BC-384 of n blocks, each under its own tweak (the tweaks are consumed).
  void Encrypt(Block* tweak, Block* data, size_t n) const {
    // The tweak joins the round key by a plain xor, which is why one schedule serves blocks with
    // different tweaks. All n blocks then advance together, one round at a time.
    for (size_t i = 0; i < n; ++i) data[i] = X(data[i], X(ks[0], tweak[i]));
    for (int r = 1; r <= kRounds; ++r) {
      for (size_t i = 0; i < n; ++i) {
        tweak[i] = H(tweak[i]);
        data[i] = AesRound(data[i], X(ks[r], tweak[i]));
      }
    }
  }
};

inline Block PrefixTweak(uint8_t prefix, uint64_t block) {
  // Byte 0 carries the prefix in its high nibble and bytes 8 to 15 the block number, big-endian:
  // prefix 2 and block 3 give 0x20 first, 0x03 last and zeros between.
  return _mm_set_epi64x(int64_t(__builtin_bswap64(block)), int64_t(uint64_t(prefix) << 4));
}

// The sum of E(prefix || i, block i) over p's full blocks, and E(last prefix || n, block 10*) for
// a partial last block.
inline Block AuthSum(const Schedule& s, std::span<const std::byte> p, uint8_t full, uint8_t last) {
  Block sum = Zero(), tw[kLanes], in[kLanes];
  size_t blocks = p.size() / 16;
  for (size_t i = 0; i < blocks;) {
    // 20 blocks go as 8, 8 and 4. The tweaks are built afresh for each batch because Encrypt has
    // changed them.
    size_t n = std::min(kLanes, blocks - i);
    for (size_t j = 0; j < n; ++j) {
      tw[j] = PrefixTweak(full, i + j);
      in[j] = Load(p.data() + 16 * (i + j));
    }
    s.Encrypt(tw, in, n);
    for (size_t j = 0; j < n; ++j) sum = X(sum, in[j]);
    i += n;
  }
  // For 20 bytes, block 0 is full and the last 4 bytes are padded as block 1. The separate prefix
  // keeps a padded block from passing for a full one with the same bytes. Empty input gives the
  // zero block.
  if (size_t rest = p.size() % 16) {
    alignas(16) std::byte pad[16] = {};
    std::memcpy(pad, p.data() + 16 * blocks, rest);
    pad[rest] = std::byte{0x80};
    tw[0] = PrefixTweak(last, blocks);
    in[0] = Load(pad);
    s.Encrypt(tw, in, 1);
    sum = X(sum, in[0]);
  }
  return sum;
}

inline Block NonceBlock(const std::byte* nonce, uint8_t first) {
  alignas(16) std::byte b[16];
  b[0] = std::byte(first);
  std::memcpy(b + 1, nonce, kDeoxysNonceSize);
  return Load(b);
}

inline Block MakeTag(const Schedule& s, const std::byte* nonce, std::span<const std::byte> ad,
                     std::span<const std::byte> plain) {
  // The two sums use different prefixes, so the same bytes count differently as associated data
  // and as message.
  Block t = X(AuthSum(s, ad, kPrefixAd, kPrefixAdLast), AuthSum(s, plain, kPrefixMsg, kPrefixMsgLast));
  Block tw = NonceBlock(nonce, uint8_t(kPrefixTag << 4));
  s.Encrypt(&tw, &t, 1);
  return t;
}

// data ^= E(1 || tag ^ j, 0^8 || nonce) for block j.
inline void Xor(const Schedule& s, Block tag, const std::byte* nonce, std::span<std::byte> data) {
  // Setting the top bit keeps these tweaks apart from those used for the tag, whose prefixes are
  // all below 8 and leave it clear.
  const Block base = _mm_or_si128(tag, _mm_setr_epi8(char(0x80), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  const Block nb = NonceBlock(nonce, 0);
  Block tw[kLanes], ks[kLanes];
  size_t off = 0;
  for (uint64_t j = 0; off < data.size();) {
    // Rounds up to whole blocks: 200 bytes need 13, done as 8 and then 5. ks goes in as copies of
    // nb and comes out as keystream.
    size_t n = std::min(kLanes, (data.size() - off + 15) / 16);
    for (size_t i = 0; i < n; ++i, ++j) {
      tw[i] = X(base, _mm_set_epi64x(int64_t(__builtin_bswap64(j)), 0));
      ks[i] = nb;
    }
    s.Encrypt(tw, ks, n);
    off = XorKeystream(data, off, ks, n);
  }
}

void Seal(const Schedule& s, const std::byte* nonce, std::span<const std::byte> ad, std::span<std::byte> data,
          std::byte* tag_out) {
  Block tag = MakeTag(s, nonce, ad, data);
  Store(tag_out, tag);
  Xor(s, tag, nonce, data);
}

bool Open(const Schedule& s, const std::byte* nonce, std::span<const std::byte> ad, std::span<std::byte> data,
          const std::byte* tag_in) {
  Xor(s, Load(tag_in), nonce, data);
  alignas(16) std::byte want[16];
  Store(want, MakeTag(s, nonce, ad, data));
  if (CRYPTO_memcmp(want, tag_in, 16) == 0) return true;
  OPENSSL_cleanse(data.data(), data.size());
  return false;
}

// The key's round tweakeys are made once per subkey.
class DeoxysAEAD final : public shadowaead::AEAD {
 public:
  explicit DeoxysAEAD(std::span<const std::byte> key) : s_(key) {}
  size_t NonceSize() const override { return kDeoxysNonceSize; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    // sealed must hold the body plus 16 bytes of room, where the tag is written.
    auto body = sealed.first(sealed.size() - 16);
    deoxys_detail::Seal(s_, nonce.data(), {}, body, body.data() + body.size());
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    // Checked first because the subtraction below would wrap for a shorter buffer.
    if (sealed.size() < 16) return false;
    auto body = sealed.first(sealed.size() - 16);
    return deoxys_detail::Open(s_, nonce.data(), {}, body, body.data() + body.size());
  }

 private:
  Schedule s_;
};

}  // namespace deoxys_detail

void DeoxysEncrypt(std::span<const std::byte> key, std::span<const std::byte> nonce, std::span<const std::byte> ad,
                   std::span<std::byte> data, std::span<std::byte> tag) {
  // The temporary Schedule lasts until Seal returns and its destructor then wipes it.
  deoxys_detail::Seal(deoxys_detail::Schedule(key), nonce.data(), ad, data, tag.data());
}

bool DeoxysDecrypt(std::span<const std::byte> key, std::span<const std::byte> nonce, std::span<const std::byte> ad,
                   std::span<std::byte> data, std::span<const std::byte> tag) {
  return deoxys_detail::Open(deoxys_detail::Schedule(key), nonce.data(), ad, data, tag.data());
}

shadowaead::AEADPtr NewDeoxysII(std::span<const std::byte> key) {
  return std::make_unique<deoxys_detail::DeoxysAEAD>(key);
}

ZELK_AESNI_END

}  // namespace zelk::shadowsocks::core::aead
