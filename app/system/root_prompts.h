// What a System under the UI's root shows the user: the administrator password asked through
// the global state's common dialog, and in-app notices of level error for the status manager.
#pragma once

#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/state/global_state.h"
#include "app/system/system.h"

namespace zelk::app {

// The password dialog: hidden text, empty at first, at most 512 characters, and an empty
// text refused as the user types.
InputDialog AdminPasswordDialog();

// The password typed into that dialog; none when it was dismissed or cannot be shown.
ui::Future<std::optional<std::string>> askAdminPassword();

// Fills the services' password prompt and error notice with the two above.
void UseRootPrompts(SystemServices& services);

}  // namespace zelk::app
