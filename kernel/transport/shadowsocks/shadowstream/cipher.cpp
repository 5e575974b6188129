/*
 * Builds the ciphers that turn a key and an IV into key streams. The factories check the key
 * length where the method fixes one and return a shared, const Cipher holding the key; its
 * Encrypter and Decrypter then set up a new KeyStream per IV. Running state sits in that stream,
 * so one Cipher can serve many connections and datagrams. AES and ChaCha20 run on libcrypto
 * through EvpStream, while RC4 keeps its own 256-byte state.
 */
#include "kernel/transport/shadowsocks/shadowstream/cipher.h"

#include <array>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

namespace zelk::shadowstream {
namespace {

const unsigned char* U(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// A libcrypto stream mode (CTR, CFB-128, ChaCha20) keyed for one direction.
class EvpStream final : public KeyStream {
 public:
  EvpStream() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~EvpStream() override { EVP_CIPHER_CTX_free(ctx_); }
  bool Init(const EVP_CIPHER* c, const unsigned char* key, const unsigned char* iv, int enc) {
    return ctx_ && EVP_CipherInit_ex(ctx_, c, nullptr, key, iv, enc) == 1;
  }
  void XORKeyStream(std::byte* dst, const std::byte* src, size_t n) override {
    while (n) {
      // EVP_CipherUpdate takes its length as an int, so larger inputs go in pieces of at most 2^30
      // bytes, and the context carries the key stream position between them. A stream mode returns
      // as many bytes as it gets, so outl goes unread and no final call follows.
      int m = int(std::min<size_t>(n, 1 << 30)), outl = 0;
      EVP_CipherUpdate(ctx_, U(dst), &outl, U(src), m);
      dst += m;
      src += m;
      n -= size_t(m);
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

Result<KeyStreamPtr> NewEvp(const EVP_CIPHER* c, const unsigned char* key, const unsigned char* iv, int enc) {
  auto s = std::make_unique<EvpStream>();
  if (!s->Init(c, key, iv, enc)) return Fail(Error("cipher: initialisation failed"));
  return KeyStreamPtr(std::move(s));
}

const EVP_CIPHER* AesMode(size_t key_len, bool ctr) {
  switch (key_len) {
    case 16:
      return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cfb128();
    case 24:
      return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cfb128();
    // Only 32 is left here, because Aes() refuses a key that is not 16, 24 or 32 bytes.
    default:
      return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cfb128();
  }
}

class AesCipher final : public Cipher {
 public:
  AesCipher(std::span<const std::byte> key, bool ctr) : key_(key.begin(), key.end()), ctr_(ctr) {}
  Result<KeyStreamPtr> Decrypter(std::span<const std::byte> iv) const override { return Make(iv, 0); }
  Result<KeyStreamPtr> Encrypter(std::span<const std::byte> iv) const override { return Make(iv, 1); }
  size_t IVSize() const override { return 16; }

 private:
  Result<KeyStreamPtr> Make(std::span<const std::byte> iv, int enc) const {
    if (iv.size() != 16) return Fail(Error("cipher: wrong IV length"));
    // CTR makes its key stream from the counter alone, so both directions run as encryption. CFB
    // feeds ciphertext back into the cipher, so it must know whether the ciphertext is its output
    // (enc 1) or its input (enc 0).
    return NewEvp(AesMode(key_.size(), ctr_), U(key_.data()), U(iv.data()), ctr_ ? 1 : enc);
  }
  std::vector<std::byte> key_;
  bool ctr_;
};

enum class ChachaKind { kOriginal, kIETF, kX };

// The three ChaCha20 layouts as libcrypto's 16-byte IV (32-bit counter, then 96 bits):
// the 64-bit nonce fills the last 8 bytes (its counter word above 32 bits stays 0), and
// XChaCha20 is the 64-bit-nonce form under the HChaCha20 subkey of the first 16 IV bytes.
class ChachaCipher final : public Cipher {
 public:
  ChachaCipher(std::span<const std::byte> key, ChachaKind kind) : kind_(kind) {
    std::memcpy(key_.data(), key.data(), 32);
  }
  ~ChachaCipher() override { sodium_memzero(key_.data(), key_.size()); }
  Result<KeyStreamPtr> Decrypter(std::span<const std::byte> iv) const override { return Make(iv); }
  Result<KeyStreamPtr> Encrypter(std::span<const std::byte> iv) const override { return Make(iv); }
  size_t IVSize() const override { return kind_ == ChachaKind::kOriginal ? 8 : kind_ == ChachaKind::kIETF ? 12 : 24; }

 private:
  Result<KeyStreamPtr> Make(std::span<const std::byte> iv) const {
    if (iv.size() != IVSize()) return Fail(Error("cipher: wrong IV length"));
    unsigned char block[16] = {};
    unsigned char subkey[32];
    const unsigned char* key = key_.data();
    switch (kind_) {
      case ChachaKind::kOriginal:
        std::memcpy(block + 8, iv.data(), 8);
        break;
      case ChachaKind::kIETF:
        std::memcpy(block + 4, iv.data(), 12);
        break;
      case ChachaKind::kX:
        // A 24-byte IV splits in two: bytes 0 to 15 go into HChaCha20 with the key to give the
        // subkey, and bytes 16 to 23 become the nonce at block[8..15]. The null argument selects
        // the standard ChaCha constant.
        crypto_core_hchacha20(subkey, U(iv.data()), key_.data(), nullptr);
        std::memcpy(block + 8, iv.data() + 16, 8);
        key = subkey;
        break;
    }
    auto s = NewEvp(EVP_chacha20(), key, block, 1);
    // The context has taken in the key by now, so the local copy can be wiped; earlier, key might
    // still point at it.
    sodium_memzero(subkey, sizeof subkey);
    return s;
  }
  std::array<unsigned char, 32> key_;
  ChachaKind kind_;
};

// RC4 is only in libcrypto's legacy provider; it is small enough to keep here.
class Rc4Stream final : public KeyStream {
 public:
  explicit Rc4Stream(std::span<const unsigned char> key) {
    for (int i = 0; i < 256; ++i) s_[i] = uint8_t(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
      // The index relies on uint8_t wrapping modulo 256. The key repeats as often as needed: with
      // 16 bytes, step 16 uses key[0] again. An empty key would make the remainder undefined.
      j = uint8_t(j + s_[i] + key[size_t(i) % key.size()]);
      std::swap(s_[i], s_[j]);
    }
  }
  ~Rc4Stream() override { sodium_memzero(s_, sizeof s_); }
  void XORKeyStream(std::byte* dst, const std::byte* src, size_t n) override {
    for (size_t k = 0; k < n; ++k) {
      i_ = uint8_t(i_ + 1);
      j_ = uint8_t(j_ + s_[i_]);
      std::swap(s_[i_], s_[j_]);
      // The swap must come first, as the output is looked up in the permuted state. The sum wraps
      // too: 200 + 100 gives index 44. src[k] is read before dst[k] is written, so both may be the
      // same buffer.
      dst[k] = src[k] ^ std::byte(s_[uint8_t(s_[i_] + s_[j_])]);
    }
  }

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

class Rc4Md5Cipher final : public Cipher {
 public:
  explicit Rc4Md5Cipher(std::span<const std::byte> key) : key_(key.begin(), key.end()) {}
  Result<KeyStreamPtr> Decrypter(std::span<const std::byte> iv) const override { return Make(iv); }
  Result<KeyStreamPtr> Encrypter(std::span<const std::byte> iv) const override { return Make(iv); }
  size_t IVSize() const override { return 16; }

 private:
  // Derives a per-IV RC4 key as the MD5 of the key followed by the IV; both peers must hash them
  // in this order. The digest has 16 bytes, so Rc4Stream gets a non-empty key. XOR undoes itself,
  // so both directions share this path.
  Result<KeyStreamPtr> Make(std::span<const std::byte> iv) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, key_.data(), key_.size());
    EVP_DigestUpdate(ctx, iv.data(), iv.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    return std::make_unique<Rc4Stream>(std::span<const unsigned char>(digest, len));
  }
  std::vector<std::byte> key_;
};

Result<CipherPtr> Aes(std::span<const std::byte> key, bool ctr) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Failf("crypto/aes: invalid key size {}", key.size());
  return std::make_shared<AesCipher>(key, ctr);
}

Result<CipherPtr> Chacha(std::span<const std::byte> key, ChachaKind kind) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return std::make_shared<ChachaCipher>(key, kind);
}

}  // namespace

Error KeySizeError(size_t need) { return Errorf("key size error: need {} bytes", need); }
Error ErrShortPacket() { return Error("short packet"); }

Result<CipherPtr> AESCTR(std::span<const std::byte> key) { return Aes(key, true); }
Result<CipherPtr> AESCFB(std::span<const std::byte> key) { return Aes(key, false); }
Result<CipherPtr> ChaCha20(std::span<const std::byte> key) { return Chacha(key, ChachaKind::kOriginal); }
Result<CipherPtr> Chacha20IETF(std::span<const std::byte> key) { return Chacha(key, ChachaKind::kIETF); }
Result<CipherPtr> Xchacha20(std::span<const std::byte> key) { return Chacha(key, ChachaKind::kX); }
// Takes a key of any length, since it is only hashed.
Result<CipherPtr> RC4MD5(std::span<const std::byte> key) { return std::make_shared<Rc4Md5Cipher>(key); }

KeyStreamPtr NewRC4(std::span<const std::byte> key) {
  return std::make_unique<Rc4Stream>(std::span(reinterpret_cast<const unsigned char*>(key.data()), key.size()));
}

}  // namespace zelk::shadowstream
