#include "app/profile/subscription_decoder.h"

#include <vector>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/prefs/secure_preferences_testing.h"

namespace zelk::app {
namespace {

// The user id that decrypts a subscription is the cached account's uuid, a text or a number;
// a cached copy that is no JSON object, or holds no uuid, gives none.
TEST(CachedUserUuid, IsTheCachedAccountsUuidOrNone) {
  testing::TemporarySecurePreferences stored("cached_uuid");
  SecurePreferences& secure = stored.secure();
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"uuid":" u-1 "})", "u-1"},
      {R"({"uuid":42})", "42"},
      {R"({"uuid":""})", std::nullopt},
      {R"({"email":"a@example.com"})", std::nullopt},
      {R"(["u-1"])", std::nullopt},
      {R"({"uuid":)", std::nullopt},
      {ui::testing::DocumentNestedTooDeeply(), std::nullopt},
  };
  for (const auto& [cached, uuid] : cases) {
    SCOPED_TRACE(cached.substr(0, 40));
    ASSERT_TRUE(ui::testing::Wait(secure.setString("cached_user_info", cached)).value_or(false));
    auto resolved = ui::testing::RunSync(resolveCachedUserUuid(secure));
    ASSERT_TRUE(resolved.has_value()) << "unfinished";
    EXPECT_EQ(*resolved, uuid);
  }
}

}  // namespace
}  // namespace zelk::app
