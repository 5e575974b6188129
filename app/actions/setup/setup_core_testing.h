// Test support: the setup and core actions over the real core process, in a temporary home
// with a stored profile (an HTTP proxy peer in its group, MATCH,DIRECT), a free mixed port and
// curl reaching a local origin through it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/actions/proxies/notice_presenter_testing.h"
#include "app/actions/proxies/real_core_testing.h"
#include "app/actions/setup/setup_action.h"
#include "app/common/schedule/debouncer.h"
#include "app/configcrypt/config_writer.h"
#include "app/core/actions/core_action.h"
#include "app/database/database_testing.h"
#include "app/http/test_server.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "kernel/common/testing/loopback_port.h"
#include "tests/core/core_session.h"

namespace zelk::app::testing {

// The core processes this test process started.
inline std::vector<pid_t> CoreChildren() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // Names that do not start with a number read as 0 here, which leaves the numbered process
    // folders.
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The stat line reads like "412 (name) S 400". The name may itself hold spaces or brackets, so
    // the fields are taken from after the last closing one; skipping two characters there leaves S
    // as the state and 400 as the parent.
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(ZelkCloudCore)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // Only direct children count, so a core started by another test process stays out. One in
    // state Z has already exited and merely waits to be reaped.
    if (parent == ::getpid() && state != 'Z') out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Fixture that puts the setup and core actions of one store over a core in a temporary home. SetUp
// builds the folders, the stored profile and the store, and RunTheProfile then brings the proxy
// up. The body curl receives tells the route: from-origin means direct, via-upstream means through
// the peer.
class SetupCoreTest : public db::testing::DatabaseTest {
 protected:
  static constexpr int64_t kProfileId = 21;

  void SetUp() override {
    // The skip leaves SetUp before anything is built, yet TearDown still runs, which is why it
    // tests store_ and paths_ before using them.
    if (!zelk::testing::HaveCurl()) GTEST_SKIP() << "curl is not installed";
    DatabaseTest::SetUp();
    globalState().SetPresenter(presenter_);
    globalState().lastConfigMd5.reset();
    core_ = std::make_unique<RealCoreHome>("setup_core", events_);
    paths_ = std::make_unique<AppPath>(core_->home(), core_->home() + "/tmp", core_->home() + "/cache", std::nullopt);
    SetupActionLinks links;
    links.paths = [this]() -> const AppPath& { return *paths_; };
    SetupAction::SetLinks(std::move(links));

    // MATCH,DIRECT sends requests past the peer, so Pick and its member up can be selected without
    // changing the body that Fetch expects.
    const std::string profile =
        "proxies:\n  - {name: up, type: http, server: 127.0.0.1, port: " + std::to_string(upstream_.port()) +
        "}\nproxy-groups:\n  - {name: Pick, type: select, proxies: [up]}\nrules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(
        WriteEncryptedConfigFileSync(core_->home() + "/profiles/" + std::to_string(kProfileId) + ".yaml", profile));
    Profile p;
    p.id = kProfileId;
    p.label = "local";
    p.selectedMap = {{"GLOBAL", "up"}};
    PatchVortaConfig patch;
    patch.mixedPort = zelk::testing::FreeLoopbackPort();
    // No resolver of the core's own: its policy would need real geo databases.
    patch.dns.enable = false;
    patch.dns.nameserverPolicy.clear();
    patch.dns.fallbackFilter.geoip = false;
    mixed_port_ = static_cast<int>(patch.mixedPort);
    // The store gets plain pointers to the database and the controller, so both must outlive it;
    // TearDown resets store_ before core_ for that reason.
    store_ = std::make_unique<ui::store::Container>(std::vector<ui::store::Override>{
        ui::store::OverrideWithValue(databaseProvider, &Db()),
        ui::store::OverrideWithValue(coreHandlerProvider, &core_->controller()),
        ui::store::OverrideWithValue(profilesProvider, std::vector<Profile>{p}),
        ui::store::OverrideWithValue(currentProfileIdProvider, std::optional<int64_t>(kProfileId)),
        ui::store::OverrideWithValue(patchVortaConfigProvider, patch)});
  }
  void TearDown() override {
    if (store_) {
      // The debouncer is shared by the process, so an apply still pending could otherwise fire
      // after this store is gone.
      ui::debouncer().cancel(ui::FunctionTag::applyProfile);
      // The proxy is stopped while the store and the core still exist, and the short loop run
      // after it lets queued work run before both are destroyed.
      ui::testing::RunSync(setup().setRunning(false), std::chrono::seconds(20));
      ui::testing::RunLoopFor(std::chrono::milliseconds(100));
    }
    store_.reset();
    core_.reset();
    SetupAction::SetLinks({});
    globalState().SetPresenter(nullptr);
    // paths_ is set only after DatabaseTest::SetUp, so a skipped test does not tear down a
    // database that was never set up.
    if (paths_) DatabaseTest::TearDown();
  }

  SetupAction& setup() { return store_->notifier(setupActionProvider); }
  CoreAction& coreAction() { return store_->notifier(coreActionProvider); }
  bool Running() { return store_->read(runTimeProvider).has_value(); }
  bool SetRunning(bool start, bool initialize = false) {
    // An empty r means the 60 seconds ran out, and an r without a value carries the action's
    // error; both fail the test. A plain false from the action is returned without a failure.
    auto r = ui::testing::RunSync(setup().setRunning(start, initialize), std::chrono::seconds(60));
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().Text() : "no result");
    return r && *r && **r;
  }
  // Connects a core, applies the profile and starts the proxy, which curl gets through.
  void RunTheProfile() {
    ASSERT_TRUE(ui::testing::RunSync(coreAction().connectCore(), std::chrono::seconds(40)));
    store_->notifier(initProvider).setValue(true);
    auto applied = ui::testing::RunSync(setup().applyProfile({.force = true}), std::chrono::seconds(60));
    ASSERT_TRUE(applied && *applied) << ::testing::PrintToString(presenter_->notices);
    ASSERT_TRUE(SetRunning(true));
    ASSERT_EQ(Fetch().body, "from-origin");
  }
  zelk::testing::CurlResult Fetch() { return zelk::testing::CurlThroughProxy(origin_.URL(), mixed_port_); }
  // The HTTP status of a GET to the control server's path with the headers; 0 without an answer.
  static int ControlStatus(const std::string& path, const std::vector<std::string>& headers) {
    // Only the status code reaches stdout, since the body goes to /dev/null; --noproxy keeps proxy
    // variables of the environment from diverting a request meant for the loopback.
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
    // curl prints 000 when no response came, which reads as 0, as does empty output.
    return std::atoi(out.c_str());
  }

  zelk::testing::OriginServer origin_{"from-origin"};
  // An HTTP proxy peer: a tunnel is accepted, and every request through it gets its own body.
  TestHttpServer upstream_{[](const std::string& head) -> std::optional<std::string> {
    if (head.starts_with("CONNECT ")) return std::string("HTTP/1.1 200 Connection established\r\n\r\n");
    return TestHttpServer::Reply(200, "via-upstream");
  }};
  CoreEventManager events_;
  std::shared_ptr<NoticePresenter> presenter_ = std::make_shared<NoticePresenter>();
  std::unique_ptr<RealCoreHome> core_;
  std::unique_ptr<AppPath> paths_;
  int mixed_port_ = 0;
  std::unique_ptr<ui::store::Container> store_;
};

}  // namespace zelk::app::testing
