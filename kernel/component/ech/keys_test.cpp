#include "kernel/component/ech/keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kernel/api/path.h"
#include "kernel/common/convert/base64.h"
#include "kernel/common/hpke/hpke.h"
#include "kernel/component/ech/echparser/echparser.h"
#include "kernel/component/ech/generate.h"
#include "kernel/component/ech/keys_source.h"

namespace zelk::ech {
namespace {

std::string Pem(std::string_view bytes) {
  return "-----BEGIN ECH KEYS-----\n" + convert::EncodeBase64(bytes, convert::Alphabet::kStd, true) +
         "\n-----END ECH KEYS-----\n";
}

TEST(ECHKeys, GeneratedKeysLoadAndMatchTheirList) {
  auto gen = GenerateECHKeys("public.example");
  ASSERT_TRUE(gen.has_value());
  auto keys = loadECHKey(gen->KeysPEM);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_FALSE((*keys)[0].SendAsRetry);
  auto list = echparser::ParseECHConfigList(gen->List);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].raw, (*keys)[0].Config);
  EXPECT_EQ((*list)[0].PublicName,
            std::vector<uint8_t>({'p', 'u', 'b', 'l', 'i', 'c', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}));
  EXPECT_EQ((*list)[0].PublicKey, *hpke::PublicKeyOf(hpke::kKemX25519HkdfSha256, (*keys)[0].PrivateKey));
  EXPECT_EQ(MarshalECHKeys(*keys), gen->KeysPEM);
  EXPECT_EQ(GenerateECHKeys("").error().Message(), "invalid ECH public name");
}

TEST(ECHKeys, RefusesMalformedTextWithItsMessages) {
  const std::string key = std::string("\x00\x02\xaa\xbb", 4);
  const struct {
    std::string text;
    std::string error;
    std::string cause;
  } cases[] = {
      {"", "invalid ECH keys pem", ""},
      {"not pem at all", "invalid ECH keys pem", ""},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "invalid ECH keys pem", ""},
      {Pem(key + std::string("\x00\x01\x05", 3)) + "-----BEGIN ECH KEYS-----\nAAAA\n-----END ECH KEYS-----\n",
       "invalid ECH keys pem", ""},
      {Pem(key + std::string("\x00\x01\x05", 3)) + "x", "invalid ECH keys pem", ""},
      {Pem(""), "parse ECH keys: empty ECH keys", "empty ECH keys"},
      {Pem(std::string("\x00\x05\x01", 3)), "parse ECH keys: error parsing private key", "error parsing private key"},
      {Pem(key + std::string("\x00\x04\x05", 3)), "parse ECH keys: error parsing config", "error parsing config"},
      {Pem(key), "parse ECH keys: error parsing config", "error parsing config"},
  };
  for (const auto& c : cases) {
    auto r = loadECHKey(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
    if (!c.cause.empty()) {
      ASSERT_NE(r.error().Cause(), nullptr);
      EXPECT_EQ(r.error().Cause()->Message(), c.cause);
    }
  }
  auto two = loadECHKey(Pem(key + std::string("\x00\x01\x05", 3) + key + std::string("\x00\x00", 2)));
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Config, std::vector<uint8_t>{5});
  EXPECT_TRUE((*two)[1].Config.empty());
}

class ECHKeysFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ech_keys_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    old_home_ = api::Path().HomeDir();
    api::Path().SetHomeDir(dir_.string());
  }
  void TearDown() override {
    api::Path().SetHomeDir(old_home_);
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::trunc) << text; }
  std::filesystem::path dir_;
  std::string old_home_;
};

TEST_F(ECHKeysFile, InlineTextAndFilesLoadAndFilesReload) {
  auto first = *GenerateECHKeys("first.example");
  auto second = *GenerateECHKeys("second.example");
  auto inline_source = NewECHKeysSource(first.KeysPEM);
  ASSERT_TRUE(inline_source.has_value());
  EXPECT_EQ(MarshalECHKeys(*(*inline_source)()), first.KeysPEM);

  Write("ech.pem", first.KeysPEM);
  auto source = NewECHKeysSource("ech.pem");
  ASSERT_TRUE(source.has_value());
  const ECHKeysPtr before = (*source)();
  EXPECT_EQ(MarshalECHKeys(*before), first.KeysPEM);

  // A broken file keeps the last good keys; a good one replaces them.
  Write("ech.pem", "garbage");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(MarshalECHKeys(*(*source)()), first.KeysPEM);
  Write("ech.pem", second.KeysPEM);
  const auto start = std::chrono::steady_clock::now();
  while (MarshalECHKeys(*(*source)()) != second.KeysPEM &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(MarshalECHKeys(*(*source)()), second.KeysPEM);
  // A list handed out before stays as it was.
  EXPECT_EQ(MarshalECHKeys(*before), first.KeysPEM);
}

TEST_F(ECHKeysFile, PathErrorsNameBothCauses) {
  auto missing = NewECHKeysSource("absent.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: open " +
                (dir_ / "absent.pem").string() + ": No such file or directory");
  auto outside = NewECHKeysSource("/etc/passwd");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Message(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: " +
                api::Path().ErrNotSafePath("/etc/passwd").Message());
  Write("broken.pem", Pem(std::string("\x00\x05\x01", 3)));
  EXPECT_EQ(NewECHKeysSource("broken.pem").error().Message(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: parse ECH "
            "keys: error parsing private key");
}

}  // namespace
}  // namespace zelk::ech
