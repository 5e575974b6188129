/*
 * Writes cached copies into temporary secure preferences and lets a new PanelData restore them, as
 * a fresh start of the program would. A listener counts the publications, which shows whether a
 * bad copy stays unnoticed by the screens.
 */
#include "app/panel/panel_data.h"

#include <vector>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/prefs/secure_preferences_testing.h"

namespace zelk::app {
namespace {

using ui::testing::RunSync;
using ui::testing::Wait;

// The records cached by an earlier run come back at the next start; a copy that is no
// JSON object, or no record, is dropped and nothing is published.
TEST(PanelDataCache, ARecordComesBackFromItsCopyAndADamagedCopyIsDropped) {
  testing::TemporarySecurePreferences stored("panel_data");
  SecurePreferences& secure = stored.secure();
  struct Case {
    std::string user, subscribe;
    bool restored;
  };
  // After the good pair come valid JSON that is no object, text cut off in the middle, and a
  // document nested too deeply to be parsed.
  const std::vector<Case> cases = {
      {R"({"email":"a@example.com"})", R"({"plan":{"id":1,"name":"Pro"},"u":1,"d":2})", true},
      {"[1]", "12", false},
      {R"({"email":)", R"({"plan":)", false},
      {ui::testing::DocumentNestedTooDeeply(), ui::testing::DocumentNestedTooDeeply(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user.substr(0, 40));
    ASSERT_TRUE(Wait(secure.setString(PanelData::kUserKey, c.user)).value_or(false));
    ASSERT_TRUE(Wait(secure.setString(PanelData::kSubscribeKey, c.subscribe)).value_or(false));
    // A new object for each case, because a restore does nothing once a record is present.
    PanelData data(secure);
    int changes = 0;
    data.listen([&] { ++changes; });
    ASSERT_TRUE(RunSync(data.restoreUserInfoFromCache()));
    ASSERT_TRUE(RunSync(data.restoreSubscribeInfoFromCache(0)));
    EXPECT_EQ(data.userInfo().has_value(), c.restored);
    EXPECT_EQ(data.subscribeInfo().has_value(), c.restored);
    // Two, one for each restored record.
    EXPECT_EQ(changes, c.restored ? 2 : 0);
    if (c.restored) {
      EXPECT_EQ(data.userInfo()->email, "a@example.com");
      EXPECT_EQ(data.subscribeInfo()->plan.name, "Pro");
    }
  }
}

}  // namespace
}  // namespace zelk::app
