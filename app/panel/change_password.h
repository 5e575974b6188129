// The signed-in user's password change, on either panel kind. The request is a plain POST, so
// the client never replays it.
#pragma once

#include <string>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"

namespace zelk::app {

// Succeeds only when the panel answers "data": true; fails with the panel's message or the
// user-facing fallback.
ui::Task<ui::Result<void>> changePassword(ApiService& api, std::string oldPassword, std::string newPassword);

}  // namespace zelk::app
