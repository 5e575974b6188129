// The root screen's answer to a preferences file that could not be opened: it asks the user
// "cacheCorrupt" (cancel or confirm) and deletes the file only on confirmation. The
// application ends afterwards in both cases; the next start then opens the preferences empty.
#pragma once

#include "app/common/async/async.h"
#include "app/prefs/preferences.h"
#include "app/state/global_state.h"

namespace zelk::app {

// False when the preferences opened (nothing was shown); true when the question was asked, and
// the caller must exit. Fails when the dialog cannot be shown or the file cannot be deleted.
ui::Task<ui::Result<bool>> handleFailedPreference(Preferences& prefs, GlobalState& state);

}  // namespace zelk::app
