// StoreAction: writes the whole application configuration to the preferences, once a burst
// of changes has settled, so that dragging a slider or typing does not write on every step;
// removes the files that no stored profile or script owns; and clears all data (the core's
// provider caches, the preferences, the database and the profiles) before the exit.
#pragma once

#include <functional>
#include <memory>

#include "app/common/async/async.h"
#include "app/paths/app_path.h"
#include "app/store/store.h"

namespace zelk::app {

// What the action takes from parts of the UI that the application wires in. Unset members fall
// back as documented.
struct StoreActionLinks {
  // Removes every preference; false when they could not be removed. Unset: the process's
  // preferences.
  std::function<ui::Future<bool>()> clearPreferences;
  // The application's folders. Unset: appPath().
  std::function<const AppPath&()> paths;
};

class StoreAction : public ui::store::Notifier<ui::Unit> {
 public:
  // Process-wide links, installed once by the application (tests install their own).
  static void SetLinks(StoreActionLinks links);

  ui::Unit Build(ui::store::Ref&) override { return {}; }

  // Saves the configuration 600 ms after the last call (tag savePreferences).
  void savePreferencesDebounce();
  // Deletes the files of the profiles, providers and scripts directories whose name is no
  // stored id, all at once. Fails, deleting nothing, while the stored lists cannot be read.
  ui::Task<ui::Result<void>> shakingStore();
  // Clears every profile's provider caches in the core, the preferences, the database and the
  // profiles directory, then exits; a failure before the exit ends it with that error.
  ui::Task<ui::Result<void>> handleClear();

 private:
  ui::Task<void> SavePreferences();
  ui::Task<ui::Result<void>> Sweep();
  const AppPath& Paths();

  // The global debouncer outlives the action: its call holds this weakly.
  std::shared_ptr<StoreAction*> self_ = std::make_shared<StoreAction*>(this);
  ui::TaskScope scope_;  // last: a running save or sweep ends with the action
};

extern const ui::store::NotifierProvider<StoreAction> storeActionProvider;

}  // namespace zelk::app
