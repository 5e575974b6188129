/*
 * Checks that the assembled record equals the loaded one at first, and then follows the holders
 * one change at a time.
 */
#include "app/settings/settings_state.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

TEST(SettingsState, SeededFromTheLoadedConfigAndAssembledOnEveryChange) {
  Config loaded;
  loaded.currentProfileId = 4;
  loaded.excludeSSIDs = {"home"};
  SettingsState s(loaded);
  EXPECT_EQ(s.config().get(), loaded);
  EXPECT_EQ(s.currentProfileIdProvider.get(), 4);
  std::vector<Config> seen;
  s.listenConfig([&](const Config& c) { seen.push_back(c); });
  s.themeSettingProvider.update([](ThemeProps& t) { t.pureBlack = true; });
  s.overrideDnsProvider.set(true);
  s.overrideDnsProvider.set(true);  // unchanged: no new record
  s.patchVortaConfigProvider.update([](PatchVortaConfig& p) { p.mixedPort = 1; });
  // Four calls, three records: the repeated `true` stops in its holder. The last record carries
  // all three changes, since each assembly reads every holder afresh.
  ASSERT_EQ(seen.size(), 3u);
  Config want = loaded;
  want.themeProps.pureBlack = true;
  want.overrideDns = true;
  want.patchVortaConfig.mixedPort = 1;
  EXPECT_EQ(seen.back(), want);
  EXPECT_EQ(s.config().get(), want);
}

}  // namespace
}  // namespace zelk::app
