#include "core/hub/live_update_methods.h"

#include <gtest/gtest.h>

#include "core/common/core_state.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::core {
namespace {

using zelk::testing::RunTask;

struct UpdateConfigTest : ::testing::Test {
  void SetUp() override {
    auto cfg = std::make_shared<config::Config>();
    cfg->General = std::make_shared<config::General>();
    cfg->Controller = std::make_shared<config::Controller>();
    cfg->General->MixedPort = 7890;
    applied = cfg;
  }
  void TearDown() override {
    appliedConfig() = nullptr;
    tunnel::SetMode(tunnel::TunnelMode::Rule);
  }
  std::string Update(const char* text) {
    return RunTask([&] { return updateConfig(*DecodeLiveUpdate(Json::parse(text))); });
  }
  std::shared_ptr<config::Config> applied;
};

TEST_F(UpdateConfigTest, RefusedWithoutAnAppliedConfiguration) {
  appliedConfig() = nullptr;
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  EXPECT_EQ(Update(R"({"mode": "global"})"), "config is not applied");
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule) << "nothing changed";
}

TEST_F(UpdateConfigTest, ModeAndPortReachTheAppliedConfigurationWhileListenersAreOff) {
  appliedConfig() = applied;
  listenersEnabled = false;
  EXPECT_EQ(Update(R"({"mode": "Global", "mixed-port": 7891})"), "");
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(applied->General->Mode, config::TunnelMode::Global);
  EXPECT_EQ(applied->General->MixedPort, 7891) << "stored for the next startListener";
}

}  // namespace
}  // namespace zelk::core
