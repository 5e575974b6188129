/*
 * Runs the start-up as a chain of coroutines: init reads the colours, then InitData migrates the
 * settings, builds the container from them and fills in what is written through its notifiers. A
 * step that fails with a Result ends the chain with that error, while optional parts left unset
 * are skipped.
 */
#include "app/bootstrap/bootstrap.h"

#include "app/common/print/print.h"
#include "app/helpers/helpers.h"
#include "app/l10n/l10n.h"
#include "app/providers/app_state_overrides.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/dynamic_color.h"

namespace zelk::app {
ui::Task<ui::Result<ui::store::Container*>> Bootstrap::init(int64_t version) {
  globalState().SetAppEnv("stable");
  // Yields plain colours, not a Result: a failed colour read is already logged and cannot end the
  // start.
  colors_ = co_await ReadDynamicColors(env_.colors);
  co_return co_await InitData(version, colors_);
}

ui::Task<ui::Result<ui::store::Container*>> Bootstrap::InitData(int64_t version, DynamicColors colors) {
  // These three are dereferenced below without further tests.
  if (env_.prefs == nullptr || env_.migration == nullptr || env_.restoreDatabase == nullptr) {
    co_return ui::Fail(ui::Error::State("bootstrap: preferences, migration and database are required"));
  }
  // Awaited only for its completion; the platform kind is dropped.
  if (env_.initPlatform) (void)co_await env_.initPlatform();
  if (env_.packageInfo) globalState().SetPackageInfo(env_.packageInfo());

  auto migrated = co_await env_.migration->migrationIfNeeded(
      env_.prefs->getConfigMap(), RestoreAndSaveCallback(*env_.restoreDatabase, *env_.prefs));
  if (!migrated) co_return ui::Fail(migrated.error());
  config_ = std::move(*migrated);
  // Needs the migrated settings, so it cannot move above the migration.
  decision_ = bootGuard().evaluate(config_.currentProfileId);

  AppState appState;
  appState.version = version;
  if (env_.platformBrightness) appState.brightness = env_.platformBrightness();
  std::vector<ui::store::Override> overrides = buildAppStateOverrides(appState);
  for (auto& o : buildConfigOverrides(config_)) overrides.push_back(std::move(o));
  for (auto& o : env_.extraOverrides) overrides.push_back(o);
  container_ = std::make_unique<ui::store::Container>(std::move(overrides));
  app_log_ = std::make_unique<AppLogFeed>(*container_);
  colors_ = colors;
  container_->notifier(dynamicColorProvider).setValue(colors);

  if (env_.storedProfiles) {
    // A failure from here on is returned with container_ already built; this object goes on owning
    // it.
    auto profiles = co_await env_.storedProfiles();
    if (!profiles) co_return ui::Fail(profiles.error());
    container_->notifier(profilesProvider).setAndReorder(std::move(*profiles));
  }

  // The stored setting, else the desktop's locale; a language without a table shows English.
  AppLocalizations::load(localeForSetting(config_.appSettingProps.locale,
                                          env_.platformLocale ? std::optional(env_.platformLocale()) : std::nullopt));

  // The placement comes from the migrated settings; without a window the step is skipped.
  if (env_.window) {
    if (auto placed = co_await env_.window->init(config_.windowProps); !placed) co_return ui::Fail(placed.error());
  }
  co_return container_.get();
}

}  // namespace zelk::app
