/*
 * Checks the cipher's text form and failures, which keys count as sensitive, and how the secure
 * layer stores, migrates and refuses values. The fixture puts the secure layer over real
 * preferences in a file of its own, so a test can compare three views: the decrypted value, the
 * stored text and the raw file.
 */
#include "app/prefs/secure_preferences.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"

namespace zelk::app {
namespace {

using ui::testing::RunSync;
using ui::testing::Wait;

class SecurePrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "/secure_prefs_" + std::to_string(::getpid()) + ".json";
    std::filesystem::remove(path_);
    prefs_ = std::make_unique<Preferences>(path_);
    secure_ = std::make_unique<SecurePreferences>(*prefs_, cipher_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string FileText() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::optional<std::string> Get(const std::string& key) { return RunSync(secure_->getString(key)).value(); }

  // secure_ keeps references to cipher_ and to the object prefs_ owns; declared last, it is
  // destroyed first.
  PrefsCipher cipher_{ui::Sha256("test secret")};
  std::string path_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<SecurePreferences> secure_;
};

TEST(PrefsCipher, FormAndFailures) {
  PrefsCipher c(ui::Sha256("k"));
  std::string a = c.encrypt("secret").value(), b = c.encrypt("secret").value();
  // Each encryption uses a new nonce, so equal values give different texts.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("enc1:", 0), 0u);
  // Nonce and tag take 28 bytes and "secret" 6, together 34. Base64 rounds up to 12 groups of
  // three, which makes 48 characters, and the marker adds 5: 53 in all.
  EXPECT_EQ(a.size(), 5 + 4 * ((28 + 6 + 2) / 3));
  EXPECT_EQ(c.decrypt(a).value(), "secret");
  EXPECT_EQ(c.decrypt(b).value(), "secret");
  EXPECT_EQ(c.decrypt("plain").value(), "plain");
  // The marker alone decodes to an empty blob, below the 13-byte minimum.
  auto short_blob = c.decrypt("enc1:");
  ASSERT_FALSE(short_blob);
  EXPECT_EQ(short_blob.error().Message(), "prefs cipher blob too short");
  // 13 to 27 bytes pass the length test and fail verification.
  EXPECT_FALSE(c.decrypt("enc1:" + ui::Base64Encode(std::string(20, 'x'), ui::Base64Alphabet::urlSafe)));
  EXPECT_FALSE(PrefsCipher(ui::Sha256("other")).decrypt(a));
  // The percent sign is in no Base64 alphabet, so this fails in decoding, before the key is used.
  EXPECT_FALSE(c.decrypt("enc1:%%%%"));
}

TEST(SecureKeys, SensitiveKeys) {
  for (const char* k : {"auth_token", "email", "password", "api_base_url", "cached_user_info", "cached_subscribe_info",
                        "cached_remote_config", "landing_proxy", "customer_service_cache_",
                        "customer_service_cache_abc", "crisp_chat_state_x", "chatwoot_conversation_y"}) {
    EXPECT_TRUE(SecurePreferences::isSensitiveKey(k)) << k;
  }
  // "emails" only begins like a whole-name key, and "crisp_chat_state" lacks the final underscore
  // of its prefix.
  for (const char* k : {"config", "emails", "version", "crisp_chat_state"}) {
    EXPECT_FALSE(SecurePreferences::isSensitiveKey(k)) << k;
  }
}

TEST_F(SecurePrefsTest, SensitiveValuesNeverReachTheFileInTheClear) {
  EXPECT_EQ(Wait(secure_->setString("password", "hunter2")), true);
  EXPECT_EQ(FileText().find("hunter2"), std::string::npos);
  auto stored = prefs_->getString("password");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind("enc1:", 0), 0u);
  EXPECT_EQ(Get("password"), "hunter2");
  EXPECT_EQ(Wait(secure_->setString("theme", "dark")), true);
  EXPECT_EQ(prefs_->getString("theme"), "dark");
  // An empty sensitive value removes the key.
  EXPECT_EQ(Wait(secure_->setString("password", "")), true);
  EXPECT_EQ(prefs_->getString("password"), std::nullopt);
  EXPECT_EQ(Get("password"), std::nullopt);
}

TEST_F(SecurePrefsTest, PlainLegacyValuesAreEncryptedOnReadAndBySweep) {
  // Stored through the plain preferences, which bypasses encryption and leaves the values as an
  // older version would have.
  Wait(prefs_->setString("auth_token", "abc"));
  Wait(prefs_->setString("email", "a@b.c"));
  Wait(prefs_->setString("email2", "not sensitive"));
  Wait(prefs_->setString("cached_user_info", ""));
  EXPECT_EQ(Get("auth_token"), "abc");
  EXPECT_EQ(cipher_.decrypt(prefs_->getString("auth_token").value()).value(), "abc");
  EXPECT_TRUE(RunSync(secure_->migrateLegacyPlaintext()));
  EXPECT_EQ(cipher_.decrypt(prefs_->getString("email").value()).value(), "a@b.c");
  EXPECT_EQ(prefs_->getString("email2"), "not sensitive");
  // An empty value is neither encrypted nor removed by the read or the sweep, so it comes back as
  // empty text, not as none.
  EXPECT_EQ(Get("cached_user_info"), "");
  // decrypt passes unmarked text through, so the raw file is searched as well to see that the
  // plain value is gone.
  EXPECT_EQ(FileText().find("a@b.c"), std::string::npos);
}

TEST_F(SecurePrefsTest, UndecryptableValuesReadAsNoneAndStay) {
  std::string foreign = PrefsCipher(ui::Sha256("another install")).encrypt("tok").value();
  // Three ways to fail: sealed under another key, no blob at all, and 16 bytes, which pass the
  // length check but cannot hold a nonce and a tag.
  for (std::string stored :
       {foreign, std::string("enc1:"), std::string("enc1:") + ui::Base64Encode("0123456789abcdef")}) {
    Wait(prefs_->setString("auth_token", stored));
    EXPECT_EQ(Get("auth_token"), std::nullopt) << stored;
    EXPECT_EQ(prefs_->getString("auth_token"), stored);
  }
  // Not sensitive: returned as stored.
  Wait(prefs_->setString("note", foreign));
  EXPECT_EQ(Get("note"), foreign);
}

}  // namespace
}  // namespace zelk::app
