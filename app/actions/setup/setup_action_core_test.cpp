// The core and setup actions against the real core process: connect, apply a stored profile
// (written encrypted, loaded by the core), start the proxy so that curl reaches a local origin
// through the mixed port, switch the mode, stop; traffic samples arrive while it runs; a killed
// core is brought back by the restart worker; a superseded start drops its remaining work.
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/actions/setup/setup_core_testing.h"
#include "app/actions/system/system_action.h"
#include "app/providers/group_views.h"
#include "app/providers/query_notifier.h"
#include "app/providers/update_params.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreChildren;
using testing::SetupCoreTest;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

TEST_F(SetupCoreTest, AppliesStartsSwitchesModeStopsAndComesBackAfterAKill) {
  ASSERT_TRUE(RunSync(coreAction().connectCore(), 40s));
  ASSERT_EQ(store_->read(coreStatusProvider), CoreStatus::connected) << ::testing::PrintToString(presenter_->notices);
  store_->notifier(initProvider).setValue(true);

  auto applied = RunSync(setup().applyProfile({.force = true}), 60s);
  ASSERT_TRUE(applied && *applied) << ::testing::PrintToString(presenter_->notices);
  ASSERT_TRUE(globalState().lastConfigMd5.has_value());
  ASSERT_TRUE(std::filesystem::exists(core_->home() + "/config.yaml"));

  ASSERT_TRUE(SetRunning(true));
  ASSERT_TRUE(Running());
  EXPECT_EQ(Fetch().body, "from-origin");  // rule mode: MATCH,DIRECT
  ASSERT_TRUE(RunLoopUntil([&] { return !store_->read(trafficsProvider).empty(); }, 10s));

  setup().changeMode(Mode::global);
  ASSERT_TRUE(RunSync(setup().updateConfig(), 30s));
  EXPECT_EQ(Fetch().body, "via-upstream");  // global mode: the GLOBAL selection
  setup().changeMode(Mode::rule);
  ASSERT_TRUE(RunSync(setup().updateConfig(), 30s));
  EXPECT_EQ(Fetch().body, "from-origin");

  ASSERT_TRUE(SetRunning(false));
  EXPECT_FALSE(Running());
  EXPECT_TRUE(store_->read(trafficsProvider).empty());
  EXPECT_NE(Fetch().status, 0);  // the listeners are closed

  // The core process is killed while the proxy runs; the next start restarts it and the
  // restart worker starts the proxy again.
  ASSERT_TRUE(SetRunning(true));
  auto children = CoreChildren();
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(::kill(children[0], SIGKILL), 0);
  ASSERT_TRUE(RunLoopUntil([&] { return !core_->controller().isConnected(); }, 15s));
  setup().markStopped();
  ASSERT_TRUE(SetRunning(true));
  EXPECT_EQ(coreAction().restartCount(), 1);
  ASSERT_TRUE(RunLoopUntil([&] { return Running() && core_->controller().isConnected(); }, 30s));
  EXPECT_NE(CoreChildren(), children);
  EXPECT_EQ(Fetch().body, "from-origin");

  // A stop right after a start wins; the start's later steps are dropped.
  auto start = ui::Start(setup().setRunning(true));
  auto stop = ui::Start(setup().setRunning(false));
  ASSERT_TRUE(RunLoopUntil([&] { return start.IsDone() && stop.IsDone(); }, 30s));
  EXPECT_TRUE(start.Value().value_or(false));
  EXPECT_TRUE(stop.Value().value_or(false));
  EXPECT_FALSE(Running());
  EXPECT_NE(Fetch().status, 0);
}

// kill -9 of the core: while no core process runs, calls fail at once as disconnected (they
// used to wait out the connection wait); the next connect starts a new core, which gets the
// applied profile again, and the proxy runs through it.
TEST_F(SetupCoreTest, AfterAKillCallsFailAtOnceAndTheNextConnectRestoresTheProfile) {
  RunTheProfile();
  ASSERT_FALSE(HasFatalFailure());

  auto children = CoreChildren();
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(::kill(children[0], SIGKILL), 0);
  ASSERT_TRUE(RunLoopUntil([&] { return !core_->controller().isConnected(); }, 15s));
  setup().markStopped();

  for (int call = 0; call < 2; ++call) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = RunSync(core_->controller().isInit(), 30s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer.has_value()) << "the call did not finish";
    ASSERT_FALSE(*answer) << "a call without a core succeeded";
    const auto* failure = answer->error().As<CoreMethodException>();
    ASSERT_NE(failure, nullptr) << answer->error().Text();
    EXPECT_EQ(failure->code, "transport_disconnected");
    EXPECT_LT(took, 3s) << "the call waited for a core that does not run";
  }

  ASSERT_TRUE(RunSync(coreAction().connectCore(), 40s));
  ASSERT_EQ(store_->read(coreStatusProvider), CoreStatus::connected) << ::testing::PrintToString(presenter_->notices);
  const auto fresh = CoreChildren();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh, children);
  // The new core has the profile's groups without another apply by hand.
  auto groups = RunSync(core_->controller().getProxiesGroups("", {}, {}, ProxiesSortType::none), 20s);
  ASSERT_TRUE(groups && *groups);
  EXPECT_TRUE(std::ranges::any_of(**groups, [](const Group& g) { return g.name == "Pick"; }));
  ASSERT_TRUE(SetRunning(true));
  EXPECT_EQ(Fetch().body, "from-origin");
}

// The control server as the user turns it on: the UI draws its secret, sends it with the
// address, and an external dashboard (another origin, with the secret) gets its answers while a
// page without it gets none.
TEST_F(SetupCoreTest, TheControlServerOpensWithTheSecretTheUiDrew) {
  if (ControlStatus("/", {}) != 0) GTEST_SKIP() << "port 9090 is taken on this machine";
  ASSERT_TRUE(RunSync(coreAction().connectCore(), 40s));
  store_->notifier(initProvider).setValue(true);
  auto applied = RunSync(setup().applyProfile({.force = true}), 60s);
  ASSERT_TRUE(applied && *applied) << ::testing::PrintToString(presenter_->notices);

  auto keep = store_->listen(patchVortaConfigProvider, [](auto, auto&) {});
  store_->notifier(systemActionProvider).updateExternalController();
  const std::string secret = store_->read(patchVortaConfigProvider).externalControllerSecret;
  EXPECT_EQ(secret.size(), static_cast<size_t>(SystemAction::kExternalControllerSecretLength));
  EXPECT_EQ(store_->read(updateParamsProvider).secret, secret);
  ASSERT_TRUE(RunSync(setup().updateConfig(), 30s));
  ASSERT_TRUE(RunLoopUntil([&] { return ControlStatus("/", {}) != 0; }, 10s)) << "the control server did not open";

  EXPECT_EQ(ControlStatus("/version", {}), 401);
  EXPECT_EQ(ControlStatus("/configs", {"Origin: http://evil.example"}), 401);
  EXPECT_EQ(ControlStatus("/configs", {"Origin: http://dash.example", "Authorization: Bearer " + secret}), 200);

  // Closed and opened again, it keeps the secret a dashboard was given.
  store_->notifier(systemActionProvider).updateExternalController();
  ASSERT_TRUE(RunSync(setup().updateConfig(), 30s));
  EXPECT_TRUE(RunLoopUntil([&] { return ControlStatus("/", {}) == 0; }, 10s));
  store_->notifier(systemActionProvider).updateExternalController();
  EXPECT_EQ(store_->read(patchVortaConfigProvider).externalControllerSecret, secret);
}

}  // namespace
}  // namespace zelk::app
