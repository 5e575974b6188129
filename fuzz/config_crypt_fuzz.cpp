// The reader of the configuration file at rest, with the test key set of core/configcrypt.
// Byte 0 picks what the rest is:
//   0   a whole file: its reading is repeatable and never longer than the file;
//   1-2 a document sealed here with the current (1) or legacy (2) disk key;
//   3   a document in the obfuscated base64 alphabet;
//   4   a document under the legacy XOR layer;
// for 1-4 a document the reader accepts must come back as it went in.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/configcrypt/config_crypt.h"
#include "core/configcrypt/config_keys.h"
#include "fuzz/check.h"

namespace zelk::core {
namespace {

const ConfigKeys& Keys() {
  static const ConfigKeys* keys = [] {
    ::setenv("ZELKCLOUD_CONFIG_KEYS", ZELK_FUZZ_SOURCE_DIR "/core/configcrypt/config-keys.json", 1);
    auto k = LoadConfigKeys();
    ZELK_FUZZ_CHECK(k.has_value(), "the test key set loads");
    return new ConfigKeys(std::move(*k));
  }();
  return *keys;
}

Bytes Base64(const Bytes& b) {
  Bytes out((b.size() + 2) / 3 * 4 + 1);
  int n = EVP_EncodeBlock(out.data(), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// base64(nonce || AES-256-GCM(doc) || tag), the writer's sealed form; a fixed nonce keeps
// every run of an input the same.
Bytes Seal(const std::array<uint8_t, 32>& key, const Bytes& doc) {
  Bytes out(12 + doc.size() + 16, 0x5a);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + 12, &len, doc.data(), static_cast<int>(doc.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + doc.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  ZELK_FUZZ_CHECK(ok, "sealing works");
  return Base64(out);
}

Bytes Obfuscate(const Bytes& doc) {
  static constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes text = Base64(doc);
  for (auto& c : text) {
    if (auto pos = kStd.find(static_cast<char>(c)); pos != std::string_view::npos) {
      c = static_cast<uint8_t>(Keys().alphabet[pos]);
    }
  }
  return text;
}

Bytes Xor(Bytes b, const Bytes& key) {
  for (size_t i = 0; i < b.size(); ++i) b[i] ^= key[i % key.size()];
  return b;
}

bool LooksLikeConfigText(const Bytes& b) { return looksLikeTextConfig(b) && isYAMLConfig(b); }

void CheckFile(const Bytes& file) {
  Bytes r = decryptConfig(file);
  ZELK_FUZZ_CHECK(r == decryptConfig(file), "reading a file is repeatable");
  ZELK_FUZZ_CHECK(r.size() <= file.size(), "no layer makes a file longer");
}

void CheckSealed(uint8_t mode, const Bytes& doc) {
  const ConfigKeys& k = Keys();
  Bytes file;
  Bytes want = doc;
  switch (mode) {
    case 1:
      file = Seal(deriveConfigDiskKey(k.secret, k.separator, k.disk_label), doc);
      break;
    case 2:
      file = Seal(deriveConfigKey(k.secret), doc);
      break;
    case 3:
      file = Obfuscate(doc);
      break;
    default: {
      file = Xor(doc, k.legacy_xor_key);
      // The XOR layer hides plain YAML only; a file that reads as such text itself, or
      // under the current key tried first, is that text.
      want = TrimSpace(doc);
      if (!LooksLikeConfigText(want) || looksLikeTextConfig(file) || looksLikeTextConfig(TrimSpace(file)) ||
          looksLikeTextConfig(TrimSpace(xorDiskCandidates(file)[0]))) {
        CheckFile(file);
        return;
      }
    }
  }
  if (mode != 4 && !isValidConfig(doc)) {
    CheckFile(file);
    return;
  }
  ZELK_FUZZ_CHECK(decryptConfig(file) == want, "a written document reads back");
}

}  // namespace
}  // namespace zelk::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk::core;
  Keys();  // before the first read: the reader keeps what it derives from the key file
  if (size == 0) return 0;
  Bytes rest(data + 1, data + size);
  uint8_t mode = data[0] % 5;
  if (mode == 0) {
    CheckFile(rest);
  } else {
    CheckSealed(mode, rest);
  }
  return 0;
}
