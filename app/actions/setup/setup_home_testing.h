// Test support of the setup action: a temporary home as the action reads it, the stored file
// of one profile and the geo databases the core's folder must hold; and the action over a
// scripted core in it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/actions/setup/setup_action.h"
#include "app/core/actions/action_testing.h"
#include "app/core/controller/core_controller.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/state/global_state.h"
#include "core/configcrypt/config_crypt.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::app::testing {

// "<temp>/<name>_<pid>" made afresh with profiles/<id>.yaml, and "<home>-assets/data" with the
// geo databases. The keys of the configuration file are the tests' own.
inline std::string MakeSetupHome(const std::string& name, int64_t profileId) {
  ::setenv("ZELKCLOUD_CONFIG_KEYS", ::zelk::testing::SourcePath("core/configcrypt/config-keys.json").c_str(), 1);
  const std::string home = ::testing::TempDir() + "/" + name + "_" + std::to_string(::getpid());
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home + "/profiles");
  std::ofstream(home + "/profiles/" + std::to_string(profileId) + ".yaml") << "stored";
  std::filesystem::create_directories(home + "-assets/data");
  for (const char* geo : CoreController::kGeoDatabases) std::ofstream(home + "-assets/data/" + geo) << "geo";
  return home;
}

// The setup action over a scripted core in such a home: one profile (11, "eleven", whose core
// parse has the proxy A in the group Pick) current, the core connected; what an apply writes
// for the core is read back as the core decrypts it.
class ScriptedSetupRig {
 public:
  static constexpr int64_t kProfile = 11;

  // links: the test's own, on top of the home, the setup state and the paths.
  explicit ScriptedSetupRig(const std::string& name, SetupActionLinks links = {})
      : home(MakeSetupHome(name, kProfile)) {
    paths = std::make_unique<AppPath>(home, home + "/tmp", home + "/cache", std::nullopt);
    controller = std::make_unique<CoreController>(nullptr, CoreControllerPaths{home, home + "-assets"}, core);
    lifecycle.connected = true;
    lifecycle.immediate = Applied();
    CoreActionLinks coreLinks;
    coreLinks.lifecycle = [this](ui::store::Container&) -> CoreLifecycleControl& { return lifecycle; };
    CoreAction::SetLinks(std::move(coreLinks));
    links.setupState = [](ui::store::Container&, std::optional<int64_t> id) -> ui::Task<ui::Result<SetupState>> {
      SetupState s;
      s.profileId = id;
      co_return s;
    };
    links.paths = [this]() -> const AppPath& { return *paths; };
    SetupAction::SetLinks(std::move(links));
    globalState().lastConfigMd5.reset();
    core->Reply(CoreMethod::getIsInit, Json(true));
    core->Reply(CoreMethod::initVorta, Json(true));
    core->Reply(CoreMethod::getConfig,
                Json::parse(R"({"proxies":[{"name":"A","type":"http","server":"a.example","port":1}],
      "proxy-groups":[{"name":"Pick","type":"select","proxies":["A"]}],"rule":["MATCH,Pick"]})"));
    core->Reply(CoreMethod::setupConfig, Json(""));
    core->Reply(CoreMethod::getProxies, Json{{"proxies", Json::object()}, {"all", Json::array()}});
    core->Reply(CoreMethod::getExternalProviders, Json::array());
  }
  ~ScriptedSetupRig() {
    SetupAction::SetLinks({});
    CoreAction::SetLinks({});
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(home + "-assets");
  }
  // The store's holders that the setup action reads.
  std::vector<ui::store::Override> Overrides() {
    Profile profile;
    profile.id = kProfile;
    profile.label = "eleven";
    return {ui::store::OverrideWithValue(coreHandlerProvider, controller.get()),
            ui::store::OverrideWithValue(profilesProvider, std::vector<Profile>{profile}),
            ui::store::OverrideWithValue(currentProfileIdProvider, std::optional<int64_t>(kProfile)),
            ui::store::OverrideWithValue(initProvider, true)};
  }
  int Applies() const { return core->CallCount(CoreMethod::setupConfig); }
  // The configuration file the core was given, as the core decrypts it.
  std::string CoreConfiguration() const {
    std::ifstream in(home + "/config.yaml", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const core::Bytes plain = core::decryptConfig(core::Bytes(bytes.begin(), bytes.end()));
    return std::string(plain.begin(), plain.end());
  }

  std::string home;
  std::unique_ptr<AppPath> paths;
  std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();
  std::unique_ptr<CoreController> controller;
  ScriptedLifecycle lifecycle;
};

}  // namespace zelk::app::testing
