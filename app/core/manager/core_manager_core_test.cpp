// The core event manager on the real core's pushed events: its log stream, the delay results
// of a test, the connections curl makes through the mixed port, and the core ending itself
// (its notice taken back once a core is connected again, from the status manager or the global
// notifier); with the setup and core actions, a crash while the proxy runs and the ways a next
// core process comes.
#include <signal.h>

#include <functional>

#include <gtest/gtest.h>

#include "app/actions/proxies/notice_presenter_testing.h"
#include "app/actions/proxies/real_core_testing.h"
#include "app/actions/setup/setup_core_testing.h"
#include "app/core/manager/core_manager.h"
#include "app/database/database_testing.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/core_lists.h"
#include "app/providers/database_providers.h"
#include "app/providers/shell_triggers.h"
#include "app/status/status_manager.h"
#include "kernel/common/testing/loopback_port.h"
#include "tests/core/core_session.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreChildren;
using ui::store::OverrideWithValue;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

class CoreManagerOnTheCore : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    globalState().SetPresenter(presenter_);
    core_ = std::make_unique<testing::RealCoreHome>("manager_core", events_);
    mixed_port_ = zelk::testing::FreeLoopbackPort();
    const std::string yaml = "mixed-port: " + std::to_string(mixed_port_) +
                             "\nmode: rule\nlog-level: debug\nproxies:\n  - {name: out, type: direct}\n"
                             "proxy-groups:\n  - {name: Pick, type: select, proxies: [out, DIRECT]}\n"
                             "rules:\n  - MATCH,Pick\n";
    ASSERT_EQ(core_->Apply(yaml, {{}, origin_.URL()}), "");
    ASSERT_TRUE(RunSync(core_->controller().startListener(), 20s).value_or(false));
    store_ = std::make_unique<ui::store::Container>(std::vector<ui::store::Override>{
        OverrideWithValue(databaseProvider, &Db()), OverrideWithValue(coreHandlerProvider, &core_->controller())});
    CoreManagerLinks links;
    links.showNotice = [this](const std::string& text, MessageLevel) { notices_.push_back(text); };
    manager_ = std::make_unique<CoreManager>(*store_, events_, std::move(links));
  }
  void TearDown() override {
    manager_.reset();
    store_.reset();
    core_.reset();
    globalState().SetPresenter(nullptr);
    DatabaseTest::TearDown();
  }
  // A manager without links (the status manager mounted, the window's focus as the store
  // holds it) over a connected core, which then ends itself.
  void CrashWithoutLinks(bool focused) {
    manager_ = std::make_unique<CoreManager>(*store_, events_);
    store_->notifier(desktopWindowFocusedProvider).setFocused(focused);
    store_->notifier(coreStatusProvider).setValue(CoreStatus::connected);
    ui::Start(core_->controller().crash());
  }
  bool LogHas(const std::string& part) {
    auto lines = store_->read(logsProvider).list();
    return std::any_of(lines->begin(), lines->end(),
                       [&](const Log& l) { return l.payload.find(part) != std::string::npos; });
  }

  zelk::testing::OriginServer origin_{"origin"};
  CoreEventManager events_;
  std::shared_ptr<testing::NoticePresenter> presenter_ = std::make_shared<testing::NoticePresenter>();
  std::unique_ptr<testing::RealCoreHome> core_;
  int mixed_port_ = 0;
  std::unique_ptr<ui::store::Container> store_;
  std::unique_ptr<CoreManager> manager_;
  std::vector<std::string> notices_;
};

TEST_F(CoreManagerOnTheCore, PushedLogsDelaysAndConnectionsLandInTheStore) {
  if (!zelk::testing::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  // Log streaming follows the setting.
  auto settings = store_->read(appSettingProvider);
  settings.openLogs = true;
  store_->notifier(appSettingProvider).setValue(settings);

  // Connections through the mixed port: the core announces each, the manager batches them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zelk::testing::CurlThroughProxy(origin_.URL(), mixed_port_).body, "origin");
  ASSERT_TRUE(RunLoopUntil([&] { return store_->read(requestsProvider).size() >= 3; }, 20s));
  const TrackerInfo& first = store_->read(requestsProvider)[0];
  EXPECT_EQ(first.metadata.destinationPort, std::to_string(origin_.port()));
  EXPECT_FALSE(first.chains.empty());
  // ... and the core's log lines about connections come in on the stream. The stream starts
  // once the core has taken the call, which the test cannot see (and curl blocks the loop that
  // sends it): connections go on until their lines come.
  bool logged = false;
  for (int i = 0; i < 20 && !logged; ++i) {
    logged = RunLoopUntil([&] { return LogHas("[TCP]"); }, 2s);
    if (!logged) EXPECT_EQ(zelk::testing::CurlThroughProxy(origin_.URL(), mixed_port_).body, "origin");
  }
  ASSERT_TRUE(logged);

  // A delay test: the core pushes its result, which the manager stores as well.
  ui::Start(core_->controller().getDelay(origin_.URL(), "out"));
  ASSERT_TRUE(RunLoopUntil(
      [&] {
        const auto& cache = store_->read(delayDataSourceProvider);
        return cache.contains(origin_.URL()) && cache.at(origin_.URL()).contains("out");
      },
      20s));
  EXPECT_GE(store_->read(delayDataSourceProvider).at(origin_.URL()).at("out").value_or(-1), 0);
  EXPECT_TRUE(notices_.empty());
}

TEST_F(CoreManagerOnTheCore, AnotherCurrentProfileRunsAFullSetup) {
  // The full setup empties the delay cache before it applies the profile.
  store_->notifier(initProvider).setValue(true);
  store_->notifier(delayDataSourceProvider).setDelay({"a", origin_.URL(), 100});
  store_->notifier(currentProfileIdProvider).setValue(std::optional<int64_t>(2));
  EXPECT_FALSE(store_->read(delayDataSourceProvider).empty());  // deferred past the change
  EXPECT_TRUE(RunLoopUntil([&] { return store_->read(delayDataSourceProvider).empty(); }, 20s));
}

TEST_F(CoreManagerOnTheCore, ACoreThatEndsItselfIsStoppedAndReported) {
  store_->notifier(coreStatusProvider).setValue(CoreStatus::connected);
  ui::Start(core_->controller().crash());
  ASSERT_TRUE(RunLoopUntil([&] { return store_->read(coreStatusProvider) == CoreStatus::disconnected; }, 20s));
  ASSERT_TRUE(RunLoopUntil([&] { return !core_->controller().isConnected() && notices_.size() == 1; }, 20s));
  EXPECT_FALSE(notices_[0].empty());
}

// Without links, a crash while the window is in the background stops the core and shows no
// notice; the window's focus as the store holds it tells.
TEST_F(CoreManagerOnTheCore, ACrashBehindTheWindowShowsNoNotice) {
  StatusManager status(*store_);
  CrashWithoutLinks(/*focused=*/false);
  ASSERT_TRUE(RunLoopUntil([&] { return store_->read(coreStatusProvider) == CoreStatus::disconnected; }, 20s));
  ASSERT_TRUE(RunLoopUntil([&] { return !core_->controller().isConnected(); }, 20s));
  ui::testing::RunLoopFor(200ms);
  EXPECT_TRUE(status.messages().entries().empty());
  EXPECT_TRUE(presenter_->notices.empty());
}

// The notice of a crash is taken back once a core is connected again (the status as the core
// action sets it): it said the core was gone. Other notices stay; a card held by the user
// keeps every notice from expiring meanwhile, so only the taking back can end it.
TEST_F(CoreManagerOnTheCore, TheCrashNoticeGoesOnceACoreIsConnectedAgain) {
  StatusManager status(*store_);
  CrashWithoutLinks(/*focused=*/true);
  auto visible = [&] {
    std::vector<std::string> texts;
    for (const auto& e : status.messages().entries())
      if (e.visible) texts.push_back(e.message.text);
    return texts;
  };
  ASSERT_TRUE(RunLoopUntil([&] { return !core_->controller().isConnected() && visible().size() == 1; }, 20s));
  const std::string crash = visible()[0];
  ASSERT_TRUE(showNotifier("a node timed out", MessageLevel::error));
  status.messages().setDragging(status.messages().entries().front().message.id, true);

  store_->notifier(coreStatusProvider).setValue(CoreStatus::connecting);
  EXPECT_EQ(visible().size(), 2u) << "taken back before a core was there";
  store_->notifier(coreStatusProvider).setValue(CoreStatus::connected);
  EXPECT_EQ(visible(), std::vector<std::string>{"a node timed out"}) << crash;
}

// With no status manager mounted the notice goes through the global notifier, and is taken
// back there.
TEST_F(CoreManagerOnTheCore, TheCrashNoticeOfTheGlobalNotifierGoesOnceACoreIsConnectedAgain) {
  CrashWithoutLinks(/*focused=*/true);
  ASSERT_TRUE(RunLoopUntil([&] { return !core_->controller().isConnected() && presenter_->notices.size() == 1; }, 20s));
  globalState().showNotifier("a node timed out");
  store_->notifier(coreStatusProvider).setValue(CoreStatus::connecting);
  EXPECT_EQ(presenter_->notices.size(), 2u) << "taken back before a core was there";
  store_->notifier(coreStatusProvider).setValue(CoreStatus::connected);
  EXPECT_EQ(presenter_->notices, std::vector<std::string>{"a node timed out"});
}

class CrashRecovery : public testing::SetupCoreTest {};

// The core crashes while the proxy runs (the core event manager takes the crash): whichever
// way the next core process comes, the user's restart of the core or an apply that connects
// one from inside the setup queue, it runs the proxy again, and curl gets through it; as it
// does after the user's restart of a core that runs.
TEST_F(CrashRecovery, AProxyThatRanRunsAgainOnTheNextCore) {
  CoreManagerLinks links;
  links.showNotice = [](const std::string&, MessageLevel) {};
  links.isResumed = [] { return true; };
  CoreManager manager(*store_, events_, std::move(links));
  RunTheProfile();
  ASSERT_FALSE(HasFatalFailure());

  struct Way {
    const char* name;
    bool crash;
    std::function<void()> bringBack;
  };
  const Way ways[] = {
      {"the user restarts the core", true, [&] { (void)coreAction().restartCore(); }},
      {"an apply connects a core", true,
       [&] {
         auto again = RunSync(setup().applyProfile({.force = true}), 90s);
         EXPECT_TRUE(again.has_value()) << "the apply waited for itself";
       }},
      {"the user restarts the running core, no crash", false, [&] { (void)coreAction().restartCore(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const auto children = CoreChildren();
    ASSERT_EQ(children.size(), 1u);
    if (way.crash) {
      ASSERT_EQ(::kill(children[0], SIGKILL), 0);
      ASSERT_TRUE(RunLoopUntil(
          [&] { return store_->read(coreStatusProvider) == CoreStatus::disconnected && !Running(); }, 20s));
    }
    way.bringBack();
    ASSERT_TRUE(RunLoopUntil(
        [&] {
          const auto now = CoreChildren();
          return !now.empty() && now != children;
        },
        90s))
        << "no new core process";
    ASSERT_TRUE(
        RunLoopUntil([&] { return Running() && store_->read(coreStatusProvider) == CoreStatus::connected; }, 90s))
        << "the proxy stayed stopped: " << ::testing::PrintToString(presenter_->notices);
    bool through = false;
    for (int i = 0; i < 50 && !through; ++i) {
      through = Fetch().body == "from-origin";
      if (!through) ui::testing::RunLoopFor(200ms);  // the listeners open at the start's end
    }
    EXPECT_TRUE(through) << "nothing gets through the new core";
  }
}

}  // namespace
}  // namespace zelk::app
