/*
 * Builds a Method from a configured password or raw key and does the key work for the protocol
 * code on top of it. Method::New decodes and checks the keys; SessionAEAD then mixes a key with a
 * salt into a cipher for one session, while PacketAEAD uses the user key directly. Method objects
 * are handed out as shared const pointers, so the changing part, the table of seen salts, sits
 * behind a mutex. AesBlock and WriteIdentityHeaders work on single AES blocks, and the timestamp
 * and big-endian helpers serve header reading and writing.
 */
#include "kernel/transport/shadowsocks/shadow2022/method.h"

#include <chrono>
#include <cstring>

#include <openssl/evp.h>

#include "kernel/common/blake3/blake3.h"
#include "kernel/ntp/clock.h"
#include "kernel/transport/shadowsocks/shadowaead/aead_evp.h"

namespace zelk::shadow2022 {
namespace {

shadowaead::AeadKind StreamKind(Family f) {
  switch (f) {
    case Family::kAesGcm:
      return shadowaead::AeadKind::kAesGcm;
    case Family::kAesCcm:
      return shadowaead::AeadKind::kAesCcm;
    case Family::kChacha20Poly1305:
      return shadowaead::AeadKind::kChacha20Poly1305;
    case Family::kChacha8Poly1305:
      return shadowaead::AeadKind::kChacha8Poly1305;
  }
  return shadowaead::AeadKind::kAesGcm;
}

// Strict standard base64 (padding optional) of exactly `want` bytes.
Result<std::vector<std::byte>> DecodeKey(std::string_view text, size_t want) {
  std::string t(text);
  while (t.size() % 4) t += '=';
  std::vector<std::byte> out(t.size() / 4 * 3);
  int n = t.empty() ? 0
                    : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(t.data()), int(t.size()));
  if (n < 0 || t.empty()) return Fail(Error("shadowsocks 2022: the key is not base64"));
  size_t pad = 0;
  for (size_t i = t.size(); i > 0 && t[i - 1] == '='; --i) ++pad;
  // Text of length 4k+1 needs three '=' to reach a multiple of four, a form that no base64
  // encoding has.
  if (pad > 2) return Fail(Error("shadowsocks 2022: the key is not base64"));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: a 16-byte
  // key is 24 characters ending in "==", n is 18, pad is 2 and 16 bytes remain.
  out.resize(size_t(n) - pad);
  if (out.size() != want)
    return Fail(Errorf("shadowsocks 2022: bad key length {}, the method needs {} bytes", out.size(), want));
  return out;
}

int64_t KernelSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
}

}  // namespace

Error ErrBadTimestamp() { return Error("shadowsocks 2022: timestamp outside the time window"); }
Error ErrReplayedSalt() { return Error("shadowsocks 2022: salt already seen"); }
Error ErrBadHeaderType() { return Error("shadowsocks 2022: unexpected header type"); }
Error ErrBadHeader() { return Error("shadowsocks 2022: malformed header"); }

// keys must hold at least one entry, since Key() takes the last one and IdentityKeys() computes
// size() - 1. New meets this on both of its paths.
Method::Method(Family family, size_t key_size, std::vector<std::vector<std::byte>> keys, Clock clock)
    : family_(family), key_size_(key_size), keys_(std::move(keys)), clock_(std::move(clock)) {}

Result<MethodPtr> Method::New(Family family, size_t key_size, std::span<const std::byte> key, std::string_view password,
                              Clock clock) {
  std::vector<std::vector<std::byte>> keys;
  if (!key.empty()) {
    if (key.size() != key_size) return Fail(shadowaead::KeySizeError(key_size));
    keys.emplace_back(key.begin(), key.end());
  } else {
    if (password.empty()) return Fail(Error("shadowsocks 2022: missing pre-shared key"));
    for (size_t at = 0;;) {
      size_t colon = password.find(':', at);
      // For "A:B:C" the loop decodes the pieces at offsets 0, 2 and 4; A and B become identity
      // keys and C the user key. The last piece passes npos as its length to take the rest. An
      // empty piece, as after a trailing colon, fails in DecodeKey.
      auto k = DecodeKey(password.substr(at, colon == std::string_view::npos ? colon : colon - at), key_size);
      if (!k) return Fail(k.error());
      keys.push_back(std::move(*k));
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
  }
  bool aes = family == Family::kAesGcm || family == Family::kAesCcm;
  // WriteIdentityHeaders encrypts with AES blocks, so a key chain has no form under the ChaCha
  // families.
  if (keys.size() > 1 && !aes) return Fail(Error("shadowsocks 2022: identity keys need an AES method"));
  return std::make_shared<const Method>(family, key_size, std::move(keys), std::move(clock));
}

int64_t Method::Now() const { return clock_ ? clock_() : KernelSeconds(); }

Result<shadowaead::AEADPtr> Method::SessionAEAD(std::span<const std::byte> key, std::span<const std::byte> salt) const {
  // Room for a 32-byte key and a 32-byte salt. Callers must keep the two within 64 bytes together,
  // as the copies go by the sizes of the spans.
  std::byte material[64];
  std::memcpy(material, key.data(), key.size());
  std::memcpy(material + key.size(), salt.data(), salt.size());
  auto subkey =
      blake3::DeriveKey("shadowsocks 2022 session subkey", std::span(material, key.size() + salt.size()), key_size_);
  auto aead = shadowaead::NewAEAD(StreamKind(family_), subkey);
  // Both buffers hold key material; OPENSSL_cleanse is used because the compiler may drop a plain
  // memset on memory that is not read again.
  OPENSSL_cleanse(subkey.data(), subkey.size());
  OPENSSL_cleanse(material, sizeof material);
  return aead;
}

Result<shadowaead::AEADPtr> Method::PacketAEAD() const {
  return shadowaead::NewAEAD(family_ == Family::kChacha8Poly1305 ? shadowaead::AeadKind::kXChacha8Poly1305
                                                                 : shadowaead::AeadKind::kXChacha20Poly1305,
                             Key());
}

bool Method::RememberSalt(std::span<const std::byte> salt) const {
  int64_t now = Now();
  std::lock_guard lock(salts_mu_);
  // The whole table is swept at most once per clock second, so a burst of new salts does not scan
  // it on each call.
  if (now >= next_purge_) {
    std::erase_if(salts_, [now](const auto& e) { return e.second <= now; });
    next_purge_ = now + 1;
  }
  auto [it, fresh] =
      salts_.try_emplace(std::string(reinterpret_cast<const char*>(salt.data()), salt.size()), now + kSaltLifetime);
  // Reached when an expired entry outlived the sweep, as after the clock stepped back. With
  // next_purge_ at 1001 and the clock back at 900, a salt gets expiry 960; at 970 no sweep runs,
  // so the old entry is renewed to 1030 and counts as fresh. A refused salt keeps its first
  // expiry.
  if (!fresh && it->second <= now) {
    it->second = now + kSaltLifetime;
    return true;
  }
  return fresh;
}

AesBlock::AesBlock(std::span<const std::byte> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  // Every length other than 16 selects AES-256, which reads 32 bytes from the key.
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // Padding is off so that Decrypt returns its block at once; with padding on, EVP_DecryptUpdate
  // holds the last block back for a final call.
  ok_ = enc_ && dec_ && EVP_EncryptInit_ex(enc_, c, nullptr, k, nullptr) == 1 &&
        EVP_DecryptInit_ex(dec_, c, nullptr, k, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(enc_, 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(dec_, 0) == 1;
}
AesBlock::~AesBlock() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}
void AesBlock::Encrypt(const std::byte in[16], std::byte out[16]) {
  int n = 0;
  EVP_EncryptUpdate(enc_, reinterpret_cast<unsigned char*>(out), &n, reinterpret_cast<const unsigned char*>(in), 16);
}
void AesBlock::Decrypt(const std::byte in[16], std::byte out[16]) {
  int n = 0;
  EVP_DecryptUpdate(dec_, reinterpret_cast<unsigned char*>(out), &n, reinterpret_cast<const unsigned char*>(in), 16);
}

void WriteIdentityHeaders(const Method& m, std::span<const std::byte> salt, const std::byte* mask, std::byte* out) {
  auto ids = m.IdentityKeys();
  for (size_t i = 0; i < ids.size(); ++i, out += 16) {
    // Each header names the key that follows its own in the chain. With identity keys A and B and
    // user key U, the first header carries the hash of B under A, the second the hash of U under
    // B.
    std::span<const std::byte> next = i + 1 < ids.size() ? std::span<const std::byte>(ids[i + 1]) : m.Key();
    auto h = blake3::Hash(next, 16);
    if (mask)
      for (int j = 0; j < 16; ++j) h[j] ^= mask[j];
    std::vector<std::byte> subkey;
    if (mask) {
      subkey = ids[i];
    } else {
      std::vector<std::byte> material(ids[i]);
      material.insert(material.end(), salt.begin(), salt.end());
      subkey = blake3::DeriveKey("shadowsocks 2022 identity subkey", material, m.KeySize());
    }
    AesBlock block(subkey);
    block.Encrypt(h.data(), out);
    OPENSSL_cleanse(subkey.data(), subkey.size());
  }
}

// t comes from the peer and can be any 64-bit value, so it is compared with bounds made from now;
// computing t - now could overflow.
bool FreshTimestamp(int64_t t, int64_t now) { return t >= now - kTimeWindow && t <= now + kTimeWindow; }

void PutBE64(std::byte* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::byte(v & 0xFF);
}
uint64_t GetBE64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | uint64_t(p[i]);
  return v;
}

}  // namespace zelk::shadow2022
