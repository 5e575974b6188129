/*
 * Stands between callers and the preferences and decides by key whether a value is encrypted.
 * Sensitive writes go through WriteEncrypted; reads decrypt marked values and send plain ones back
 * through the same path. The sweep does this for stored keys that have not been read yet.
 */
#include "app/prefs/secure_preferences.h"

#include <array>

namespace zelk::app {

bool SecurePreferences::isSensitiveKey(std::string_view key) {
  // "landing_proxy": the chain proxy list carries the user's proxy passwords.
  static constexpr std::array<std::string_view, 8> kKeys = {
      "auth_token",           "email",        "password", "api_base_url", "cached_user_info", "cached_subscribe_info",
      "cached_remote_config", "landing_proxy"};
  static constexpr std::array<std::string_view, 3> kPrefixes = {"chatwoot_conversation_", "crisp_chat_state_",
                                                                "customer_service_cache_"};
  for (auto k : kKeys) {
    // Whole names only, so "emails" is not sensitive, while a prefix below also matches when
    // nothing follows it.
    if (key == k) return true;
  }
  for (auto p : kPrefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

ui::Future<bool> SecurePreferences::WriteEncrypted(const std::string& key, std::string_view value) {
  auto sealed = cipher_.encrypt(value);
  // Nothing is stored when sealing fails, so the previous value stays.
  if (!sealed) return ui::MakeReadyFuture(false);
  return prefs_.setString(key, std::move(*sealed));
}

ui::Task<std::optional<std::string>> SecurePreferences::getString(std::string key) {
  auto stored = prefs_.getString(key);
  if (!stored || stored->empty() || !isSensitiveKey(key)) co_return stored;
  if (stored->starts_with(PrefsCipher::kMarker)) {
    auto plain = cipher_.decrypt(*stored);
    if (!plain) co_return std::nullopt;
    co_return std::move(*plain);
  }
  // Written in the clear by an older version: from now on only the encrypted form is kept.
  co_await WriteEncrypted(key, *stored);
  // Returned whether or not the rewrite worked; if sealing failed, the plain text stays stored and
  // the next read tries again.
  co_return stored;
}

ui::Future<bool> SecurePreferences::setString(const std::string& key, std::string value) {
  if (!isSensitiveKey(key)) return prefs_.setString(key, std::move(value));
  if (value.empty()) return prefs_.remove(key);
  return WriteEncrypted(key, value);
}

ui::Task<void> SecurePreferences::migrateLegacyPlaintext() {
  PreferenceStore* store = prefs_.store();
  if (!store) co_return;
  for (const auto& key : store->Keys()) {
    if (!isSensitiveKey(key)) continue;
    auto value = prefs_.getString(key);
    // Marked values are skipped, so a repeated sweep never encrypts twice.
    if (value && !value->empty() && !value->starts_with(PrefsCipher::kMarker)) co_await WriteEncrypted(key, *value);
  }
}

SecurePreferences& securePreferences() {
  static SecurePreferences* s = new SecurePreferences(preferences(), prefsCipher());
  return *s;
}

}  // namespace zelk::app
