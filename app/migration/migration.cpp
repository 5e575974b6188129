/*
 * Chooses the settings to start with by the stored version. A newer store fails, and a current one
 * that reads is returned at once; an unreadable one without the older layout's marker gives way to
 * defaults. The rest goes through MigrationData to the callback, after oldToNowTask when there is
 * an older document. The version is written last, so a failure on the way leaves the next start to
 * try again.
 */
#include "app/migration/migration.h"

#include "app/common/print/print.h"
#include "app/migration/old_to_now.h"

namespace zelk::app {

Migration& Migration::instance() {
  // Allocated once and never deleted, so the reference stays valid until the process ends.
  static Migration* m = new Migration(preferences(), Preferences::DataDir());
  return *m;
}

ui::Task<ui::Result<Config>> Migration::migrationIfNeeded(std::optional<ui::Json> settings,
                                                          MigrationCallback callback) {
  int64_t version = prefs_.getVersion();
  stored_ = version;
  if (version > kCurrentVersion) {
    co_return ui::Fail(ui::Error::State("Local data version " + std::to_string(version) + " is newer than " +
                                        std::to_string(kCurrentVersion) + "."));
  }
  if (version == kCurrentVersion) {
    auto config = Config::realFromJson(settings ? &*settings : nullptr);
    if (config) co_return std::move(*config);
    // "proxiesStyle" exists only in the older layout: such a document is converted.
    bool oldLayout = settings && settings->is_object() && settings->contains("proxiesStyle") &&
                     !(*settings)["proxiesStyle"].is_null();
    if (!oldLayout) {
      // Clearing takes the stored version with it, and none is written on this path.
      co_await prefs_.clearPreferences();
      co_return Config{};
    }
    version = 0;
  }
  MigrationData data;
  data.configMap = settings;
  bool tookVortaConfig = false;
  if (version == 0 && settings) {
    if (auto vorta = prefs_.getVortaConfigMap()) {
      (*settings)["patchVortaConfig"] = std::move(*vorta);
      tookVortaConfig = true;
    }
    auto converted = co_await oldToNowTask(std::move(*settings), data_dir_);
    if (!converted) co_return ui::Fail(converted.error());
    data = std::move(*converted);
  }
  auto config = co_await callback(std::move(data));
  if (!config) co_return ui::Fail(config.error());
  // Only now: a conversion that failed finds the kernel settings there again at the next start.
  if (tookVortaConfig) co_await prefs_.clearVortaConfig();
  co_await prefs_.setVersion();
  co_return std::move(*config);
}

MigrationCallback RestoreAndSaveCallback(MigrationDatabase& database, Preferences& prefs) {
  // A coroutine lambda reaches its captures through its closure, so the closure has to live until
  // the task ends; migrationIfNeeded holds it in its own frame while it awaits.
  return [&database, &prefs](MigrationData data) -> ui::Task<ui::Result<Config>> {
    auto config = Config::realFromJson(data.configMap ? &*data.configMap : nullptr);
    if (!config) co_return ui::Fail(config.error());
    auto saved = prefs.saveConfig(*config);
    auto restored = co_await database.restore(std::move(data.profiles), std::move(data.scripts), std::move(data.rules),
                                              std::move(data.links), std::move(data.proxyGroups));
    // Awaited before the restore's result is looked at, so the save has ended on the failing path
    // too.
    if (!co_await std::move(saved)) {
      ui::commonPrint().log("migration: the converted settings were not saved", ui::PrintLevel::warning);
    }
    if (!restored) co_return ui::Fail(restored.error());
    co_return std::move(*config);
  };
}

}  // namespace zelk::app
