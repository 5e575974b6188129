// The process-wide preferences: typed reads and writes by key over the preference file
// "shared_preferences.json" of the data directory. Opening happens once; a file that is not
// JSON leaves the store unavailable and the file untouched: the root screen asks the user
// whether to clear it (handleFailedPreference), so damaged preferences never turn silently
// into empty ones. Reads give none and writes false while the store is unavailable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/prefs/preference_store.h"
#include "app/settings/config.h"

namespace zelk::app {

class Preferences {
 public:
  explicit Preferences(std::string path);

  // The default data directory: $XDG_DATA_HOME (else $HOME/.local/share) + "/com.zelk.cloud".
  static std::string DataDir();
  static std::string SharedPreferencesPath() { return DataDir() + "/shared_preferences.json"; }

  bool isInit() const { return store_ != nullptr; }
  const std::string& path() const { return path_; }
  // Why the store is unavailable, when it is.
  const std::optional<ui::Error>& openError() const { return open_error_; }
  // The user's answer to a damaged file: deletes it and opens an empty store.
  bool clearDamagedFile();

  std::optional<std::string> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<int64_t> getInt(const std::string& key) const;
  ui::Future<bool> setString(const std::string& key, std::string value);
  ui::Future<bool> setBool(const std::string& key, bool value);
  ui::Future<bool> setInt(const std::string& key, int64_t value);
  ui::Future<bool> remove(const std::string& key);
  ui::Future<bool> clearPreferences();

  // "config" decoded as a JSON object; none (with a warning) when it is something else.
  std::optional<ui::Json> getConfigMap() const;
  ui::Future<bool> saveConfig(const Config& config);
  int64_t getVersion() const;
  ui::Future<bool> setVersion();
  std::optional<ui::Json> getVortaConfigMap() const;
  ui::Future<bool> clearVortaConfig();

  // The last change written now if it is not on disk yet, waiting at most `bound` (see
  // PreferenceStore::WriteNow); true while the store is unavailable, which has nothing to write.
  bool writePending(std::chrono::milliseconds bound = PreferenceStore::kEndWriteBound) {
    return store_ ? store_->WriteNow(bound) : true;
  }

  // The opened store (the start-up sweep of the secure preferences walks it); none while
  // unavailable.
  PreferenceStore* store() { return store_.get(); }

 private:
  void Open();
  std::optional<ui::Json> JsonObjectUnder(const std::string& key, const char* what) const;

  std::string path_;
  std::unique_ptr<PreferenceStore> store_;
  std::optional<ui::Error> open_error_;
};

// The singleton over the default path, created at the first call.
Preferences& preferences();

}  // namespace zelk::app
