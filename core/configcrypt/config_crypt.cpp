/*
 * Tries the possible forms of a configuration file in turn and accepts a result only when it reads
 * as text and looks like a configuration. decryptConfig takes the file as plain first, then as
 * sealed or re-lettered base64, then repeats these tests on each XOR candidate. The two layer
 * decoders hand back their input unchanged on failure, which tryDecryptConfigLayers detects by
 * comparing. The XOR keys and the alphabet map are built once per process, while the sealed layer
 * loads its keys for each attempt.
 */
#include "core/configcrypt/config_crypt.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <sodium/crypto_hash_sha256.h>

#include "core/configcrypt/config_keys.h"

namespace zelk::core {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kYamlMarkers[] = {"proxies:", "proxy-groups:", "rules:", "mixed-port:", "port:"};
constexpr const char* kValidMarkers[] = {
    "proxies:", "proxy-groups:", "rules:", "mixed-port:", "port:", "socks-port:", "allow-lan:", "mode:"};

bool Contains(const uint8_t* p, size_t n, std::string_view marker) {
  std::string_view hay(reinterpret_cast<const char*>(p), n);
  return hay.find(marker) != std::string_view::npos;
}

bool ValidUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    // The lead byte's high bits give the length; 0 marks a stray continuation byte or an invalid
    // lead. For e4 b8 ad, 0xe4 >> 4 is 14, so the character has 3 bytes.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3f);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. For example c0 80 decodes to
    // 0, below the 0x80 that a 2-byte form must reach.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Length in bytes of a white-space character at p (0 when it is none).
size_t SpaceAt(const uint8_t* p, size_t n) {
  uint8_t c = p[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (n >= 2 && c == 0xc2 && (p[1] == 0x85 || p[1] == 0xa0)) return 2;
  if (n >= 3 && c == 0xe1 && p[1] == 0x9a && p[2] == 0x80) return 3;  // U+1680
  if (n >= 3 && c == 0xe2 && p[1] == 0x80 && (p[2] <= 0x8a || p[2] == 0xa8 || p[2] == 0xa9 || p[2] == 0xaf))
    return 3;                                                         // U+2000..
  if (n >= 3 && c == 0xe2 && p[1] == 0x81 && p[2] == 0x9f) return 3;  // U+205F
  if (n >= 3 && c == 0xe3 && p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000
  return 0;
}

// Size of the white space that ends at p+n (checked backwards over up to 3 bytes).
size_t SpaceBefore(const uint8_t* p, size_t n) {
  for (size_t len = 1; len <= 3 && len <= n; ++len) {
    // The character must fill the whole tail of len bytes. For e3 80 80 the tails of 1 and 2 bytes
    // match nothing and the one of 3 does.
    if (SpaceAt(p + n - len, len) == len) return len;
  }
  return 0;
}

// Both keys stay empty when the key file cannot be loaded; xorDiskCandidates then copies the file
// unchanged.
struct DerivedXorKey {
  std::once_flag once;
  Bytes current;
  Bytes legacy;
};

DerivedXorKey& XorKeys() {
  static auto* k = new DerivedXorKey();
  // Runs once even if the load fails, so a key file that appears later is not picked up by this
  // process. The current key is the SHA-256 of secret, separator and XOR label; the legacy key is
  // taken as stored.
  std::call_once(k->once, [] {
    auto keys = LoadConfigKeys();
    if (!keys) return;
    std::vector<uint8_t> material = keys->secret;
    material.push_back(keys->separator);
    material.insert(material.end(), keys->xor_label.begin(), keys->xor_label.end());
    k->current.resize(32);
    // libsodium rather than OpenSSL: its first call would load OpenSSL's configuration and
    // error tables into every core at start, for one digest.
    crypto_hash_sha256(k->current.data(), material.data(), material.size());
    secureZero(material);
    k->legacy = keys->legacy_xor_key;
  });
  return *k;
}

// The obfuscated-to-standard alphabet map; 0 means no mapping.
const std::array<uint8_t, 256>& DeobfuscateMap() {
  // Built on first use and kept; without keys it stays all zero, which means that no byte is
  // translated.
  static const std::array<uint8_t, 256> map = [] {
    std::array<uint8_t, 256> m{};
    auto keys = LoadConfigKeys();
    if (!keys) return m;
    for (size_t i = 0; i < 64; ++i) {
      m[static_cast<uint8_t>(keys->alphabet[i])] = static_cast<uint8_t>(kStdAlphabet[i]);
    }
    return m;
  }();
  return map;
}

bool Differs(const Bytes& a, const Bytes& b) { return a.size() != b.size() || a != b; }

}  // namespace

void prepareConfigReader() {
  (void)XorKeys();
  (void)DeobfuscateMap();
}

void secureZeroConfigBytes(Bytes& b) { secureZero(b); }

Bytes TrimSpace(const Bytes& b) {
  size_t start = 0, end = b.size();
  while (start < end) {
    size_t s = SpaceAt(b.data() + start, end - start);
    if (!s) break;
    start += s;
  }
  while (end > start) {
    size_t s = SpaceBefore(b.data() + start, end - start);
    if (!s) break;
    end -= s;
  }
  return Bytes(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
}

bool looksLikeTextConfig(const Bytes& b) {
  if (b.empty()) return false;
  size_t n = std::min<size_t>(512, b.size());
  if (!ValidUtf8(b.data(), n)) {
    // A character that the 512-byte window cuts at its end is no reason to fail the text test.
    if (b.size() <= n) return false;
    // Steps back over at most three continuation bytes to the lead byte, whose character must
    // reach past the window. If a 3-byte character starts at index 511, n - lead is 1, less than
    // the 3 needed, and the 511 bytes before it must be valid on their own.
    size_t lead = n;
    while (lead > 0 && n - lead < 3 && (b[lead - 1] & 0xc0) == 0x80) --lead;
    if (lead == 0) return false;
    --lead;
    uint8_t c = b[lead];
    size_t need = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (need == 0 || n - lead >= need || !ValidUtf8(b.data(), lead)) return false;
  }
  size_t printable = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = b[i];
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7e)) ++printable;
  }
  // Whole-number percentage: 461 of 512 bytes give 90 and pass, 460 give 89 and fail. The bytes of
  // multi-byte characters count as not printable. n is at least 1 here because empty input has
  // returned.
  return printable * 100 / n >= 90;
}

// Looks for a marker in the first 512 bytes only, where isValidConfig searches the whole input.
bool isYAMLConfig(const Bytes& b) {
  if (b.size() <= 9 || !looksLikeTextConfig(b)) return false;
  size_t n = std::min<size_t>(512, b.size());
  for (auto* m : kYamlMarkers) {
    if (Contains(b.data(), n, m)) return true;
  }
  return false;
}

bool isValidConfig(const Bytes& b) {
  if (b.empty() || !looksLikeTextConfig(b)) return false;
  for (auto* m : kValidMarkers) {
    if (Contains(b.data(), b.size(), m)) return true;
  }
  if (b.size() < 2) return false;
  // JSON is judged by its very first and last byte alone, so callers trim white space first if it
  // may surround the text; nothing between the brackets is parsed.
  return (b.front() == '{' && b.back() == '}') || (b.front() == '[' && b.back() == ']');
}

Result<Bytes> Base64Decode(std::string_view text, bool padded) {
  static const std::array<int8_t, 256> rev = [] {
    std::array<int8_t, 256> r;
    r.fill(-1);
    for (size_t i = 0; i < 64; ++i) r[static_cast<uint8_t>(kStdAlphabet[i])] = static_cast<int8_t>(i);
    return r;
  }();
  size_t len = text.size();
  if (padded) {
    // At most two padding signs are dropped below; a further one fails as a character outside the
    // alphabet.
    if (len % 4 != 0) return Fail(Errorf("illegal base64 data at input byte {}", len - len % 4));
    while (len > 0 && text[len - 1] == '=' && text.size() - len < 2) --len;
  } else if (len % 4 == 1) {
    // A single leftover character carries 6 bits, too few for a byte.
    return Fail(Errorf("illegal base64 data at input byte {}", len - 1));
  }
  Bytes out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int8_t v = rev[static_cast<uint8_t>(text[i])];
    if (v < 0) return Fail(Errorf("illegal base64 data at input byte {}", i));
    // Each character adds 6 bits and a byte leaves as soon as 8 are pending. "QUJD" has the values
    // 16, 20, 9, 3 and yields 41 42 43 in hex. Bits already written out drift off the top of acc;
    // no more than 12 are ever pending.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

Result<Bytes> tryDecodeConfigBase64(const Bytes& in) {
  Bytes t = TrimSpace(in);
  if (t.empty()) return Fail(Error("empty base64 input"));
  std::string_view s(reinterpret_cast<const char*>(t.data()), t.size());
  // The unpadded form fails on any '=', so padded text falls through to the second attempt, whose
  // error is the one reported.
  if (auto raw = Base64Decode(s, false)) return raw;
  return Base64Decode(s, true);
}

std::optional<Bytes> openAESGCM(const uint8_t key[32], const uint8_t nonce[12], const Bytes& sealed) {
  // The last 16 bytes are the tag, so exactly 16 means an empty plaintext.
  if (sealed.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  size_t clen = sealed.size() - 16;
  Bytes plain(clen);
  int len = 0, fin = 0;
  // The order matters: cipher, nonce length, then key and nonce. The tag must be set before the
  // final call, which is where it is checked.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data(), static_cast<int>(clen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + clen)) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Decryption writes its output before the tag is checked, so unauthenticated bytes are wiped,
    // not returned.
    secureZero(plain);
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

std::array<uint8_t, 32> deriveConfigDiskKey(const Bytes& secret, uint8_t separator, std::string_view label) {
  Bytes material = secret;
  // The label keeps this key apart from the XOR key, which hashes the same secret and separator
  // with another label.
  material.push_back(separator);
  material.insert(material.end(), label.begin(), label.end());
  std::array<uint8_t, 32> key{};
  crypto_hash_sha256(key.data(), material.data(), material.size());
  secureZero(material);
  return key;
}

std::array<uint8_t, 32> deriveConfigKey(const Bytes& secret) {
  std::array<uint8_t, 32> key{};
  crypto_hash_sha256(key.data(), secret.data(), secret.size());
  return key;
}

Bytes decodeAESGCMBase64(const Bytes& in) {
  if (in.empty()) return in;
  auto decoded = tryDecodeConfigBase64(in);
  // 28 is the 12-byte nonce plus the 16-byte tag; shorter input returns before the key file is
  // read.
  if (!decoded || decoded->size() < 28) return in;
  auto keys = LoadConfigKeys();
  if (!keys) return in;
  Bytes sealed(decoded->begin() + 12, decoded->end());
  std::optional<Bytes> plain;
  auto disk = deriveConfigDiskKey(keys->secret, keys->separator, keys->disk_label);
  plain = openAESGCM(disk.data(), decoded->data(), sealed);
  secureZero(disk.data(), disk.size());
  // An empty plaintext counts as a failure here, so the legacy key gets its turn after it as well.
  if (!plain || plain->empty()) {
    auto legacy = deriveConfigKey(keys->secret);
    plain = openAESGCM(legacy.data(), decoded->data(), sealed);
    secureZero(legacy.data(), legacy.size());
  }
  secureZero(*decoded);
  if (plain && !plain->empty()) return std::move(*plain);
  return in;
}

Bytes decodeObfuscatedBase64(const Bytes& in) {
  if (in.empty()) return in;
  Bytes t = TrimSpace(in);
  const auto& map = DeobfuscateMap();
  for (auto& c : t) {
    // Bytes without a mapping stay as they are.
    if (map[c]) c = map[c];
  }
  auto decoded = tryDecodeConfigBase64(t);
  // Base64 that decodes proves little by itself, so the content has to look like a configuration
  // too.
  if (decoded && !decoded->empty() && isValidConfig(*decoded)) return std::move(*decoded);
  return in;
}

std::optional<Bytes> tryDecryptConfigLayers(const Bytes& text) {
  Bytes aes = decodeAESGCMBase64(text);
  // An unchanged result means the decoder gave up; the text itself must not pass as its own
  // decryption.
  if (Differs(aes, text) && isValidConfig(aes)) return aes;
  Bytes obf = decodeObfuscatedBase64(text);
  if (Differs(obf, text) && isValidConfig(obf)) return obf;
  return std::nullopt;
}

std::vector<Bytes> xorDiskCandidates(const Bytes& file) {
  if (file.empty()) return {};
  auto& keys = XorKeys();
  std::vector<Bytes> out;
  for (const Bytes* key : {&keys.current, &keys.legacy}) {
    Bytes c(file.size());
    for (size_t i = 0; i < file.size(); ++i) {
      // The key repeats from the file's first byte: with 32 key bytes, file byte 32 meets key byte
      // 0 again.
      c[i] = key->empty() ? file[i] : static_cast<uint8_t>(file[i] ^ (*key)[i % key->size()]);
    }
    out.push_back(std::move(c));
  }
  return out;
}

Bytes decryptConfig(const Bytes& file) {
  if (file.empty()) return file;
  // A plain document is settled first, before any key is needed.
  if (looksLikeTextConfig(file) && isYAMLConfig(file)) return TrimSpace(file);
  Bytes trimmed = TrimSpace(file);
  if (looksLikeTextConfig(trimmed)) {
    if (auto r = tryDecryptConfigLayers(trimmed)) return std::move(*r);
  }
  // The XOR works on the untrimmed file: masked bytes may happen to look like white space, and
  // cutting leading ones would shift every later byte against the key.
  for (auto& candidate : xorDiskCandidates(file)) {
    Bytes t = TrimSpace(candidate);
    secureZero(candidate);
    if (looksLikeTextConfig(t) && isYAMLConfig(t)) return t;
    if (looksLikeTextConfig(t)) {
      if (auto r = tryDecryptConfigLayers(t)) return std::move(*r);
    }
    secureZero(t);
  }
  // Empty tells the caller that no form matched; an empty file gives the same result.
  return {};
}

}  // namespace zelk::core
