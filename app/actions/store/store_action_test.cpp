// The debounced preferences save writes the configuration once per burst, as it is when the
// burst has settled.
#include "app/actions/store/store_action.h"

#include <gtest/gtest.h>

#include "app/actions/system/system_shell.h"
#include "app/common/async/testing.h"
#include "app/common/schedule/debouncer.h"
#include "app/providers/config_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

struct SavedConfigs {
  std::vector<Config> configs;
  std::vector<ui::TimePoint> times;
};

std::shared_ptr<const SystemShell> RecordingShell(std::shared_ptr<SavedConfigs> saved) {
  auto shell = std::make_shared<SystemShell>();
  shell->saveConfig = [saved](Config c) {
    saved->configs.push_back(std::move(c));
    saved->times.push_back(ui::Clock::now());
    return ui::MakeReadyFuture(true);
  };
  return shell;
}

void SetTestUrl(ui::store::Container& c, const std::string& url) {
  c.notifier(appSettingProvider).update([&](const AppSettingProps& s) {
    AppSettingProps next = s;
    next.testUrl = url;
    return next;
  });
}

TEST(StoreAction, ABurstOfSaveRequestsWritesTheSettledConfigurationOnce) {
  auto saved = std::make_shared<SavedConfigs>();
  ui::store::Container c({ui::store::OverrideWithValue(systemShellProvider, RecordingShell(saved))});
  const auto start = ui::Clock::now();
  for (const char* url : {"https://a.example/", "https://b.example/", "https://c.example/"}) {
    SetTestUrl(c, url);
    c.notifier(storeActionProvider).savePreferencesDebounce();
    RunLoopFor(100ms);
  }
  ASSERT_TRUE(RunLoopUntil([&] { return !saved->configs.empty(); }, 5s));
  RunLoopFor(700ms);
  ASSERT_EQ(saved->configs.size(), 1u);
  EXPECT_EQ(saved->configs[0].appSettingProps.testUrl, "https://c.example/");
  EXPECT_GE(saved->times[0] - start, 800ms);  // 600 ms after the third request
}

TEST(StoreAction, ASaveStillPendingWhenTheStoreEndsNeverRuns) {
  auto saved = std::make_shared<SavedConfigs>();
  {
    ui::store::Container c({ui::store::OverrideWithValue(systemShellProvider, RecordingShell(saved))});
    c.notifier(storeActionProvider).savePreferencesDebounce();
  }
  RunLoopFor(800ms);
  EXPECT_TRUE(saved->configs.empty());
  EXPECT_FALSE(ui::debouncer().isPending(ui::FunctionTag::savePreferences));
}

}  // namespace
}  // namespace zelk::app
