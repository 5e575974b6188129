// The settings holders and the Config they join into.
#include <gtest/gtest.h>

#include "app/providers/config_state.h"

namespace zelk::app {
namespace {

using ui::store::Container;

// With no overrides given, each holder read here falls back to its own initial value, and the
// joined Config must then equal a default-constructed one.
TEST(ConfigStateTest, WithoutSeedsTheHoldersStartEmpty) {
  Container c;
  EXPECT_EQ(c.read(currentProfileIdProvider), std::nullopt);
  EXPECT_FALSE(c.read(overrideDnsProvider));
  EXPECT_TRUE(c.read(excludeSSIDsProvider).empty());
  EXPECT_EQ(c.read(windowSettingProvider), WindowProps{});
  EXPECT_EQ(c.read(configProvider), Config{});
}

TEST(ConfigStateTest, TheJoinedConfigEqualsTheLoadedOneAndChangesOnlyWithARealChange) {
  Config loaded;
  loaded.currentProfileId = 7;
  loaded.overrideDns = true;
  loaded.excludeSSIDs = {"home"};
  loaded.windowProps.width = 800;
  loaded.patchVortaConfig.mixedPort = 7999;
  Container c(buildConfigOverrides(loaded));
  // The size is pinned, so an override added to or dropped from buildConfigOverrides has to be
  // matched here.
  EXPECT_EQ(buildConfigOverrides(loaded).size(), 10u);
  int changes = 0;
  auto sub = c.listen(configProvider, [&](const Config*, const Config&) { ++changes; });
  EXPECT_EQ(c.read(configProvider), loaded);

  // Both writes repeat what the seeds already gave, true and {"home"}, so the joined Config stays
  // equal and the listener must stay silent.
  c.notifier(overrideDnsProvider).setValue(true);
  c.notifier(excludeSSIDsProvider).setValue({"home"});
  EXPECT_EQ(changes, 0);
  // Only mixedPort differs in the copy, 7999 to 8000, which makes one change; currentProfileId
  // keeps its loaded 7.
  c.notifier(patchVortaConfigProvider).update([](const PatchVortaConfig& p) {
    return CopyWith(p, [](auto& q) { q.mixedPort = 8000; });
  });
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(c.read(configProvider).patchVortaConfig.mixedPort, 8000);
  EXPECT_EQ(c.read(configProvider).currentProfileId, 7);
}

}  // namespace
}  // namespace zelk::app
