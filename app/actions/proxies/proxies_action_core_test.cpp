// The proxies action against the real core process: groups come from the core, a selection
// shows in the profile at once and the core follows (a refused one is rolled back), and delay
// tests reach a local HTTP proxy peer at most 16 at a time and can be cancelled.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/actions/proxies/notice_presenter_testing.h"
#include "app/actions/proxies/proxies_action.h"
#include "app/actions/proxies/real_core_testing.h"
#include "app/database/database_testing.h"
#include "app/database/profiles_dao.h"
#include "app/http/test_server.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/group_views.h"
#include "kernel/common/testing/loopback_port.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::store::OverrideWithValue;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

constexpr int64_t kCoreProfileId = 11;
constexpr int kCoreProxies = 20;

// An HTTP proxy peer: tunnels are accepted, and every request through them is answered 204
// after a while, with the number answered at once recorded.
class SlowProxyPeer {
 public:
  SlowProxyPeer()
      : server_([this](const std::string& head) -> std::optional<std::string> {
          if (head.starts_with("CONNECT ")) return std::string("HTTP/1.1 200 Connection established\r\n\r\n");
          if (head.find(" /slow ") != std::string::npos) ++slow_;
          int now = ++in_flight_;
          for (int seen = max_.load(); now > seen && !max_.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms_.load()));
          --in_flight_;
          return testing::TestHttpServer::Reply(204, "");
        }) {}

  std::string url(const std::string& path) const { return server_.url(path); }
  int port() const { return server_.port(); }
  void Hold(int ms) { hold_ms_ = ms; }
  int MaxInFlight() const { return max_.load(); }
  int InFlight() const { return in_flight_.load(); }
  int SlowRequests() const { return slow_.load(); }
  void ResetMax() { max_ = 0; }

 private:
  std::atomic<int> hold_ms_{0}, in_flight_{0}, max_{0}, slow_{0};
  testing::TestHttpServer server_;  // last: its threads stop before the counters go
};

std::string ProxiesYaml(int mixedPort, int peerPort) {
  std::string yaml = "mixed-port: " + std::to_string(mixedPort) + "\nmode: rule\nproxies:\n";
  for (int i = 0; i < kCoreProxies; ++i) {
    yaml += "  - {name: p" + std::to_string(i) + ", type: http, server: 127.0.0.1, port: " + std::to_string(peerPort) +
            "}\n";
  }
  yaml += "proxy-groups:\n  - {name: Pick, type: select, proxies: [DIRECT, p0, p1]}\nrules:\n  - MATCH,Pick\n";
  return yaml;
}

class ProxiesActionCoreTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    globalState().SetPresenter(presenter_);
    test_url_ = peer_.url("/generate_204");
    ProxiesAction::SetLinks({[this](ui::store::Container&) { return test_url_; }, {}});
    core_ = std::make_unique<testing::RealCoreHome>("proxies_core", events_);
    ASSERT_EQ(core_->Apply(ProxiesYaml(zelk::testing::FreeLoopbackPort(), peer_.port()), {{}, test_url_}), "");

    Profile p;
    p.id = kCoreProfileId;
    p.label = "core";
    Ok(Db().profilesDao().setAll({p}));
    store_ = std::make_unique<ui::store::Container>(std::vector<ui::store::Override>{
        OverrideWithValue(databaseProvider, &Db()), OverrideWithValue(coreHandlerProvider, &core_->controller()),
        OverrideWithValue(currentProfileIdProvider, std::optional<int64_t>(kCoreProfileId))});
    keep_ = store_->listen(currentProfileProvider, [](auto, auto&) {});
    ASSERT_TRUE(RunLoopUntil([&] { return store_->read(currentProfileProvider).has_value(); }, 10s));
  }
  void TearDown() override {
    keep_.reset();
    store_.reset();
    core_.reset();
    ProxiesAction::SetLinks({});
    globalState().SetPresenter(nullptr);
    DatabaseTest::TearDown();
  }

  ProxiesAction& action() { return store_->notifier(proxiesActionProvider); }
  std::optional<std::string> SelectedOf(const std::string& group) {
    const auto& m = store_->read(currentProfileProvider)->selectedMap;
    return m.contains(group) ? std::optional<std::string>(m.at(group)) : std::nullopt;
  }
  // What the core reports as the group's member now.
  std::optional<std::string> CoreNow(const std::string& group) {
    if (!RunSync(action().updateGroups(1), 20s)) return std::nullopt;
    const Group* g = getGroup(store_->read(groupsProvider), group);
    return g ? g->now : std::nullopt;
  }
  std::vector<Proxy> AllProxies() {
    std::vector<Proxy> out;
    for (int i = 0; i < kCoreProxies; ++i) out.push_back(Proxy{"p" + std::to_string(i), "Http", std::nullopt});
    return out;
  }

  SlowProxyPeer peer_;
  std::string test_url_;
  CoreEventManager events_;
  std::shared_ptr<testing::NoticePresenter> presenter_ = std::make_shared<testing::NoticePresenter>();
  std::unique_ptr<testing::RealCoreHome> core_;
  std::unique_ptr<ui::store::Container> store_;
  ui::store::Subscription keep_;
};

TEST_F(ProxiesActionCoreTest, GroupsComeFromTheCoreAndASelectionReachesIt) {
  ASSERT_TRUE(RunSync(action().updateGroups(), 20s));
  const Group* pick = getGroup(store_->read(groupsProvider), "Pick");
  ASSERT_NE(pick, nullptr);
  EXPECT_EQ(pick->all.size(), 3u);
  EXPECT_EQ(pick->now, "DIRECT");

  auto selecting = ui::Start(action().changeProxy("Pick", "p1"));
  EXPECT_EQ(SelectedOf("Pick"), "p1");  // the profile shows it before the core answers
  ASSERT_TRUE(ui::testing::Wait(selecting, 20s));
  EXPECT_EQ(CoreNow("Pick"), "p1");
  EXPECT_EQ(store_->read(checkIpNumProvider), 1);
  EXPECT_TRUE(presenter_->notices.empty());

  // The core refuses a member the group does not have: the selection goes back.
  ASSERT_TRUE(RunSync(action().changeProxy("Pick", "nowhere"), 20s));
  EXPECT_EQ(SelectedOf("Pick"), "p1");
  EXPECT_EQ(CoreNow("Pick"), "p1");
  EXPECT_EQ(presenter_->notices, std::vector<std::string>{"Failed to switch proxy. Selection has been restored."});
  EXPECT_EQ(store_->read(checkIpNumProvider), 1);
  ASSERT_TRUE(RunLoopUntil(
      [&] {
        auto stored = Ok(Db().profilesDao().all().get());
        return stored.size() == 1 && stored[0].selectedMap == SelectedMap{{"Pick", "p1"}};
      },
      10s));
}

TEST_F(ProxiesActionCoreTest, DelayTestsRunSixteenAtATimeAndCanBeCancelled) {
  ASSERT_TRUE(RunSync(action().updateGroups(), 20s));
  peer_.Hold(300);
  auto finished = RunSync(action().delayTest(AllProxies()), 60s);
  ASSERT_TRUE(finished && *finished);
  EXPECT_LE(peer_.MaxInFlight(), 16);
  EXPECT_GE(peer_.MaxInFlight(), 2);
  const auto& measured = store_->read(delayDataSourceProvider).at(test_url_);
  EXPECT_EQ(measured.size(), static_cast<size_t>(kCoreProxies));
  for (const auto& [name, shown] : measured) EXPECT_TRUE(shown && *shown > 0) << name;
  EXPECT_TRUE(store_->read(pendingDelayTestsProvider).empty());
  EXPECT_EQ(store_->read(sortNumProvider), 1);

  // A slow batch cancelled while its first tests wait: the marks go at once, the queued tests
  // never reach the core, and nothing is stored.
  peer_.Hold(1500);
  const std::string slow = peer_.url("/slow");
  auto batch = ui::Start(action().delayTest(AllProxies(), slow));
  ASSERT_TRUE(RunLoopUntil([&] { return peer_.InFlight() > 0; }, 20s));
  EXPECT_EQ(store_->read(pendingDelayTestsProvider).size(), static_cast<size_t>(kCoreProxies));
  action().cancelDelayTests();
  EXPECT_TRUE(store_->read(pendingDelayTestsProvider).empty());
  auto cancelled = ui::testing::Wait(batch, 30s);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_LE(peer_.SlowRequests(), 16);
  EXPECT_FALSE(store_->read(delayDataSourceProvider).contains(slow));

  // The measured delays belong to the test URL: another one empties the cache.
  action().pruneStaleDelayCache();
  EXPECT_FALSE(store_->read(delayDataSourceProvider).empty());
  test_url_ = peer_.url("/other");
  action().pruneStaleDelayCache();
  EXPECT_TRUE(store_->read(delayDataSourceProvider).empty());
}

}  // namespace
}  // namespace zelk::app
