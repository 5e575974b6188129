// The profile download's decoder: the downloaded bytes turned into a plain document for the
// signed-in user, whose panel id (from the cached account data) opens a user-bound envelope.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/prefs/secure_preferences.h"

namespace zelk::app {

// The "uuid" of the cached account data ("cached_user_info"), trimmed; none when it is
// missing, empty or unreadable.
ui::Task<std::optional<std::string>> resolveCachedUserUuid(SecurePreferences& secure);

// decryptConfigBytes with the cached user's id (ProfileDocumentEnv::decrypt).
std::function<ui::Task<std::string>(std::string bytes)> SubscriptionDecoder(SecurePreferences& secure);

}  // namespace zelk::app
