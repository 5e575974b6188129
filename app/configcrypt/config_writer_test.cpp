/*
 * Checks the writer against its real counterpart: files written here are opened with the core's
 * own decryptConfig, so a change on one side alone shows up. The fixture gives each test a path in
 * a directory that does not exist yet and names the key file before any key is used. Refusals are
 * checked for their message and for leaving the previous file as it was. The plain tests at the
 * end cover the text checks and malformed key files.
 */
#include "app/configcrypt/config_writer.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/configcrypt/config_keys.h"
#include "core/configcrypt/config_crypt.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::app {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the core makes of the file.
std::string CoreReads(const std::string& path) {
  std::string bytes = ReadFile(path);
  core::Bytes plain = core::decryptConfig(core::Bytes(bytes.begin(), bytes.end()));
  return std::string(plain.begin(), plain.end());
}

class ConfigWriter : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The keys are cached at their first use, so
  // setting the variable later would have no effect.
  static void SetUpTestSuite() {
    ::setenv("ZELKCLOUD_CONFIG_KEYS", ::zelk::testing::SourcePath("core/configcrypt/config-keys.json").c_str(), 1);
  }
  void SetUp() override {
    // The process id keeps parallel runs apart. The directory is removed but not created, so the
    // writer has to create missing parents itself.
    dir_ = ::testing::TempDir() + "/config_writer_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ConfigWriter, TheCoreReadsBackWhatTheWriterWrote) {
  std::string path = dir_ + "/nested/config.yaml";
  // The two Chinese characters take 6 of the 72 bytes, which leaves 66 * 100 / 72 = 91 percent
  // plain ASCII, just above the 90 that the writer demands.
  const std::string yaml = "mixed-port: 7890\nmode: rule\nproxies:\n  - name: \"香港 01\"\n    type: ss\n";
  ASSERT_TRUE(WriteEncryptedConfigFileSync(path, yaml));
  std::string file = ReadFile(path);
  EXPECT_EQ(file.find("mixed-port"), std::string::npos);
  // Base64 turns each started group of 3 bytes into 4 characters, and the XOR keeps the length: 28
  // + 72 = 100 bytes make 34 groups, thus 136 characters.
  EXPECT_EQ(file.size(), 4 * ((28 + yaml.size() + 2) / 3));
  EXPECT_EQ(CoreReads(path), yaml);
  ASSERT_TRUE(WriteEncryptedConfigFileSync(path, yaml));
  std::string again = ReadFile(path);
  EXPECT_EQ(again.size(), file.size());
  // Sealing the same text twice must give different bytes of equal length, since each sealing
  // needs a fresh nonce.
  EXPECT_NE(again, file);
  EXPECT_EQ(CoreReads(path), yaml);
  // Only the document is left in the directory: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/nested"), {}), 1);
}

TEST_F(ConfigWriter, TheAsyncWriterWritesOnAWorker) {
  std::string path = dir_ + "/config.yaml";
  auto done = ui::testing::Wait(writeEncryptedConfigFile(path, "{}"));
  // The outer value says that the wait finished, the inner one that the write succeeded.
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(CoreReads(path), "{}");
}

TEST_F(ConfigWriter, RefusalsWriteNothingAndKeepTheOldFile) {
  std::string path = dir_ + "/config.yaml";
  // Puts a valid document in place first, so that the cases below can show it is neither replaced
  // nor removed.
  ASSERT_TRUE(WriteEncryptedConfigFileSync(path, "mode: rule\n"));
  std::string before = ReadFile(path);
  struct Case {
    std::string text;
    const char* error;  // nullptr: nothing written, no error
  } cases[] = {
      {" \n\t ", nullptr},
      {"  SN2.1999999999.abcd", "refuse to persist SN2 wire ciphertext as local config"},
      {"two words", "refuse to persist non-YAML payload as local config"},
      // The core's reader would not take this back: far below 90 % plain ASCII in its head.
      {"mode: rule\n# " + std::string(60, 'x') +
           [] {
             std::string s;
             // Each of these characters takes 3 bytes, so 180 bytes stand against 13 + 60 = 73
             // plain ones: 73 * 100 / 253 = 28 percent.
             for (int i = 0; i < 60; ++i) s += "节";
             return s;
           }(),
       "refuse to persist non-YAML payload as local config"},
      // Accepted by the UI's own test once trimmed, but not by the core's reader.
      {" {}\n", "refuse to persist non-YAML payload as local config"},
  };
  for (const auto& c : cases) {
    auto r = WriteEncryptedConfigFileSync(path, c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Kind(), ui::ErrorKind::kState);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    // Compared after the silent blank case as well as after the refusals.
    EXPECT_EQ(ReadFile(path), before) << c.text;
  }
}

TEST(ConfigText, MarkersAndShapes) {
  EXPECT_TRUE(isValidConfigText("abc mode: "));
  EXPECT_TRUE(isValidConfigText("{}"));
  EXPECT_TRUE(isValidConfigText("[1]"));
  EXPECT_FALSE(isValidConfigText("hello world"));
  // The marker is there, but 6 characters are fewer than the required 10; "port: 1234" on the next
  // line has exactly 10.
  EXPECT_FALSE(looksLikeYamlConfig("port:1"));
  EXPECT_TRUE(looksLikeYamlConfig("port: 1234"));
  // The 600 characters in front push the marker out of the examined head.
  EXPECT_FALSE(looksLikeYamlConfig(std::string(600, '#') + "\nproxies: []"));
  EXPECT_EQ(encryptConfig("").value(), "");
}

TEST(ConfigKeysFile, MalformedFilesFail) {
  std::string path = ::testing::TempDir() + "/keys_" + std::to_string(::getpid()) + ".json";
  for (
      const char* text :
      {"[]", R"({"secret": "00", "separator": "77", "diskLabel": "zelk-disk-k", "xorLabel": "zelk-xor-k"})",
       R"({"secret": "002ee406e74c1f054308ecc38e17879504ffdfbcf6b51fcbd79a4397f3ba7b5a", "separator": "77", "diskLabel": "short", "xorLabel": "zelk-xor-k"})"}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // loaded.
    std::ofstream(path) << text;
    EXPECT_FALSE(LoadConfigCryptKeys(path)) << text;
  }
  std::ofstream(path) << ui::testing::DocumentNestedTooDeeply();
  auto deep = LoadConfigCryptKeys(path);
  ASSERT_FALSE(deep);
  // A document nested too deeply is reported like any other text that is not an object, without an
  // error of its own.
  EXPECT_EQ(deep.error().Message(), "key file " + path + ": not a JSON object");
  std::filesystem::remove(path);
  // With the file gone, opening it fails, which is a different path from the malformed contents
  // above.
  EXPECT_FALSE(LoadConfigCryptKeys(path));
  EXPECT_TRUE(LoadConfigCryptKeys(::zelk::testing::SourcePath("core/configcrypt/config-keys.json")));
}

}  // namespace
}  // namespace zelk::app
