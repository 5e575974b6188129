// Preferences that hold secrets or personal data (tokens, credentials, cached account data,
// chat states) are stored only in the "enc1:" form; every other key passes through to the
// preferences unchanged. A plain value left by an older version is rewritten encrypted when
// it is read, and by the start-up sweep.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/prefs/preferences.h"
#include "app/prefs/prefs_cipher.h"

namespace zelk::app {

class SecurePreferences {
 public:
  SecurePreferences(Preferences& prefs, const PrefsCipher& cipher) : prefs_(prefs), cipher_(cipher) {}

  static bool isSensitiveKey(std::string_view key);

  // None when absent, unavailable or not decryptable (the stored text is then kept).
  ui::Task<std::optional<std::string>> getString(std::string key);
  // An empty value removes a sensitive key. False when encryption or storing fails.
  ui::Future<bool> setString(const std::string& key, std::string value);
  ui::Future<bool> remove(const std::string& key) { return prefs_.remove(key); }
  // Encrypts every plain sensitive value in the store.
  ui::Task<void> migrateLegacyPlaintext();

 private:
  ui::Future<bool> WriteEncrypted(const std::string& key, std::string_view value);

  Preferences& prefs_;
  const PrefsCipher& cipher_;
};

// Over the process's preferences and cipher.
SecurePreferences& securePreferences();

}  // namespace zelk::app
