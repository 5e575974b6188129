// The data version check at every start: settings of the current version (1) are read as they
// are, the older layout is converted (old_to_now.h) and handed to the caller's callback, and a
// newer version stops the start. Runs once, before anything reads the settings or the
// database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/common/async/async.h"
#include "app/models/derived/derived_state.h"
#include "app/prefs/preferences.h"
#include "app/settings/config.h"

namespace zelk::app {

// What the local database offers the migration: one batch that upserts the profiles, replaces
// the scripts, restores the rules with their links and replaces the global proxy groups, and
// does nothing when the first four lists are empty.
class MigrationDatabase {
 public:
  virtual ~MigrationDatabase() = default;
  virtual ui::Task<ui::Result<void>> restore(std::vector<Profile> profiles, std::vector<Script> scripts,
                                             std::vector<Rule> rules, std::vector<ProfileRuleLink> links,
                                             std::vector<ProxyGroup> proxyGroups) = 0;
};

using MigrationCallback = std::function<ui::Task<ui::Result<Config>>(MigrationData data)>;

class Migration {
 public:
  static constexpr int64_t kCurrentVersion = 1;

  Migration(Preferences& prefs, std::string dataDir) : prefs_(prefs), data_dir_(std::move(dataDir)) {}
  // Over the process's preferences and data directory, created at the first call.
  static Migration& instance();

  // The settings to start with. Fails with "Local data version N is newer than 1." for a newer
  // store, and with a failure of the conversion or of the callback (the version is then not
  // written, so the next start tries again).
  ui::Task<ui::Result<Config>> migrationIfNeeded(std::optional<ui::Json> settings, MigrationCallback callback);
  // The stored version that the last migrationIfNeeded read.
  std::optional<int64_t> storedVersion() const { return stored_; }

 private:
  Preferences& prefs_;
  std::string data_dir_;
  std::optional<int64_t> stored_;
};

// The bootstrap's callback: the settings read from the converted document, then the database
// restored from the lists and the settings saved, both at the same time.
MigrationCallback RestoreAndSaveCallback(MigrationDatabase& database, Preferences& prefs);

}  // namespace zelk::app
