#include "app/manager/proxy/proxy_manager.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/providers/config_state.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::store::Container;
using ui::testing::RunLoopUntil;

// The desktop's tools as the control starts them, on its worker: records each command as
// "tool key value" (the last three arguments) and answers with exit code 0.
struct FakeTools {
  std::mutex mu;
  std::vector<std::string> ran;
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu);
    return ran;
  }
  void Clear() {
    std::lock_guard lock(mu);
    ran.clear();
  }
};

// The tools outlive the test: a stop that the manager's end starts may run after it.
ProxyProcessStart StartOn(std::shared_ptr<FakeTools> tools) {
  return [tools](const std::string& exe, const std::vector<std::string>& args) -> ui::Result<int> {
    std::lock_guard lock(tools->mu);
    std::string line = exe;
    for (size_t i = args.size() >= 2 ? args.size() - 2 : 0; i < args.size(); ++i) line += " " + args[i];
    tools->ran.push_back(line);
    return 0;
  };
}

class ProxyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelk-proxy-manager-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  SystemProxyControl Control() {
    return MakeSystemProxyControl(dir_.string(), StartOn(tools_),
                                  [](const std::string& n) { return n == "gsettings"; });
  }
  bool Marked() const { return fs::exists(dir_ / "system_proxy_active.marker"); }
  bool WaitFor(size_t commands, ProxyManager& manager) {
    return RunLoopUntil([&] { return tools_->Ran().size() >= commands && manager.idle(); }, 10s);
  }
  void SetNetwork(Container& c, bool systemProxy, bool guard, int64_t duration = 30) {
    c.notifier(networkSettingProvider).update([&](const NetworkProps& n) {
      NetworkProps next = n;
      next.systemProxy = systemProxy;
      next.enableProxyGuard = guard;
      next.proxyGuardDuration = duration;
      next.bypassDomain = {"localhost"};
      return next;
    });
  }
  void SetPort(Container& c, int64_t port) {
    c.notifier(patchVortaConfigProvider).update([&](const PatchVortaConfig& p) {
      PatchVortaConfig next = p;
      next.mixedPort = port;
      return next;
    });
  }

  fs::path dir_;
  std::shared_ptr<FakeTools> tools_ = std::make_shared<FakeTools>();
};

const std::vector<std::string> StartCommands(const std::string& port) {
  return {"gsettings ignore-hosts ['localhost']",
          "gsettings host 127.0.0.1",
          "gsettings port " + port,
          "gsettings host 127.0.0.1",
          "gsettings port " + port,
          "gsettings host 127.0.0.1",
          "gsettings port " + port,
          "gsettings mode manual"};
}
const std::string kStop = "gsettings mode none";

TEST_F(ProxyManagerTest, RunningStatePointsTheDesktopAtTheMixedPortAndEveryChangeRunsInOrder) {
  Container c;
  SetNetwork(c, true, false);
  SetPort(c, 7890);
  ProxyManager manager(c, Control());
  ASSERT_TRUE(WaitFor(1, manager));  // stopped at first: the settings are switched off
  EXPECT_EQ(tools_->Ran(), std::vector<std::string>{kStop});
  tools_->Clear();

  c.notifier(runTimeProvider).setValue(1);
  ASSERT_TRUE(WaitFor(8, manager));
  EXPECT_EQ(tools_->Ran(), StartCommands("7890"));
  EXPECT_TRUE(Marked());
  tools_->Clear();

  // Two changes at once: both run, one after the other, in the order they came.
  SetPort(c, 7891);
  c.notifier(runTimeProvider).setValue(std::nullopt);
  ASSERT_TRUE(WaitFor(9, manager));
  auto want = StartCommands("7891");
  want.push_back(kStop);
  EXPECT_EQ(tools_->Ran(), want);
  EXPECT_FALSE(Marked());
  tools_->Clear();

  // A port the kernel cannot have is refused before any command runs.
  SetPort(c, 0);
  ASSERT_TRUE(WaitFor(1, manager));
  EXPECT_EQ(tools_->Ran(), std::vector<std::string>{kStop});  // the stopped state changed: switched off once more
  tools_->Clear();
  c.notifier(runTimeProvider).setValue(1);
  ASSERT_TRUE(RunLoopUntil([&] { return manager.idle(); }, 5s));
  EXPECT_TRUE(tools_->Ran().empty());

  // The system proxy switched off while running, then the manager's end: both switch it off.
  SetPort(c, 7890);
  ASSERT_TRUE(WaitFor(8, manager));
  tools_->Clear();
  SetNetwork(c, false, false);
  ASSERT_TRUE(WaitFor(1, manager));
  manager.dispose();
  ASSERT_TRUE(RunLoopUntil([&] { return tools_->Ran().size() == 2; }, 5s));
  EXPECT_EQ(tools_->Ran(), (std::vector<std::string>{kStop, kStop}));
}

TEST_F(ProxyManagerTest, AMarkerLeftByAKilledRunIsRecoveredAtStart) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "system_proxy_active.marker") << "1";
  Container c;
  SetNetwork(c, false, false);
  ProxyManager manager(c, Control());
  // The recovery's stop and the first update's stop.
  ASSERT_TRUE(RunLoopUntil([&] { return tools_->Ran().size() == 2 && manager.idle(); }, 5s));
  EXPECT_EQ(tools_->Ran(), (std::vector<std::string>{kStop, kStop}));
  EXPECT_FALSE(Marked());
}

TEST_F(ProxyManagerTest, TheGuardReappliesTheSettingsAndFollowsItsParameters) {
  Container c;
  SetPort(c, 7890);
  SetNetwork(c, true, true, 1);  // clamped to 5 s
  ProxyManager manager(c, Control());
  EXPECT_FALSE(manager.guardRunning());
  ASSERT_TRUE(WaitFor(1, manager));  // stopped at first: switched off
  tools_->Clear();
  c.notifier(runTimeProvider).setValue(1);
  EXPECT_TRUE(manager.guardRunning());
  ASSERT_TRUE(WaitFor(8, manager));
  // One tick later the full start list runs again.
  ASSERT_TRUE(RunLoopUntil([&] { return tools_->Ran().size() == 16 && manager.idle(); }, 8s));
  std::vector<std::string> twice = StartCommands("7890");
  for (const auto& line : StartCommands("7890")) twice.push_back(line);
  EXPECT_EQ(tools_->Ran(), twice);

  SetNetwork(c, true, true, 600);  // a new interval: the old timer is gone
  EXPECT_TRUE(manager.guardRunning());
  ui::testing::RunLoopFor(5500ms);
  EXPECT_EQ(tools_->Ran().size(), 16u);
  SetNetwork(c, true, false);
  EXPECT_FALSE(manager.guardRunning());
}

}  // namespace
}  // namespace zelk::app
