// Test support: the real core process behind the typed controller, in a temporary home, with a
// kernel configuration written as the UI writes it (encrypted) and applied by the core.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/configcrypt/config_writer.h"
#include "app/core/controller/core_controller.h"
#include "app/core/native_bridge/native_bridge.h"
#include "kernel/common/testing/tree_paths.h"
#include "tests/ui/real_core.h"

namespace zelk::app::testing {

class RealCoreHome {
 public:
  // name keeps the socket and the home of parallel test processes apart.
  RealCoreHome(const std::string& name, CoreEventManager& events) {
    namespace fs = std::filesystem;
    ::setenv("ZELKCLOUD_CONFIG_KEYS", ::zelk::testing::SourcePath("core/configcrypt/config-keys.json").c_str(), 1);
    if (!NativeBridge::instance().Initialized()) ui::testing::RunSync(NativeBridge::instance().initApp());
    home_ = ::testing::TempDir() + "/" + name + "_" + std::to_string(::getpid());
    fs::remove_all(home_);
    fs::create_directories(home_ + "/profiles");
    fs::create_directories(home_ + "-assets/data");
    for (const char* geo : CoreController::kGeoDatabases) std::ofstream(home_ + "-assets/data/" + geo) << "geo";
    controller_ = std::make_unique<CoreController>(CoreService::Create(RealCoreOptions(events, name)),
                                                   CoreControllerPaths{home_, home_ + "-assets"});
  }
  ~RealCoreHome() {
    ui::testing::Wait(controller_->close(), std::chrono::seconds(20));
    std::filesystem::remove_all(home_);
    std::filesystem::remove_all(home_ + "-assets");
  }

  // Starts and initialises the core, then has it apply the configuration; "" when it did,
  // else what went wrong.
  std::string Apply(const std::string& yaml, const SetupParams& params) {
    using namespace std::chrono_literals;
    auto started = ui::testing::Wait(controller_->start(), 20s);
    if (!started || !*started) return "the core did not start";
    auto init = ui::testing::RunSync(controller_->init(1), 20s);
    if (!init || !*init || !**init) return "the core did not initialise";
    auto written = ui::testing::Wait(writeEncryptedConfigFile(home_ + "/config.yaml", yaml), 10s);
    if (!written || !*written) return "config.yaml was not written";
    auto setup = ui::testing::RunSync(controller_->setupConfig(params), 50s);
    if (!setup) return "setupConfig did not finish";
    if (!*setup) return setup->error().Text();
    return **setup;
  }

  CoreController& controller() { return *controller_; }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
  std::unique_ptr<CoreController> controller_;
};

}  // namespace zelk::app::testing
