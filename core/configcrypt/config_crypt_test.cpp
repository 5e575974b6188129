#include "core/configcrypt/config_crypt.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/configcrypt/config_keys.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::core {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

const char* kDoc = "mixed-port: 7890\nmode: rule\nproxies: []";

std::string Base64(const Bytes& b, bool pad) {
  std::string out((b.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// Seals as the UI's writer does: base64(nonce || AES-256-GCM(doc) || tag).
std::string Seal(const std::array<uint8_t, 32>& key, const Bytes& doc, bool pad = true) {
  Bytes out(12 + doc.size() + 16);
  RAND_bytes(out.data(), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data());
  EVP_EncryptUpdate(ctx, out.data() + 12, &len, doc.data(), static_cast<int>(doc.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + doc.size());
  EVP_CIPHER_CTX_free(ctx);
  return Base64(out, pad);
}

Bytes Xor(const Bytes& in, const Bytes& key) {
  Bytes out = in;
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= key[i % key.size()];
  return out;
}

class ConfigReader : public ::testing::Test {
 protected:
  // A private copy of the key file: other test processes open the shared one, and the
  // open counting below must see only this process's reads.
  static void SetUpTestSuite() {
    PrivateKeys() =
        (std::filesystem::temp_directory_path() / ("zelk-config-keys-" + std::to_string(::getpid()) + ".json"))
            .string();
    std::filesystem::copy_file(::zelk::testing::SourcePath("core/configcrypt/config-keys.json"), PrivateKeys(),
                               std::filesystem::copy_options::overwrite_existing);
    ::setenv("ZELKCLOUD_CONFIG_KEYS", PrivateKeys().c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove(PrivateKeys(), ec);
  }

 public:
  static std::string& PrivateKeys() {
    static std::string path;
    return path;
  }

 protected:
  ConfigKeys Keys() { return LoadConfigKeys().value(); }
};

// How often the key file was opened while `fn` ran, as the file system reports it. The sealed
// layer reads the key afresh for every attempt to open a sealed text, so a key-file open marks
// an attempt; an input that is never opened leaves the file untouched.
int KeyFileOpens(const std::function<void()>& fn) {
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0 || ::inotify_add_watch(in, ConfigReader::PrivateKeys().c_str(), IN_OPEN) < 0) {
    ADD_FAILURE() << "inotify: " << std::strerror(errno);
    if (in >= 0) ::close(in);
    return -1;
  }
  fn();
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* e = reinterpret_cast<inotify_event*>(buf + off);
      if (e->mask & IN_OPEN) ++opens;
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(in);
  return opens;
}

TEST_F(ConfigReader, PlainDocumentsAndTheTextTest) {
  EXPECT_TRUE(decryptConfig({}).empty());
  EXPECT_EQ(S(decryptConfig(B(std::string("  \n") + kDoc + "\n\n"))), kDoc);
  // No YAML marker in the first 512 bytes: not plain, and no layer opens it.
  EXPECT_TRUE(decryptConfig(B(std::string(600, '#') + "\nmixed-port: 1\n")).empty());
  // Mostly unprintable: not text.
  EXPECT_FALSE(looksLikeTextConfig(B(std::string(100, '\x01') + "mixed-port: 1")));
  // A multi-byte character cut by the 512-byte window still reads as text.
  std::string cut = "mixed-port: 1\n#" + std::string(496, 'a') + "\xe4\xb8\xad" + "\n";
  ASSERT_GT(cut.size(), 512u);
  EXPECT_TRUE(looksLikeTextConfig(B(cut)));
  EXPECT_FALSE(looksLikeTextConfig(B("mixed-port: 1\n\xff")));
}

TEST_F(ConfigReader, ValidityMarkersAndBrackets) {
  EXPECT_TRUE(isValidConfig(B("allow-lan: true")));
  EXPECT_TRUE(isValidConfig(B("{\"a\":1}")));
  EXPECT_TRUE(isValidConfig(B("[1]")));
  EXPECT_FALSE(isValidConfig(B("hello world")));
  EXPECT_FALSE(isValidConfig(B("{")));
}

TEST_F(ConfigReader, OpensEverySealedForm) {
  auto k = Keys();
  auto disk = deriveConfigDiskKey(k.secret, k.separator, k.disk_label);
  auto legacy = deriveConfigKey(k.secret);
  Bytes doc = B(kDoc);
  std::string current = Seal(disk, doc);
  struct Case {
    const char* name;
    Bytes file;
  };
  Bytes xor_current(32);
  {
    Bytes material = k.secret;
    material.push_back(k.separator);
    material.insert(material.end(), k.xor_label.begin(), k.xor_label.end());
    EVP_Digest(material.data(), material.size(), xor_current.data(), nullptr, EVP_sha256(), nullptr);
  }
  std::string std_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string obf = Base64(doc, true);
  for (auto& c : obf) {
    auto pos = std_alpha.find(c);
    if (pos != std::string::npos) c = k.alphabet[pos];
  }
  Case cases[] = {
      {"current key, padded", B(current)},
      {"current key, unpadded, spaced", B("\n  " + Seal(disk, doc, false) + " \n")},
      {"legacy key", B(Seal(legacy, doc))},
      {"obfuscated alphabet", B(obf)},
      {"current xor over sealed", Xor(B(current), xor_current)},
      {"legacy xor over plain", Xor(doc, k.legacy_xor_key)},
  };
  for (auto& c : cases) EXPECT_EQ(S(decryptConfig(c.file)), kDoc) << c.name;
}

TEST_F(ConfigReader, RejectsDamagedOrEmptyPlaintexts) {
  auto k = Keys();
  auto disk = deriveConfigDiskKey(k.secret, k.separator, k.disk_label);
  std::string sealed = Seal(disk, B(kDoc));
  sealed[20] = sealed[20] == 'A' ? 'B' : 'A';  // damaged ciphertext: the tag fails
  EXPECT_TRUE(decryptConfig(B(sealed)).empty());
  EXPECT_TRUE(decryptConfig(B(Seal(disk, B("no markers here at all")))).empty());
  // Too short to hold a nonce and a tag (3 decoded bytes): never opened. The same reader
  // with 28 decoded bytes does try, which shows that the observation sees an attempt.
  (void)decryptConfig(B(sealed));  // the layers' cached tables are loaded by now
  Bytes short_result{1};
  EXPECT_EQ(KeyFileOpens([&] { short_result = decryptConfig(B("QUJD")); }), 0);
  EXPECT_TRUE(short_result.empty());
  EXPECT_GT(KeyFileOpens([&] { (void)decryptConfig(B(Base64(Bytes(28, 0x41), true))); }), 0);
  auto short_input = tryDecodeConfigBase64(B("   "));
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().Message(), "empty base64 input");
}

}  // namespace
}  // namespace zelk::core
