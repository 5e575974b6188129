/*
 * Seals and opens single records, each laid out as data followed by a 16-byte tag, with the caller
 * providing the room for the tag. NewAEAD chooses the implementation: libsodium for XChaCha20, the
 * local rounds for ChaCha8, and libcrypto for the rest, except that AES-GCM first tries the fast
 * CPU code. The libcrypto object changes its context on each call, so calls on one object must not
 * overlap, while the ChaCha8 and XChaCha20 objects keep only their key. Nonces come from the
 * caller, who must not repeat one under the same key. The ChaCha8 path is built from the free
 * functions at the end, which take a round count so that tests can compare them with known
 * 20-round results.
 */
#include "kernel/transport/shadowsocks/shadowaead/aead_evp.h"

#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

#include "kernel/common/aesgcm/aesgcm.h"

namespace zelk::shadowaead {
namespace {

// One EVP context per direction, keyed once; each record only sets its nonce.
class EvpAEAD final : public AEAD {
 public:
  explicit EvpAEAD(bool ccm) : ctx_(EVP_CIPHER_CTX_new()), ccm_(ccm) {}
  ~EvpAEAD() override {
    // EVP_CIPHER_CTX_free accepts null, so an object whose context could not be allocated can
    // still be destroyed.
    EVP_CIPHER_CTX_free(ctx_);
    sodium_memzero(ccm_key_.data(), ccm_key_.size());
  }

  // Must succeed before the first Seal or Open. The cipher is selected without a key first,
  // because the nonce length has to be settled before key and nonce are loaded.
  bool Init(const EVP_CIPHER* cipher, std::span<const std::byte> key) {
    if (!ctx_) return false;
    if (EVP_CipherInit_ex(ctx_, cipher, nullptr, nullptr, nullptr, 1) != 1) return false;
    // For CCM this also fixes the width of the length field at 15 - 12 = 3 bytes, which limits a
    // record to 2^24 - 1 bytes of data.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) return false;
    if (ccm_) {
      // libcrypto's CCM only opens correctly when key and nonce are set in one call.
      ccm_key_.assign(key.begin(), key.end());
      // A null pointer sets only the tag length, which CCM needs before the key since it enters
      // the computation of the tag.
      return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), nullptr) == 1;
    }
    // Loads the key alone; -1 leaves the direction as it was. Later calls pass a null key and so
    // reuse this key schedule.
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, U(key.data()), nullptr, -1) == 1;
  }

  size_t NonceSize() const override { return 12; }

  void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    // In place, source and destination start at the same byte, which the EVP update permits. A
    // partial overlap is not permitted, so callers of SealFrom must pass either the same start or
    // separate buffers.
    SealFrom(nonce, sealed.first(sealed.size() - kTagSize), sealed);
  }

  // The cipher reads the plaintext where it lies and writes the ciphertext into the record.
  void SealFrom(std::span<const std::byte> nonce, std::span<const std::byte> plain,
                std::span<std::byte> sealed) override {
    auto* p = U(sealed.data());
    int len = int(sealed.size() - kTagSize), outl = 0;
    if (ccm_) {
      // The tag length is stated with a null pointer again, as there is no tag to hand over when
      // sealing.
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), nullptr);
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, U(ccm_key_.data()), U(nonce.data()), 1);
      // With both buffers null the update declares the total length. CCM mixes the length into its
      // first block, so it must be known before any data is processed.
      EVP_CipherUpdate(ctx_, nullptr, &outl, nullptr, len);
    } else {
      // Only the nonce changes here. Passing 1 also turns the context to encryption, whichever way
      // it was used last.
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, U(nonce.data()), 1);
    }
    if (len) {
      EVP_CipherUpdate(ctx_, p, &outl, U(plain.data()), len);
    } else if (ccm_) {
      // CCM computes its tag inside the update: an empty body still runs it, or the tag is
      // not the body's.
      static std::byte dummy;
      EVP_CipherUpdate(ctx_, U(&dummy), &outl, U(&dummy), 0);
    }
    // The finish writes no bytes in these modes, but it must run before the tag can be fetched.
    // The tag then lands right behind the ciphertext.
    EVP_CipherFinal_ex(ctx_, p + len, &outl);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), p + len);
  }

  bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    // A record shorter than its tag cannot be valid, and without this test the subtraction below
    // would wrap around.
    if (sealed.size() < kTagSize) return false;
    auto* p = U(sealed.data());
    int len = int(sealed.size() - kTagSize), outl = 0;
    if (ccm_) {
      // The expected tag can only be given to a decrypting context.
      if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nullptr, 0) != 1) return false;
      // CCM wants the expected tag before the key and nonce, unlike the modes in OpenInto, which
      // take it after the data.
      if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), p + len) != 1) return false;
      if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, U(ccm_key_.data()), U(nonce.data()), 0) != 1) return false;
      if (EVP_CipherUpdate(ctx_, nullptr, &outl, nullptr, len) != 1) return false;
      // CCM verifies inside the update; an empty body still runs it.
      static std::byte dummy;
      // A null output would make this call another length declaration, so an empty body passes the
      // dummy's address. The return value is the verdict on the tag.
      return EVP_CipherUpdate(ctx_, len ? p : U(&dummy), &outl, p, len) == 1;
    }
    return OpenInto(nonce, sealed, p);
  }

  // Plain needs room for the record less 16 bytes. CCM goes through the base class because
  // OpenInto's order, data first and tag afterwards, does not suit it.
  bool OpenTo(std::span<const std::byte> nonce, std::span<std::byte> sealed, std::span<std::byte> plain) override {
    if (ccm_) return AEAD::OpenTo(nonce, sealed, plain);
    if (sealed.size() < kTagSize) return false;
    return OpenInto(nonce, sealed, U(plain.data()));
  }

 private:
  // GCM and ChaCha20-Poly1305: decrypts sealed's data into out (which may be the data itself)
  // and checks the tag.
  bool OpenInto(std::span<const std::byte> nonce, std::span<std::byte> sealed, unsigned char* out) {
    auto* p = U(sealed.data());
    int len = int(sealed.size() - kTagSize), outl = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, U(nonce.data()), 0) != 1) return false;
    // Plaintext is written to out before the tag has been compared, so the caller must discard it
    // when the result is false.
    if (len && EVP_CipherUpdate(ctx_, out, &outl, p, len) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), p + len) != 1) return false;
    unsigned char none[kTagSize];  // the AEAD modes finish without output
    // The comparison with the tag set above happens in this call; success of the earlier steps
    // says nothing about authenticity.
    return EVP_CipherFinal_ex(ctx_, none, &outl) == 1;
  }

  static unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
  static const unsigned char* U(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

  EVP_CIPHER_CTX* ctx_;
  bool ccm_;
  // Filled for CCM only, where each record loads the key again together with its nonce. In the
  // other modes the context holds the key and this stays empty.
  std::vector<std::byte> ccm_key_;
};

// AES-GCM by the CPU's VAES code (aesgcm::Key), where the CPU and the build have it.
class FastGcmAEAD final : public AEAD {
 public:
  explicit FastGcmAEAD(std::unique_ptr<aesgcm::Key> key) : key_(std::move(key)) {}
  size_t NonceSize() const override { return aesgcm::kNonceSize; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    SealFrom(nonce, sealed.first(sealed.size() - kTagSize), sealed);
  }
  void SealFrom(std::span<const std::byte> nonce, std::span<const std::byte> plain,
                std::span<std::byte> sealed) override {
    const size_t len = sealed.size() - kTagSize;
    // The tag is written directly behind the len ciphertext bytes, giving the same record layout
    // as EvpAEAD, so either one can open what the other sealed.
    key_->Seal(Nonce(nonce), {}, {U(plain.data()), len}, U(sealed.data()), {}, U(sealed.data()) + len);
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    return OpenTo(nonce, sealed, sealed);  // in place
  }
  bool OpenTo(std::span<const std::byte> nonce, std::span<std::byte> sealed, std::span<std::byte> plain) override {
    if (sealed.size() < kTagSize) return false;
    const size_t len = sealed.size() - kTagSize;
    return key_->Open(Nonce(nonce), {}, {U(sealed.data()), len}, U(plain.data()), U(sealed.data()) + len);
  }

 private:
  // Turns the span into one of fixed length without checking it: the caller must supply at least
  // kNonceSize bytes, and any further ones are ignored.
  static std::span<const uint8_t, aesgcm::kNonceSize> Nonce(std::span<const std::byte> n) {
    return std::span<const uint8_t, aesgcm::kNonceSize>(U(n.data()), aesgcm::kNonceSize);
  }
  static uint8_t* U(std::byte* p) { return reinterpret_cast<uint8_t*>(p); }
  static const uint8_t* U(const std::byte* p) { return reinterpret_cast<const uint8_t*>(p); }

  std::unique_ptr<aesgcm::Key> key_;
};

class XChachaAEAD final : public AEAD {
 public:
  // Copies 32 bytes whatever the span's length, so a shorter key must be turned away before this
  // point.
  explicit XChachaAEAD(std::span<const std::byte> key) { std::memcpy(key_, key.data(), sizeof key_); }
  ~XChachaAEAD() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 24; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    auto* p = reinterpret_cast<unsigned char*>(sealed.data());
    size_t len = sealed.size() - kTagSize;
    // The detached form takes the tag's address separately, which lets data be encrypted in place
    // with the tag behind it.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(p, p + len, nullptr, p, len, nullptr, 0, nullptr,
                                                        reinterpret_cast<const unsigned char*>(nonce.data()), key_);
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    if (sealed.size() < kTagSize) return false;
    auto* p = reinterpret_cast<unsigned char*>(sealed.data());
    size_t len = sealed.size() - kTagSize;
    // libsodium reports success as 0, hence the comparison to get a bool.
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(p, nullptr, p, len, p + len, nullptr, 0,
                                                               reinterpret_cast<const unsigned char*>(nonce.data()),
                                                               key_) == 0;
  }

 private:
  unsigned char key_[32];
};

// The double rounds of ChaCha over the state, without the final addition.
void ChachaRounds(uint32_t x[16], int rounds) {
  // The counts used below, 16, 12, 8 and 7, keep both shifts between 1 and 31; a count of 0 would
  // shift by 32, which is undefined.
  auto rotl = [](uint32_t v, int c) { return (v << c) | (v >> (32 - c)); };
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
  };
  // Each pass does two rounds, so 8 rounds take four passes and 20 take ten. The count has to be
  // even; an odd one would be rounded up.
  for (int i = 0; i < rounds; i += 2) {
    qr(0, 4, 8, 12);
    qr(1, 5, 9, 13);
    qr(2, 6, 10, 14);
    qr(3, 7, 11, 15);
    // The first four calls mix the columns of the 4x4 state; these four mix its diagonals, which
    // carries changes from one column to the others.
    qr(0, 5, 10, 15);
    qr(1, 6, 11, 12);
    qr(2, 7, 8, 13);
    qr(3, 4, 9, 14);
  }
}

// Assembles the word byte by byte, so the result does not depend on the host's byte order: 01 02
// 03 04 gives 0x04030201.
uint32_t Le32(const std::byte* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// RFC 8439's construction over the 8-round ChaCha block; with extended nonces the key of each
// record is first taken through HChaCha8 (the XChaCha layout).
class Chacha8AEAD final : public AEAD {
 public:
  Chacha8AEAD(std::span<const std::byte> key, bool extended) : extended_(extended) {
    // Reads 32 key bytes as eight little-endian words once, so that records start from ready
    // words.
    for (int i = 0; i < 8; ++i) key_[i] = Le32(key.data() + 4 * i);
  }
  ~Chacha8AEAD() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return extended_ ? 24 : 12; }

  void Seal(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    size_t len = sealed.size() - kTagSize;
    uint32_t k[8], n[3];
    Prepare(nonce, k, n);
    Xor(k, n, sealed.first(len));
    // The tag covers the ciphertext, so it has to follow Xor. Open works in the opposite order,
    // checking first and decrypting second.
    Tag(k, n, sealed.first(len), sealed.data() + len);
    sodium_memzero(k, sizeof k);
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> sealed) override {
    if (sealed.size() < kTagSize) return false;
    size_t len = sealed.size() - kTagSize;
    uint32_t k[8], n[3];
    Prepare(nonce, k, n);
    std::byte tag[kTagSize];
    Tag(k, n, sealed.first(len), tag);
    // Compares in constant time, so the duration does not tell how many tag bytes matched.
    bool ok = sodium_memcmp(tag, sealed.data() + len, kTagSize) == 0;
    // A record that fails the check is left as it came, still encrypted.
    if (ok) Xor(k, n, sealed.first(len));
    sodium_memzero(k, sizeof k);
    return ok;
  }

 private:
  // Produces the key and 12-byte nonce that Xor and Tag work with, so both nonce forms share the
  // rest of the code.
  void Prepare(std::span<const std::byte> nonce, uint32_t k[8], uint32_t n[3]) const {
    if (!extended_) {
      std::memcpy(k, key_, sizeof key_);
      for (int i = 0; i < 3; ++i) n[i] = Le32(nonce.data() + 4 * i);
      return;
    }
    // The first 16 of the 24 nonce bytes go into a fresh subkey; the remaining 8 become the last
    // two nonce words behind a zero word.
    HChacha(key_, nonce.data(), 8, k);
    n[0] = 0;
    n[1] = Le32(nonce.data() + 16);
    n[2] = Le32(nonce.data() + 20);
  }
  static void Xor(const uint32_t k[8], const uint32_t n[3], std::span<std::byte> data) {
    std::byte ks[64];
    // Block 0 is reserved for the Poly1305 key in Tag, so data starts at block 1. Using block 0
    // here as well would expose that key through known plaintext.
    uint32_t counter = 1;
    for (size_t off = 0; off < data.size(); off += 64, ++counter) {
      ChachaBlock(k, counter, n, 8, ks);
      // The last block may be partial: 100 bytes use all of block 1 and the first 36 bytes of
      // block 2.
      size_t m = std::min<size_t>(64, data.size() - off);
      for (size_t i = 0; i < m; ++i) data[off + i] ^= ks[i];
    }
  }
  static void Tag(const uint32_t k[8], const uint32_t n[3], std::span<const std::byte> ct, std::byte* out) {
    std::byte block[64];
    ChachaBlock(k, 0, n, 8, block);
    // Only the first 32 of the 64 bytes serve as the one-time key. It depends on the nonce, so
    // each record gets its own as long as nonces do not repeat.
    Poly1305AeadTag(block, ct, out);
    sodium_memzero(block, sizeof block);
  }

  uint32_t key_[8];
  bool extended_;
};

}  // namespace

void Poly1305AeadTag(const std::byte key[32], std::span<const std::byte> ct, std::byte out[16]) {
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, reinterpret_cast<const unsigned char*>(key));
  static const unsigned char zeros[16] = {};
  crypto_onetimeauth_poly1305_update(&st, reinterpret_cast<const unsigned char*>(ct.data()), ct.size());
  // Pads with zeros to a multiple of 16 and adds nothing when the data already ends there. For 100
  // bytes, 100 % 16 is 4, so 12 zeros follow.
  if (ct.size() % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - ct.size() % 16);
  unsigned char lens[16] = {};
  uint64_t clen = ct.size();
  // The first eight bytes stay zero for the absent associated data. The data length is the true
  // one, not the padded one, so zeros at the end of the data cannot be mistaken for padding.
  for (int i = 0; i < 8; ++i) lens[8 + i] = uint8_t(clen >> (8 * i));
  crypto_onetimeauth_poly1305_update(&st, lens, sizeof lens);
  crypto_onetimeauth_poly1305_final(&st, reinterpret_cast<unsigned char*>(out));
  sodium_memzero(&st, sizeof st);
}

void ChachaBlock(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3], int rounds, std::byte out[64]) {
  // The input state is kept apart from the working copy because it is added back after the rounds.
  // Without that addition the rounds could be run backwards to recover the key.
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0],  key[1],   key[2],   key[3],
                     key[4],     key[5],     key[6],     key[7],     counter, nonce[0], nonce[1], nonce[2]};
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  ChachaRounds(x, rounds);
  for (int i = 0; i < 16; ++i) {
    uint32_t v = x[i] + in[i];
    for (int j = 0; j < 4; ++j) out[4 * i + j] = std::byte(v >> (8 * j));
  }
}

void HChacha(const uint32_t key[8], const std::byte nonce16[16], int rounds, uint32_t out[8]) {
  // The same state as in ChachaBlock, except that 16 nonce bytes fill the counter's place as well
  // as the nonce's.
  uint32_t x[16] = {0x61707865,
                    0x3320646e,
                    0x79622d32,
                    0x6b206574,
                    key[0],
                    key[1],
                    key[2],
                    key[3],
                    key[4],
                    key[5],
                    key[6],
                    key[7],
                    Le32(nonce16),
                    Le32(nonce16 + 4),
                    Le32(nonce16 + 8),
                    Le32(nonce16 + 12)};
  ChachaRounds(x, rounds);
  // The output is the state without the final addition: words 0-3 and 12-15.
  for (int i = 0; i < 4; ++i) {
    out[i] = x[i];
    out[4 + i] = x[12 + i];
  }
}

// Key lengths are not checked here. For AES, any length other than 16 or 24 selects the 256-bit
// cipher, which reads 32 bytes.
Result<AEADPtr> NewAEAD(AeadKind kind, std::span<const std::byte> key) {
  const EVP_CIPHER* cipher = nullptr;
  bool ccm = false;
  switch (kind) {
    case AeadKind::kXChacha20Poly1305:
      return std::make_unique<XChachaAEAD>(key);
    case AeadKind::kChacha8Poly1305:
      return std::make_unique<Chacha8AEAD>(key, false);
    case AeadKind::kXChacha8Poly1305:
      return std::make_unique<Chacha8AEAD>(key, true);
    case AeadKind::kChacha20Poly1305:
      cipher = EVP_chacha20_poly1305();
      break;
    case AeadKind::kAesGcm:
      // An empty result means that the fast code cannot be used, and the case goes on to libcrypto
      // with the same key.
      if (auto fast = aesgcm::Key::New({reinterpret_cast<const uint8_t*>(key.data()), key.size()}))
        return AEADPtr(std::make_unique<FastGcmAEAD>(std::move(fast)));
      cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
      break;
    case AeadKind::kAesCcm:
      ccm = true;
      cipher = key.size() == 16 ? EVP_aes_128_ccm() : key.size() == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
      break;
  }
  auto a = std::make_unique<EvpAEAD>(ccm);
  if (!a->Init(cipher, key)) return Fail(Error("aead: cipher initialisation failed"));
  return AEADPtr(std::move(a));
}

}  // namespace zelk::shadowaead
