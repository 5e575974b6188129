// Bootstrap: prepares, before the root screen's first frame, everything it needs: the package
// information, the settings read from the preferences (older stored data migrated), the boot
// decision, the store's container seeded with the initial application state and the settings,
// the dynamic colours, the stored profiles, the locale and the window (placed, still hidden).
// From the container on, the UI's own log lines also reach its log list once attached.
// The root screen's attach sequence belongs to the root package.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bootstrap/boot_guard.h"
#include "app/bootstrap/dynamic_color.h"
#include "app/common/async/async.h"
#include "app/manager/app_log/app_log_feed.h"
#include "app/migration/migration.h"
#include "app/models/derived/derived_state.h"
#include "app/state/global_state.h"
#include "app/store/store.h"
#include "app/window/window.h"

namespace zelk::app {

// What the bootstrap reads and prepares; the application gives the process's own, tests their
// own. Parts that may be absent are null.
struct BootstrapEnv {
  Preferences* prefs = nullptr;
  Migration* migration = nullptr;
  MigrationDatabase* restoreDatabase = nullptr;  // where older stored data is restored
  std::function<ui::Future<ui::Result<std::vector<Profile>>>()> storedProfiles;
  std::function<ui::Future<int>()> initPlatform;  // the system facade's platform kind
  std::function<PackageInfo()> packageInfo;
  DynamicColorSource* colors = nullptr;
  Window* window = nullptr;
  std::function<std::string()> platformLocale;
  std::function<Brightness()> platformBrightness;  // unset: dark
  // Seeds of the desktop's parts (the system shell, the database in tests), after the state's.
  std::vector<ui::store::Override> extraOverrides;
};

class Bootstrap {
 public:
  explicit Bootstrap(BootstrapEnv env) : env_(std::move(env)) {}

  // The whole bootstrap; the container, also kept here, is the only one of the process.
  ui::Task<ui::Result<ui::store::Container*>> init(int64_t version);

  ui::store::Container* container() const { return container_.get(); }
  const BootDecision& bootDecision() const { return decision_; }
  const DynamicColors& dynamicColors() const { return colors_; }
  const Config& config() const { return config_; }
  Preferences* prefs() const { return env_.prefs; }
  Window* window() const { return env_.window; }

 private:
  ui::Task<ui::Result<ui::store::Container*>> InitData(int64_t version, DynamicColors colors);

  BootstrapEnv env_;
  BootDecision decision_;
  DynamicColors colors_;
  Config config_;
  std::unique_ptr<ui::store::Container> container_;
  std::unique_ptr<AppLogFeed> app_log_;  // after the container: it goes first
};

}  // namespace zelk::app
