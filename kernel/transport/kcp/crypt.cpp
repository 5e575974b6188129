/*
 * Turns a cipher name and key into a shared, immutable object that seals and opens whole packets
 * in place. The classic ciphers share one framing: the base class writes nonce and checksum, then
 * passes the entire packet to the subclass's transform, and opening runs the reverse transform
 * before it compares the checksum. GCM implements the interface directly, because its tag does the
 * checksum's job. Keys and tables are set up once in the constructors, and no state passes from
 * one packet to the next, so packets can be opened in any order.
 */
#include "kernel/transport/kcp/crypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/cast.h>
#include <cryptopp/des.h>
#include <cryptopp/salsa.h>
#include <cryptopp/tea.h>
#include <cryptopp/twofish.h>

#include "kernel/transport/kcp/segment.h"

namespace zelk::kcp {
namespace {

constexpr size_t kNonceSize = 16;
constexpr size_t kCrcSize = 4;
constexpr size_t kClassicHeader = kNonceSize + kCrcSize;
// The IV of the CFB ciphers (8-byte ciphers take its first half).
constexpr std::array<uint8_t, 16> kIV = {167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107};
// TEA runs 8 cycles (16 Feistel rounds), as its peers do; XTEA the standard 32.
constexpr int kTeaCycles = 8;
// The XOR cipher's table: PBKDF2-HMAC-SHA1 of the key with this salt, 32 iterations, as long
// as the largest packet.
constexpr std::string_view kXorSalt = "sH3CIVoF#rWLtJo6";
constexpr int kXorIterations = 32;
constexpr size_t kXorTable = 1500;

uint32_t Crc(std::span<const std::byte> p) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(p.data()), uInt(p.size())));
}

// The nonce and CRC framing; Crypt transforms the whole packet in place.
class ClassicCipher : public PacketCipher {
 public:
  size_t HeaderSize() const override { return kClassicHeader; }
  // The checksum has to be stored before Encrypt, which covers the header too. With 100 payload
  // bytes the packet has 120: nonce at 0 to 15, checksum at 16 to 19, computed over 20 to 119. The
  // packet must have at least the 20 header bytes.
  void Seal(std::span<std::byte> packet) const override {
    RAND_bytes(reinterpret_cast<unsigned char*>(packet.data()), int(kNonceSize));
    StoreLe32(packet.data() + kNonceSize, Crc(packet.subspan(kClassicHeader)));
    Encrypt(packet);
  }
  // Decryption happens before the check, so a rejected packet is left altered in the caller's
  // buffer. The returned span points into that same buffer and lives only as long as it does.
  std::optional<std::span<std::byte>> Open(std::span<std::byte> packet) const override {
    // Must come first, as the reads and the subspan below need a complete header. Exactly 20 bytes
    // pass and give an empty payload.
    if (packet.size() < kClassicHeader) return std::nullopt;
    Decrypt(packet);
    if (LoadLe32(packet.data() + kNonceSize) != Crc(packet.subspan(kClassicHeader))) return std::nullopt;
    return packet.subspan(kClassicHeader);
  }

 protected:
  // Both transforms see header and payload together, must keep the length, and must be exact
  // inverses, or the checksum in Open fails.
  virtual void Encrypt(std::span<std::byte> p) const = 0;
  virtual void Decrypt(std::span<std::byte> p) const = 0;
};

class NoneCipher final : public ClassicCipher {
  void Encrypt(std::span<std::byte>) const override {}
  void Decrypt(std::span<std::byte>) const override {}
};

class XorCipher final : public ClassicCipher {
 public:
  // PBKDF2 stretches a key of whatever length to the full table, so the factory asks for no
  // minimum here. Doing it once leaves only an XOR per packet.
  explicit XorCipher(std::span<const std::byte> key) : table_(kXorTable) {
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key.data()), int(key.size()),
                           reinterpret_cast<const unsigned char*>(kXorSalt.data()), int(kXorSalt.size()),
                           kXorIterations, int(table_.size()), reinterpret_cast<unsigned char*>(table_.data()));
  }

 private:
  void Encrypt(std::span<std::byte> p) const override {
    // The shorter length bounds the loop, so the index stays inside both the packet and the table.
    size_t n = std::min(p.size(), table_.size());
    for (size_t i = 0; i < n; ++i) p[i] ^= table_[i];
  }
  // XOR with the same table undoes itself.
  void Decrypt(std::span<std::byte> p) const override { Encrypt(p); }
  std::vector<std::byte> table_;
};

class SalsaCipher final : public ClassicCipher {
 public:
  // Reads 32 bytes without a check; the factory passes a span cut to exactly that length.
  explicit SalsaCipher(std::span<const std::byte> key) { std::memcpy(key_.data(), key.data(), key_.size()); }

 private:
  // The first 8 bytes (of the random nonce) are the Salsa20 nonce and stay in the clear.
  void Encrypt(std::span<std::byte> p) const override {
    // Keeps the unsigned p.size() - 8 below from wrapping.
    if (p.size() <= 8) return;
    CryptoPP::Salsa20::Encryption s;
    s.SetKeyWithIV(key_.data(), key_.size(), reinterpret_cast<const CryptoPP::byte*>(p.data()), 8);
    auto* body = reinterpret_cast<CryptoPP::byte*>(p.data() + 8);
    s.ProcessData(body, body, p.size() - 8);
  }
  // Salsa20 only XORs a key stream, and the 8 clear bytes give the receiver the same nonce, so
  // encrypting again restores the text.
  void Decrypt(std::span<std::byte> p) const override { Encrypt(p); }
  std::array<CryptoPP::byte, 32> key_{};
};

// CFB with full-block feedback over a keyed block cipher's encryption direction (thread-safe:
// ProcessBlock does not change the keyed object).
template <class Cipher>
class CfbCipher final : public ClassicCipher {
 public:
  // A rounds value of 0 keeps the cipher's default; of the factory's ciphers only TEA passes its
  // own.
  CfbCipher(std::span<const std::byte> key, int rounds = 0) {
    auto* k = reinterpret_cast<const CryptoPP::byte*>(key.data());
    if (rounds > 0)
      enc_.SetKey(k, key.size(), CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), rounds));
    else
      enc_.SetKey(k, key.size());
  }

 private:
  static constexpr size_t kBlock = Cipher::BLOCKSIZE;
  void Encrypt(std::span<std::byte> p) const override { Run(p, true); }
  void Decrypt(std::span<std::byte> p) const override { Run(p, false); }
  // The register starts as the IV and then holds the previous ciphertext block; its encryption is
  // the key stream for the next block, which is why both directions use the encryption key. With
  // 8-byte blocks, 21 bytes go as two full blocks and a tail of 5.
  void Run(std::span<std::byte> p, bool encrypt) const {
    std::array<CryptoPP::byte, kBlock> reg{}, stream{};
    std::memcpy(reg.data(), kIV.data(), kBlock);
    auto* d = reinterpret_cast<CryptoPP::byte*>(p.data());
    size_t n = p.size();
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
      enc_.ProcessBlock(reg.data(), stream.data());
      // The text is overwritten in place, so decryption must save the ciphertext before the XOR
      // and encryption after it. Otherwise plaintext would enter the register and the two sides
      // would diverge.
      if (!encrypt) std::memcpy(reg.data(), d + i, kBlock);
      for (size_t k = 0; k < kBlock; ++k) d[i + k] ^= stream[k];
      if (encrypt) std::memcpy(reg.data(), d + i, kBlock);
    }
    // A short tail uses just the first bytes of one more key stream block, so no padding is needed
    // and the length stays the same.
    if (i < n) {
      enc_.ProcessBlock(reg.data(), stream.data());
      for (size_t k = 0; i + k < n; ++k) d[i + k] ^= stream[k];
    }
  }
  typename Cipher::Encryption enc_;
};

class GcmCipher final : public PacketCipher {
 public:
  explicit GcmCipher(std::span<const std::byte> key) { std::memcpy(key_.data(), key.data(), key_.size()); }
  size_t HeaderSize() const override { return kGcmNonce; }
  size_t TrailerSize() const override { return kGcmTag; }
  // For 100 payload bytes the packet has 128: nonce at 0, ciphertext at 12, tag at 112. It must
  // have at least 28 bytes, or the body length would wrap.
  void Seal(std::span<std::byte> packet) const override {
    auto* p = reinterpret_cast<unsigned char*>(packet.data());
    RAND_bytes(p, int(kGcmNonce));
    size_t body = packet.size() - kGcmNonce - kGcmTag;
    auto* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key_.data(), p);
    EVP_EncryptUpdate(ctx, p + kGcmNonce, &len, p + kGcmNonce, int(body));
    EVP_EncryptFinal_ex(ctx, p + kGcmNonce + len, &len);
    // The tag exists only once the final call has run.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kGcmTag), p + kGcmNonce + body);
    EVP_CIPHER_CTX_free(ctx);
  }
  std::optional<std::span<std::byte>> Open(std::span<std::byte> packet) const override {
    if (packet.size() < kGcmNonce + kGcmTag) return std::nullopt;
    auto* p = reinterpret_cast<unsigned char*>(packet.data());
    size_t body = packet.size() - kGcmNonce - kGcmTag;
    auto* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The expected tag must be set before the final call, since that call does the comparison. The
    // chain stops at the first failure, and the context is freed on either path.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key_.data(), p) == 1 &&
              EVP_DecryptUpdate(ctx, p + kGcmNonce, &len, p + kGcmNonce, int(body)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kGcmTag), p + kGcmNonce + body) == 1 &&
              EVP_DecryptFinal_ex(ctx, p + kGcmNonce + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The update call has already written decrypted bytes into the packet, so the payload is
    // handed out only after the tag matched.
    if (!ok) return std::nullopt;
    return packet.subspan(kGcmNonce, body);
  }

 private:
  static constexpr size_t kGcmNonce = 12;
  static constexpr size_t kGcmTag = 16;
  std::array<unsigned char, 16> key_{};
};

}  // namespace

Result<PacketCipherPtr> NewPacketCipher(std::string_view name, std::span<const std::byte> key) {
  // Cuts a longer key to its first n bytes and refuses a shorter one, so the constructors may rely
  // on the length.
  auto need = [&](size_t n) -> Result<std::span<const std::byte>> {
    if (key.size() < n) return Failf("kcp: {} needs a key of {} bytes, got {}", name, n, key.size());
    return key.first(n);
  };
  // The cipher class cannot be deduced from the arguments, hence the explicit template operator()
  // calls below.
  auto make = [&]<class C>(size_t n, auto&&... args) -> Result<PacketCipherPtr> {
    auto k = need(n);
    if (!k) return Fail(std::move(k.error()));
    return std::make_shared<const C>(*k, args...);
  };
  if (name == "none") return std::make_shared<const NoneCipher>();
  if (name == "xor") return std::make_shared<const XorCipher>(key);
  if (name == "tea") return make.template operator()<CfbCipher<CryptoPP::TEA>>(16, kTeaCycles);
  if (name == "xtea") return make.template operator()<CfbCipher<CryptoPP::XTEA>>(16);
  if (name == "3des") return make.template operator()<CfbCipher<CryptoPP::DES_EDE3>>(24);
  if (name == "cast5") return make.template operator()<CfbCipher<CryptoPP::CAST128>>(16);
  if (name == "salsa20") return make.template operator()<SalsaCipher>(32);
  // Asking for key.size() bytes hands over the whole key instead of a prefix; the same goes for
  // blowfish.
  if (name == "twofish") return make.template operator()<CfbCipher<CryptoPP::Twofish>>(key.size());
  if (name == "blowfish") return make.template operator()<CfbCipher<CryptoPP::Blowfish>>(key.size());
  if (name == "aes-128-gcm") return make.template operator()<GcmCipher>(16);
  if (name == "aes") {
    // The length selects the AES variant, so a 20-byte key is refused rather than cut to 16.
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
      return Failf("kcp: aes needs a key of 16, 24 or 32 bytes, got {}", key.size());
    return make.template operator()<CfbCipher<CryptoPP::AES>>(key.size());
  }
  return Failf("kcp: unknown cipher {}", name);
}

}  // namespace zelk::kcp
