// The setup action's inputs read from the store's raw holders and the local database: the
// build inputs of a profile, the kernel settings that a running core takes, and the test URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/models/core.h"
#include "app/models/derived/setup_state.h"
#include "app/store/store.h"

namespace zelk::app {

// The profile's overwrite type decides what is read: added rules (standard), custom rules and
// groups (custom), or the script (script).
ui::Task<ui::Result<SetupState>> ReadSetupState(ui::store::Container& container, std::optional<int64_t> profileId);

// The kernel settings from the patch settings and the network settings: TUN with auto-route
// on and no route addresses, the credentials when authentication is on.
UpdateParams ReadUpdateParams(ui::store::Container& container);

// The user's test URL trimmed when it is an http(s) URL with a host, else the built-in one.
std::string UserOrDefaultTestUrl(const std::string& userUrl);

}  // namespace zelk::app
