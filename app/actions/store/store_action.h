// StoreAction: writes the whole application configuration to the preferences, once a burst
// of changes has settled, so that dragging a slider or typing does not write on every step.
#pragma once

#include <memory>

#include "app/common/async/async.h"
#include "app/store/store.h"

namespace zelk::app {

class StoreAction : public ui::store::Notifier<ui::Unit> {
 public:
  ui::Unit Build(ui::store::Ref&) override { return {}; }

  // Saves the configuration 600 ms after the last call (tag savePreferences).
  void savePreferencesDebounce();

 private:
  ui::Task<void> SavePreferences();

  // The global debouncer outlives the action: its call holds this weakly.
  std::shared_ptr<StoreAction*> self_ = std::make_shared<StoreAction*>(this);
  ui::TaskScope scope_;  // last: a running save ends with the action
};

extern const ui::store::NotifierProvider<StoreAction> storeActionProvider;

}  // namespace zelk::app
