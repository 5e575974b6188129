/*
 * Derives the keys of a mirrored carrier and seals, opens and masks records with them. The primary
 * key's text is decoded first; the derive functions join it with the two handshake randoms and
 * expand the result under a fixed label plus a direction, so each use gets its own bytes. The
 * resulting key and mask go into an encryptor at one end and a decryptor at the other, which count
 * nonces separately. Both ends therefore need the same randoms and direction, and hidden records
 * must be opened in the order in which they were sealed.
 */
#include "kernel/transport/tlsmirror/crypto.h"

#include <sodium.h>

#include <cstring>

#include "kernel/common/convert/base64.h"
#include "kernel/common/utils/random.h"
#include "kernel/component/tls/engine/crypto.h"
#include "kernel/transport/tlsmirror/config.h"
#include "kernel/transport/tlsmirror/labels.h"

namespace zelk::tlsmirror {
namespace {

Error ErrPrimaryKeySize() { return Error("tlsmirror: invalid primary key size"); }

// HKDF-Expand (RFC 5869) over SHA-256 for outputs of at most one hash length: T(1), cut.
template <size_t N>
std::array<uint8_t, N> ExpandOneBlock(ByteView prk, std::string_view label, std::string_view suffix) {
  // One SHA-256 output has 32 bytes; a larger N would make the copy below read past it.
  static_assert(N <= 32);
  Bytes info(label.begin(), label.end());
  info.insert(info.end(), suffix.begin(), suffix.end());
  // HKDF numbers its blocks from one. The first has no predecessor to mix in, so its HMAC input is
  // just the info followed by 0x01.
  info.push_back(0x01);
  auto t1 = tls::Hmac(EVP_sha256(), prk, info);
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), t1.data(), N);
  return out;
}

// Primary key, client random, server random: the input of every per-carrier key.
Result<Bytes> Ikm96(ByteView primaryKey, const Random& clientRandom, const Random& serverRandom) {
  // With every part fixed at 32 bytes, the 96-byte result has only one way to be split. The order
  // counts: swapped randoms give different keys.
  if (primaryKey.size() != kPrimaryKeySize) return Fail(ErrPrimaryKeySize());
  Bytes ikm(primaryKey.begin(), primaryKey.end());
  ikm.insert(ikm.end(), clientRandom.begin(), clientRandom.end());
  ikm.insert(ikm.end(), serverRandom.begin(), serverRandom.end());
  return ikm;
}

// Uniform in [0, n) from the cryptographic source, n > 0.
uint64_t UniformBelow(uint64_t n) {
  // Plain r % n would favour small results, so draws from the incomplete last stretch are
  // repeated. For n = 10, UINT64_MAX ends in 5, so limit is UINT64_MAX - 5 and only the top six
  // values are drawn again.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  for (;;) {
    uint64_t r;
    utils::RandomBytes(&r, sizeof r);
    if (r < limit) return r % n;
  }
}

struct GcmFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Sets cipher and key but no IV, which lets each record supply just its IV and reuse the expanded
// key. The caller owns the returned context; a key that is not 16 bytes long gives null.
EVP_CIPHER_CTX* NewGcm(ByteView key, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, GcmFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || key.size() != 16) return nullptr;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    return nullptr;
  return ctx.release();
}

}  // namespace

Result<int64_t> TimeSpec::Duration() const {
  // A zero multiplier must not reach UniformBelow, which would take a remainder by zero. With base
  // 1000 and multiplier 10 the result lies between 1000 and 1009.
  if (UniformRandomMultiplierNanoseconds == 0) return static_cast<int64_t>(BaseNanoseconds);
  return static_cast<int64_t>(BaseNanoseconds + UniformBelow(UniformRandomMultiplierNanoseconds));
}

Result<Bytes> DecodePrimaryKey(std::string_view text) {
  if (text.empty()) return Fail(Error("missing tlsmirror primary key"));
  auto raw = convert::DecodeBase64(text, convert::Alphabet::kStd, true);
  if (!raw || raw->size() != kPrimaryKeySize) {
    return Fail(Error("tlsmirror primary key must be standard base64 and decode to 32 bytes"));
  }
  return Bytes(raw->begin(), raw->end());
}

Result<EncryptionKey> deriveEncryptionKey(ByteView primaryKey, std::string_view label, const Random& clientRandom,
                                          const Random& serverRandom) {
  auto ikm = Ikm96(primaryKey, clientRandom, serverRandom);
  if (!ikm) return Fail(ikm.error());
  // Key and mask come from the same input but under different labels, so neither is a prefix of
  // the other.
  return EncryptionKey{ExpandOneBlock<16>(*ikm, kRecordKeyLabel, label),
                       ExpandOneBlock<12>(*ikm, kNonceMaskLabel, label)};
}

Result<WatermarkKey> deriveSequenceWatermarkingKey(ByteView primaryKey, std::string_view label,
                                                   const Random& clientRandom, const Random& serverRandom) {
  auto ikm = Ikm96(primaryKey, clientRandom, serverRandom);
  if (!ikm) return Fail(ikm.error());
  return WatermarkKey{ExpandOneBlock<32>(*ikm, kWatermarkKeyLabel, label),
                      ExpandOneBlock<24>(*ikm, kWatermarkNonceLabel, label)};
}

Result<RecordKey> deriveSecondaryKey(ByteView primaryKey, std::string_view info) {
  if (primaryKey.size() != kPrimaryKeySize) return Fail(ErrPrimaryKeySize());
  // The primary key is itself the HKDF key here and no random enters, so the result is the same
  // for every carrier.
  return ExpandOneBlock<16>(primaryKey, kSecondaryKeyLabel, info);
}

KeyStream::KeyStream(const WatermarkKey& key) : key_(key) {}

void KeyStream::XOR(std::span<uint8_t> p) {
  for (auto& b : p) {
    // used_ starts at 64, so the first byte triggers the first block. What is left of a block
    // carries over: after a call with 15 bytes the next one goes on at byte 15.
    if (used_ == block_.size()) {
      // XORing the stream into zeros yields the stream itself; without the fill the old block
      // would be mixed in.
      block_.fill(0);
      crypto_stream_xchacha20_xor_ic(block_.data(), block_.data(), block_.size(), key_.nonce.data(), counter_++,
                                     key_.key.data());
      used_ = 0;
    }
    b ^= block_[used_++];
  }
}

Result<std::unique_ptr<KeyStream>> newSequenceWatermark(ByteView primaryKey, std::string_view label,
                                                        const Random& clientRandom, const Random& serverRandom) {
  auto key = deriveSequenceWatermarkingKey(primaryKey, label, clientRandom, serverRandom);
  if (!key) return Fail(key.error());
  return std::make_unique<KeyStream>(*key);
}

Result<std::unique_ptr<xorNonceAEAD>> xorNonceAEAD::New(ByteView key, ByteView mask) {
  if (mask.size() != 12) return Fail(Error("tlsmirror: invalid nonce mask size"));
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<xorNonceAEAD> a(new xorNonceAEAD());
  std::memcpy(a->mask_.data(), mask.data(), 12);
  a->seal_ = NewGcm(key, true);
  a->open_ = NewGcm(key, false);
  // If just one context was made, the destructor frees it on this return, and freeing a null
  // pointer does nothing.
  if (!a->seal_ || !a->open_) return Fail(Error("tlsmirror: invalid record key"));
  return a;
}

xorNonceAEAD::~xorNonceAEAD() {
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
}

void xorNonceAEAD::Nonce(const uint8_t nonce[8], uint8_t out[12]) const {
  std::memcpy(out, mask_.data(), 12);
  // Mask bytes 0 to 3 stay as they are. XOR with a fixed mask keeps different nonces different, so
  // a counter that does not repeat gives IVs that do not repeat.
  for (int i = 0; i < 8; ++i) out[4 + i] ^= nonce[i];
}

void xorNonceAEAD::Seal(const uint8_t nonce[8], ByteView plaintext, uint8_t* out) {
  uint8_t iv[12];
  Nonce(nonce, iv);
  int n = 0;
  // Null cipher and key keep those set by NewGcm; only the IV changes.
  EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, iv);
  EVP_EncryptUpdate(seal_, out, &n, plaintext.data(), static_cast<int>(plaintext.size()));
  // GCM is a stream mode and the final step adds no bytes, so the tag belongs directly after the
  // plaintext's length.
  EVP_EncryptFinal_ex(seal_, out + n, &n);
  EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size());
}

bool xorNonceAEAD::Open(const uint8_t nonce[8], ByteView ciphertext, uint8_t* out) {
  // Keeps the subtraction below from wrapping round on a record shorter than a tag.
  if (ciphertext.size() < kTagSize) return false;
  const size_t len = ciphertext.size() - kTagSize;
  uint8_t iv[12];
  Nonce(nonce, iv);
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + len, kTagSize);
  int n = 0;
  if (EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, iv) != 1) return false;
  if (EVP_DecryptUpdate(open_, out, &n, ciphertext.data(), static_cast<int>(len)) != 1) return false;
  // The expected tag has to be set before the final call, which does the comparison. By then out
  // already holds decrypted bytes, so they count for nothing unless this function returns true.
  if (EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) return false;
  return EVP_DecryptFinal_ex(open_, out + n, &n) == 1;
}

const std::array<uint8_t, 8>& nonceGenerator::Next() {
  for (size_t i = 0; i < next.size(); ++i) {
    // A byte that becomes zero has overflowed and carries into the next one; any other value ends
    // the loop.
    if (++next[i] != 0) break;
  }
  return next;
}

const std::array<uint8_t, 8>& explicitNonceGenerator::Next() {
  // Counts from index 7 down to 0; testing before the decrement keeps the unsigned index from
  // wrapping.
  for (size_t i = next.size(); i-- > 0;) {
    if (++next[i] != 0) break;
  }
  return next;
}

Result<std::unique_ptr<encryptor>> encryptor::New(ByteView key, ByteView mask) {
  auto aead = xorNonceAEAD::New(key, mask);
  if (!aead) return Fail(aead.error());
  auto e = std::make_unique<encryptor>();
  // Next adds one before it returns, so eight 0xff bytes roll over to zero on the first call.
  e->nonce_.next.fill(0xff);
  e->aead_ = std::move(*aead);
  return e;
}

void encryptor::Seal(ByteView plaintext, uint8_t* out) { aead_->Seal(nonce_.Next().data(), plaintext, out); }

Result<std::unique_ptr<decryptor>> decryptor::New(ByteView key, ByteView mask) {
  auto aead = xorNonceAEAD::New(key, mask);
  if (!aead) return Fail(aead.error());
  auto d = std::make_unique<decryptor>();
  d->nonce_.next.fill(0xff);
  d->aead_ = std::move(*aead);
  return d;
}

bool decryptor::Open(ByteView ciphertext, uint8_t* out) {
  // The nonce is drawn once and kept until a record opens. If a carrier record arrives while nonce
  // 3 is due, it fails under 3, and the next hidden record is still tried under 3.
  if (!next_nonce_) next_nonce_ = nonce_.Next();
  if (!aead_->Open(next_nonce_->data(), ciphertext, out)) return false;
  next_nonce_.reset();
  return true;
}

}  // namespace zelk::tlsmirror
