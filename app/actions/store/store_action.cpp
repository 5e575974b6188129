#include "app/actions/store/store_action.h"

#include "app/actions/system/system_shell.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/providers/config_state.h"

namespace zelk::app {

const ui::store::NotifierProvider<StoreAction> storeActionProvider{"storeActionProvider",
                                                                   ui::store::Lifetime::kKeepAlive};

void StoreAction::savePreferencesDebounce() {
  ui::debouncer().call(ui::FunctionTag::savePreferences, [self = std::weak_ptr(self_)] {
    if (auto action = self.lock()) (*action)->scope_.Spawn((*action)->SavePreferences());
  });
}

ui::Task<void> StoreAction::SavePreferences() {
  const auto shell = ref().read(systemShellProvider);
  if (!shell || !shell->saveConfig) co_return;
  if (!co_await shell->saveConfig(ref().read(configProvider)))
    ui::commonPrint().log("Preferences save failed: the preferences were not written", ui::PrintLevel::warning);
}

}  // namespace zelk::app
