/*
 * Runs the decryption against files written by the installed age tools, and against short inline
 * texts that need no tools. The fixture gives each test a temporary directory, where shell
 * commands make keys and encrypted files that are then read back and decrypted in process. Tests
 * on the fixture are skipped where the tools are absent. Refusals are checked by their exact
 * message, which ties each kind of damage to the step that must notice it.
 */
#include "kernel/component/age/age.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zelk::age {
namespace {

namespace fs = std::filesystem;

// The name is pasted into a shell command unquoted, so it has to be a plain word.
bool OnPath(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that can't be opened gives an empty string, so the failure shows up only in the caller's
// checks.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed on return, so a tool started next sees all of the data.
void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Files made by the age command-line tool in a fresh directory.
class AgeToolTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("age") || !OnPath("age-keygen")) {
      GTEST_SKIP() << "the age and age-keygen tools are not installed";
    }
    char tmpl[] = "/tmp/age_test.XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when dir_ is still empty and there is nothing to
    // remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The cd happens in a child shell, so the test's own working directory stays put and each
  // command starts in dir_ again.
  int Run(const std::string& command) { return std::system(("cd " + dir_.string() + " && " + command).c_str()); }

  // A new identity file; its public key in `recipient`.
  std::string NewKey(const std::string& name, std::string* recipient) {
    EXPECT_EQ(Run("age-keygen -o " + name + " 2>/dev/null"), 0);
    EXPECT_EQ(Run("age-keygen -y -o " + name + ".pub " + name), 0);
    *recipient = ReadFile(dir_ / (name + ".pub"));
    while (!recipient->empty() && recipient->back() == '\n') recipient->pop_back();
    // The whole identity file is returned, comment lines included, which ParseIdentities has to
    // skip.
    return ReadFile(dir_ / name);
  }

  // Takes the recipients as ready command-line flags, such as "-r " and a key. Each call
  // overwrites plain and out.age, so only the returned string keeps an earlier result.
  std::string Encrypt(const std::string& plain, const std::string& recipients, bool armor) {
    WriteFile(dir_ / "plain", plain);
    EXPECT_EQ(Run("age " + recipients + (armor ? " -a" : "") + " -o out.age plain"), 0);
    return ReadFile(dir_ / "out.age");
  }

  fs::path dir_;
};

TEST_F(AgeToolTest, X25519FilesDecrypt) {
  std::string pub1, pub2;
  const std::string key1 = NewKey("k1", &pub1);
  const std::string key2 = NewKey("k2", &pub2);

  const std::string armored = Encrypt("proxies: []\n", "-r " + pub1, true);
  auto plain = DecryptBytes(armored, {key1});
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, "proxies: []\n");

  // Several recipients, several chunks: a full 64 KiB chunk, a short last one; and a payload
  // of exactly one full chunk.
  for (std::size_t size : {std::size_t{200000}, std::size_t{65536}, std::size_t{0}}) {
    // 200000 bytes make three full chunks and one of 3392; 0 bytes make a single empty chunk, the
    // one place where an empty chunk is valid.
    std::string big(size, '\0');
    // The shift makes neighbouring chunks differ: byte 0 is 0 but byte 65536 is 128, so a repeated
    // chunk or two swapped neighbours would show.
    for (std::size_t i = 0; i < size; ++i) big[i] = static_cast<char>(i * 7 + (i >> 9));
    const std::string file = Encrypt(big, "-r " + pub1 + " -r " + pub2, false);
    // The file is also sealed to the first key, so Unwrap must pass over a stanza that does not
    // open.
    auto ids = ParseIdentities("# created by age-keygen\n\n" + key2);
    ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    auto got = Decrypt(file, *ids);
    ASSERT_TRUE(got.has_value()) << size << ": " << got.error().Message();
    EXPECT_EQ(*got, big);
  }
}

TEST_F(AgeToolTest, WrongKeyAndDamagedFilesAreRefused) {
  std::string pub1, pub2;
  const std::string key1 = NewKey("k1", &pub1);
  const std::string key2 = NewKey("k2", &pub2);
  const std::string file = Encrypt(std::string(100000, 'x'), "-r " + pub1, false);
  auto ids = ParseIdentities(key1);
  ASSERT_TRUE(ids.has_value());

  auto wrong = DecryptBytes(Encrypt("x", "-r " + pub1, true), {key2});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "no identity matched any of the recipients");

  std::string payload = file;
  // The file holds chunks of 65536 and 34464 bytes, so this changes the ciphertext of the second
  // one.
  payload[payload.size() - 100] ^= 1;
  auto damaged = Decrypt(payload, *ids);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().Message(), "failed to decrypt and authenticate payload chunk");

  // The header MAC: its first character changed to another base64 letter.
  std::string header = file;
  const auto mac = header.find("\n--- ") + 5;
  // The result is still valid base64 of 32 bytes, so the header parses and only the MAC comparison
  // can fail.
  header[mac] = header[mac] == 'A' ? 'B' : 'A';
  auto bad_mac = Decrypt(header, *ids);
  ASSERT_FALSE(bad_mac.has_value());
  EXPECT_EQ(bad_mac.error().Message(), "bad header MAC");

  // 14480 of the second chunk's 34480 sealed bytes remain. They are opened as the last chunk, and
  // the tag no longer fits.
  auto truncated = Decrypt(file.substr(0, file.size() - 20000), *ids);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().Message(), "failed to decrypt and authenticate payload chunk");
}

TEST_F(AgeToolTest, PassphraseFilesDecrypt) {
  if (!OnPath("script")) GTEST_SKIP() << "script(1) is not installed to give age a terminal";
  WriteFile(dir_ / "plain", "passphrase content");
  // age reads the passphrase from its terminal: script(1) gives it one, fed from our pipe.
  ASSERT_EQ(Run("(sleep 0.3; printf 'correct horse\\n'; sleep 0.3; printf 'correct horse\\n') | "
                "timeout 20 script -q -c 'age -p -a -o out.age plain' /dev/null >/dev/null"),
            0);
  // Decrypt is called directly because DecryptBytes gets its identities from ParseIdentities,
  // which makes no scrypt ones.
  auto file = Dearmor(ReadFile(dir_ / "out.age"));
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  ASSERT_NE(file->find("-> scrypt "), std::string::npos);
  auto plain = Decrypt(*file, {NewScryptIdentity("correct horse")});
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, "passphrase content");

  auto wrong = Decrypt(*file, {NewScryptIdentity("wrong horse")});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "incorrect passphrase");

  // The passphrase is right, but the stanza asks for 2^18 and the limit is 2^10, so it is refused
  // before any key is derived.
  auto too_costly = Decrypt(*file, {NewScryptIdentity("correct horse", 10)});
  ASSERT_FALSE(too_costly.has_value());
  EXPECT_EQ(too_costly.error().Message(), "scrypt work factor too large: 18");
}

TEST(DecryptBytesTest, PlainDataPassesAndKeysAreChecked) {
  EXPECT_EQ(DecryptBytes("proxies: []", {""}).value(), "proxies: []");
  // 33 bytes are returned unchanged whatever they hold.
  const std::string short_begin = "-----BEGIN AGE ENCRYPTED FILE----";
  ASSERT_EQ(short_begin.size(), 33u);
  EXPECT_EQ(DecryptBytes(short_begin, {}).value(), short_begin);

  // The armour is well formed and holds the three bytes "age", which are no age file. The errors
  // below must therefore come before the header is parsed.
  const std::string armored = "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n";
  EXPECT_EQ(DecryptBytes(armored, {""}).error().Message(), "no identities found");
  EXPECT_EQ(DecryptBytes(armored, {}).error().Message(), "no identities specified");
  EXPECT_EQ(DecryptBytes(armored, {"# only a comment\nAGE-PLUGIN-YUBIKEY-1XYZ"}).error().Message(),
            "error at line 2: unknown identity type");
  // Eight data characters are enough for the six of the checksum, so the text passes the separator
  // check and fails on the sum.
  EXPECT_EQ(ParseIdentities("AGE-SECRET-KEY-1QQQQQQQQ").error().Message(),
            "error at line 1: malformed secret key: invalid checksum");
}

}  // namespace
}  // namespace zelk::age
