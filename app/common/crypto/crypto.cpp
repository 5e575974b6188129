/*
 * Hashes, encrypts and encodes byte strings, doing Base64 by hand and leaving the rest to OpenSSL.
 * Each cipher function sizes its output up front, then runs init, update and final on a context
 * that frees itself, stopping at the first step that does not return 1. A sealed message carries
 * its own nonce and tag, so opening needs just the key, while the CBC pair relies on the caller
 * for the same IV both times.
 */
#include "app/common/crypto/crypto.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace zelk::ui {
namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const uint8_t* U(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

Key32 Sha256(std::string_view data) {
  Key32 out{};
  SHA256(U(data), data.size(), out.data());
  return out;
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

Result<std::string> AesGcmSeal(const Key32& key, std::string_view plain) {
  // GCM ciphertext is as long as its plaintext, so the layout is known at once: "hello" takes 12 +
  // 5 + 16 = 33 bytes, with the ciphertext at 12 and the tag at 17.
  std::string out(kNonce + plain.size() + kTag, '\0');
  if (RAND_bytes(U(out), kNonce) != 1) return Fail(Error::Fault("random generator failed"));
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The cipher is chosen first, then the nonce length, and then the key and nonce, which is read
  // at that length. The tag exists only after the final step, so it is fetched last.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), U(out)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), U(out) + kNonce, &len, U(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), U(out) + kNonce + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, U(out) + kNonce + plain.size()) == 1;
  if (!ok) return Fail(Error::Fault("AES-GCM encryption failed"));
  return out;
}

std::optional<std::string> AesGcmOpen(const Key32& key, std::string_view sealed) {
  // Without this check the unsigned subtraction below would wrap on short input. Exactly 28 bytes
  // passes, and opens to an empty string if the tag verifies.
  if (sealed.size() < kNonce + kTag) return std::nullopt;
  size_t clen = sealed.size() - kNonce - kTag;
  std::string plain(clen, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  uint8_t tag[kTag];
  std::copy_n(U(sealed) + kNonce + clen, kTag, tag);
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), U(sealed)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(sealed) + kNonce, static_cast<int>(clen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &fin) == 1;
  if (!ok) {
    // The update step may have written plaintext before the final step compares the tag, so
    // unverified bytes are wiped before the buffer is released.
    SecureZero(plain);
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

std::string Aes128CbcEncrypt(const Key16& key, const Key16& iv, std::string_view plain) {
  // Padding adds 1 to 16 bytes: 5 bytes encrypt to 16, and 16 to 32. A successful result is
  // therefore never empty, which sets it apart from the empty string returned on failure.
  std::string out(plain.size() + 16, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), U(out), &len, U(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), U(out) + len, &fin) == 1;
  if (!ok) return {};
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

std::optional<std::string> Aes128CbcDecrypt(const Key16& key, const Key16& iv, std::string_view cipher) {
  if (cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
  std::string plain(cipher.size() + 16, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(cipher), static_cast<int>(cipher.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &fin) == 1;
  if (!ok) return std::nullopt;
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  std::string_view table = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from sign-extending over their neighbours. "foo"
    // packs to 0x666f6f, whose first six bits are 25, giving Z.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(table[(v >> s) & 63]);
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and two pads, two give three and one. "f" becomes
  // 0x660000, indices 25 and 32, so "Zg==".
  if (rest) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(rest == 2 ? table[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  std::string_view table = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (size_t i = 0; i < 64; ++i) rev[static_cast<uint8_t>(table[i])] = static_cast<int8_t>(i);
  if (text.size() % 4 != 0) return Fail(Error::Format("invalid base64 length"));
  // At most two pads are stripped; a further = is looked up like other characters and rejected, so
  // "====" fails at position 0.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i + pad < text.size(); ++i) {
    int8_t v = rev[static_cast<uint8_t>(text[i])];
    if (v < 0) return Fail(Error::Format("invalid base64 character at " + std::to_string(i)));
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // A byte goes out as soon as 8 bits are waiting. "Zg" brings 12 bits, so one byte leaves and
    // the 4 spare bits are dropped. Bits shifted off the top of acc have been output already.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

void SecureZero(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace zelk::ui
