// The core and setup actions against the real core process: connect, apply a stored profile
// (written encrypted, loaded by the core), start the proxy so that curl reaches a local origin
// through the mixed port, switch the mode, stop; traffic samples arrive while it runs; a killed
// core is brought back by the restart worker; a superseded start drops its remaining work.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/actions/proxies/notice_presenter_testing.h"
#include "app/actions/proxies/real_core_testing.h"
#include "app/actions/setup/setup_action.h"
#include "app/actions/system/system_action.h"
#include "app/common/schedule/debouncer.h"
#include "app/configcrypt/config_writer.h"
#include "app/core/actions/core_action.h"
#include "app/database/database_testing.h"
#include "app/http/test_server.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/group_views.h"
#include "app/providers/query_notifier.h"
#include "app/providers/update_params.h"
#include "kernel/common/testing/loopback_port.h"
#include "tests/core/core_session.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::store::OverrideWithValue;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

constexpr int64_t kSetupCoreProfileId = 21;

// The core processes this test process started.
std::vector<pid_t> CoreChildren() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(ZelkCloudCore)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z') out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

class SetupCoreTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    if (!zelk::testing::HaveCurl()) GTEST_SKIP() << "curl is not installed";
    DatabaseTest::SetUp();
    globalState().SetPresenter(presenter_);
    globalState().lastConfigMd5.reset();
    core_ = std::make_unique<testing::RealCoreHome>("setup_core", events_);
    paths_ = std::make_unique<AppPath>(core_->home(), core_->home() + "/tmp", core_->home() + "/cache", std::nullopt);
    SetupActionLinks links;
    links.paths = [this]() -> const AppPath& { return *paths_; };
    SetupAction::SetLinks(std::move(links));

    const std::string profile =
        "proxies:\n  - {name: up, type: http, server: 127.0.0.1, port: " + std::to_string(upstream_.port()) +
        "}\nproxy-groups:\n  - {name: Pick, type: select, proxies: [up]}\nrules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(WriteEncryptedConfigFileSync(
        core_->home() + "/profiles/" + std::to_string(kSetupCoreProfileId) + ".yaml", profile));
    Profile p;
    p.id = kSetupCoreProfileId;
    p.label = "local";
    p.selectedMap = {{"GLOBAL", "up"}};
    PatchVortaConfig patch;
    patch.mixedPort = zelk::testing::FreeLoopbackPort();
    // No resolver of the core's own: its policy would need real geo databases.
    patch.dns.enable = false;
    patch.dns.nameserverPolicy.clear();
    patch.dns.fallbackFilter.geoip = false;
    mixed_port_ = static_cast<int>(patch.mixedPort);
    store_ = std::make_unique<ui::store::Container>(std::vector<ui::store::Override>{
        OverrideWithValue(databaseProvider, &Db()), OverrideWithValue(coreHandlerProvider, &core_->controller()),
        OverrideWithValue(profilesProvider, std::vector<Profile>{p}),
        OverrideWithValue(currentProfileIdProvider, std::optional<int64_t>(kSetupCoreProfileId)),
        OverrideWithValue(patchVortaConfigProvider, patch)});
  }
  void TearDown() override {
    if (store_) {
      ui::debouncer().cancel(ui::FunctionTag::applyProfile);
      RunSync(setup().setRunning(false), 20s);
      ui::testing::RunLoopFor(100ms);
    }
    store_.reset();
    core_.reset();
    SetupAction::SetLinks({});
    globalState().SetPresenter(nullptr);
    if (paths_) DatabaseTest::TearDown();
  }

  SetupAction& setup() { return store_->notifier(setupActionProvider); }
  CoreAction& coreAction() { return store_->notifier(coreActionProvider); }
  bool Running() { return store_->read(runTimeProvider).has_value(); }
  bool SetRunning(bool start, bool initialize = false) {
    auto r = RunSync(setup().setRunning(start, initialize), 60s);
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().Text() : "no result");
    return r && *r && **r;
  }
  zelk::testing::CurlResult Fetch() { return zelk::testing::CurlThroughProxy(origin_.URL(), mixed_port_); }
  // The HTTP status of a GET to the control server's path with the headers; 0 without an answer.
  static int ControlStatus(const std::string& path, const std::vector<std::string>& headers) {
    std::string cmd = "/usr/bin/curl -s -o /dev/null -w '%{http_code}' --max-time 5 --noproxy '*'";
    for (const auto& h : headers) cmd += " -H '" + h + "'";
    cmd += " 'http://127.0.0.1:9090" + path + "' 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[64];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
    return std::atoi(out.c_str());
  }

  zelk::testing::OriginServer origin_{"from-origin"};
  // An HTTP proxy peer: a tunnel is accepted, and every request through it gets its own body.
  app::testing::TestHttpServer upstream_{[](const std::string& head) -> std::optional<std::string> {
    if (head.starts_with("CONNECT ")) return std::string("HTTP/1.1 200 Connection established\r\n\r\n");
    return app::testing::TestHttpServer::Reply(200, "via-upstream");
  }};
  CoreEventManager events_;
  std::shared_ptr<testing::NoticePresenter> presenter_ = std::make_shared<testing::NoticePresenter>();
  std::unique_ptr<testing::RealCoreHome> core_;
  std::unique_ptr<AppPath> paths_;
  int mixed_port_ = 0;
  std::unique_ptr<ui::store::Container> store_;
};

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
  ASSERT_TRUE(RunSync(coreAction().connectCore(), 40s));
  store_->notifier(initProvider).setValue(true);
  auto applied = RunSync(setup().applyProfile({.force = true}), 60s);
  ASSERT_TRUE(applied && *applied) << ::testing::PrintToString(presenter_->notices);
  ASSERT_TRUE(SetRunning(true));
  ASSERT_EQ(Fetch().body, "from-origin");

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
