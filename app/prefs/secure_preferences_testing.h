// Test support: encrypted preferences over a file of their own in the test's temporary
// directory, which is removed before and after.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/common/crypto/crypto.h"
#include "app/prefs/secure_preferences.h"

namespace zelk::app::testing {

class TemporarySecurePreferences {
 public:
  // `name` tells the file from those of other tests running at the same time.
  explicit TemporarySecurePreferences(const std::string& name) : path_(FreshPath(name)) {}
  ~TemporarySecurePreferences() { std::filesystem::remove(path_); }

  Preferences& prefs() { return prefs_; }
  SecurePreferences& secure() { return secure_; }
  const std::string& path() const { return path_; }

 private:
  static std::string FreshPath(const std::string& name) {
    std::string path = ::testing::TempDir() + "/" + name + "_" + std::to_string(::getpid()) + ".json";
    std::filesystem::remove(path);
    return path;
  }

  std::string path_;
  Preferences prefs_{path_};
  PrefsCipher cipher_{ui::Sha256("test secret")};
  SecurePreferences secure_{prefs_, cipher_};
};

}  // namespace zelk::app::testing
