// The controller and the real-profile build against the real core: a profile imported into a
// temporary home is read back by the core, built into the real configuration and applied;
// curl then fetches through the mixed port, and mode, port and selection changes reach the core.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/configcrypt/config_writer.h"
#include "app/controller/core_controller.h"
#include "app/core/native_bridge/native_bridge.h"
#include "app/profile/profile_paths.h"
#include "app/realprofile/real_profile.h"
#include "tests/core/core_session.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class T>
T AwaitControllerCall(ui::Task<T> task) {
  auto value = ui::testing::RunSync(std::move(task), 20s);
  EXPECT_TRUE(value.has_value()) << "the call did not finish";
  return std::move(*value);
}

int FreeLoopbackPort() {
  int port = 0;
  int fd = zelk::testing::ListenLoopback(&port);
  ::close(fd);
  return port;
}

std::string NowSelected(const std::vector<Group>& groups, const std::string& name) {
  const Group* g = getGroup(groups, name);
  return g && g->now ? *g->now : "";
}

TEST(CoreControllerEndToEnd, ProfileBuiltAppliedAndChangedThroughTheController) {
  if (!zelk::testing::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  ::setenv("ZELKCLOUD_CONFIG_KEYS", ZELK_TEST_CONFIG_KEYS, 1);
  if (!NativeBridge::instance().Initialized()) ui::testing::RunSync(NativeBridge::instance().initApp());

  const std::string home = ::testing::TempDir() + "/controller_e2e_" + std::to_string(::getpid());
  fs::remove_all(home);
  const std::string assets = home + "-assets";
  fs::create_directories(assets + "/data");
  for (const char* name : CoreController::kGeoDatabases) std::ofstream(assets + "/data/" + name) << "geo " << name;

  // The imported profile: a dead proxy next to DIRECT in a selector that the rules use.
  const int64_t profileId = 4242;
  const std::string profilesDir = home + "/profiles";
  fs::create_directories(profilesDir);
  ASSERT_TRUE(WriteEncryptedConfigFileSync(profileDiskPath(profilesDir, profileId), R"(mixed-port: 1
external-controller: 127.0.0.1:9
proxies:
  - {name: dead, type: reject}
proxy-groups:
  - {name: Pick, type: select, proxies: [DIRECT, dead]}
rules:
  - MATCH,Pick
)"));

  CoreEventManager events;
  CoreServiceOptions o;
  o.socketPath = "/tmp/ZelkCloudSocket_ctl" + std::to_string(::getpid()) + ".sock";
  o.corePath = ZELK_CORE_BINARY;
  o.hasHelperService = false;
  o.events = &events;
  CoreController controller(CoreService::Create(o), {home, assets});
  auto started = ui::testing::Wait(controller.start(), 20s);
  ASSERT_TRUE(started && *started) << (started && !*started ? started->error().Message() : "no result");
  ASSERT_TRUE(controller.isConnected());

  auto init = AwaitControllerCall(controller.init(1));
  ASSERT_TRUE(init && *init) << (init ? "false" : init.error().Text());
  EXPECT_TRUE(fs::exists(home + "/GEOSITE.dat"));

  auto raw = AwaitControllerCall(controller.getConfig(profileId));
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ((*raw)["rules"], Json::array({"MATCH,Pick"}));

  zelk::testing::OriginServer origin("through-the-core");
  MakeRealProfileState state;
  state.profilesPath = profilesDir;
  state.profileId = profileId;
  state.rawConfig = *raw;
  state.realPatchConfig.mixedPort = FreeLoopbackPort();
  state.realPatchConfig.tun = state.realPatchConfig.tun.getRealTun(RouteMode::config);
  // No resolver of the core's own: its policy would need real geo databases.
  state.realPatchConfig.dns.enable = false;
  state.realPatchConfig.dns.nameserverPolicy.clear();
  state.realPatchConfig.dns.fallbackFilter.geoip = false;
  auto built = _makeRealProfileTask(state);
  ASSERT_TRUE(built) << built.error().Text();
  ASSERT_TRUE(WriteEncryptedConfigFileSync(home + "/config.yaml", built->yaml));

  auto setup = AwaitControllerCall(controller.setupConfig({{{"Pick", "DIRECT"}}, ""}));
  ASSERT_TRUE(setup) << setup.error().Text();
  ASSERT_EQ(*setup, "");
  auto listening = AwaitControllerCall(controller.startListener());
  ASSERT_TRUE(listening && *listening);
  const int mixedPort = static_cast<int>(state.realPatchConfig.mixedPort);
  EXPECT_EQ(zelk::testing::CurlThroughProxy(origin.URL(), mixedPort).body, "through-the-core");

  // Selecting the dead proxy reaches the core: the fetch fails and the groups show it.
  auto changed = AwaitControllerCall(controller.changeProxy({"Pick", "dead"}));
  ASSERT_TRUE(changed && changed->empty()) << (changed ? *changed : changed.error().Text());
  auto groups = AwaitControllerCall(controller.getProxiesGroups("", {}, {}, ProxiesSortType::none));
  ASSERT_TRUE(groups) << groups.error().Text();
  EXPECT_EQ(NowSelected(*groups, "Pick"), "dead");
  EXPECT_NE(zelk::testing::CurlThroughProxy(origin.URL(), mixedPort).body, "through-the-core");

  // Mode direct and a new mixed port: the fetch goes through the new port again.
  UpdateParams update;
  update.mode = Mode::direct;
  update.mixedPort = FreeLoopbackPort();
  update.tun = state.realPatchConfig.tun;
  auto updated = AwaitControllerCall(controller.updateConfig(update));
  ASSERT_TRUE(updated && updated->empty()) << (updated ? *updated : updated.error().Text());
  EXPECT_EQ(zelk::testing::CurlThroughProxy(origin.URL(), static_cast<int>(update.mixedPort)).body, "through-the-core");

  ui::testing::Wait(controller.close(), 20s);
  fs::remove_all(home);
  fs::remove_all(assets);
}

}  // namespace
}  // namespace zelk::app
