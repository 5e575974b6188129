/*
 * Asks what to do with preferences that did not open, and tells the caller whether to exit.
 */
#include "app/state/failed_preferences.h"

namespace zelk::app {

ui::Task<ui::Result<bool>> handleFailedPreference(Preferences& prefs, GlobalState& state) {
  if (prefs.isInit()) co_return false;
  const auto& l = AppLocalizations::of();
  auto answer = co_await state.showMessage(l.cacheCorrupt(), l.tip());
  if (!answer) co_return ui::Fail(answer.error());
  // Cancel answers false and a dismissed dialog none; both keep the file.
  if (*answer == std::optional<bool>(true) && !prefs.clearDamagedFile()) {
    co_return ui::Fail(ui::Error::Io("cannot delete the damaged preferences file " + prefs.path()));
  }
  co_return true;
}

}  // namespace zelk::app
