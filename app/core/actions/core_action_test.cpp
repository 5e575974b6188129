// The core action's decisions and the traffic sampling over a scripted core link.
#include "app/core/actions/core_action.h"

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/actions/action_testing.h"
#include "app/core/actions/common_action.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/group_views.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using testing::Applied;
using testing::EndedUnderRow;
using testing::Outcome;
using testing::ScriptedCore;
using testing::ScriptedLifecycle;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;
using ui::testing::Wait;

// Counts the passes a restart makes to bring the proxy back.
struct RecordingRecovery : ProxyRecovery {
  int reapplies = 0;
  int restarts = 0;
  bool crashed = false;                         // the proxy ran when its core ended
  std::optional<ui::Completer<ui::Unit>> gate;  // set: a pass waits for it
  bool resumesAfterCrash() const override { return crashed; }
  bool applying() const override { return false; }
  ui::Task<bool> reapplyProfile() override {
    ++reapplies;
    if (gate) co_await gate->future();
    co_return true;
  }
  ui::Task<ui::Result<bool>> restartProxy() override {
    ++restarts;
    if (gate) co_await gate->future();
    co_return true;
  }
};

class CoreActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ::testing::TempDir() + "/core_action_" + std::to_string(::getpid());
    std::filesystem::create_directories(home_ + "-assets/data");
    for (const char* name : CoreController::kGeoDatabases) std::filesystem::create_directories(home_ + "/" + name);
    controller_ = std::make_unique<CoreController>(nullptr, CoreControllerPaths{home_, home_ + "-assets"}, core_);
    CoreActionLinks links;
    links.lifecycle = [this](ui::store::Container&) -> CoreLifecycleControl& { return lifecycle_; };
    links.updateGroups = [this](ui::store::Container&, int attempts) -> ui::Task<void> {
      group_refreshes_.push_back(attempts);
      co_return;
    };
    links.now = [this] { return now_; };
    CoreAction::SetLinks(std::move(links));
    NewStore();
    core_->Reply(CoreMethod::getIsInit, Json(true));
    core_->Reply(CoreMethod::initVorta, Json(true));
  }
  void TearDown() override {
    if (container_) ASSERT_TRUE(RunLoopUntil([&] { return !action().restartRunning(); }, 5s));
    container_.reset();
    CoreAction::SetLinks({});
    std::filesystem::remove_all(home_);
    std::filesystem::remove_all(home_ + "-assets");
  }
  void NewStore() {
    container_ = std::make_unique<ui::store::Container>(
        std::vector<ui::store::Override>{ui::store::OverrideWithValue(coreHandlerProvider, controller_.get())});
    action().SetRecovery(&recovery_);
  }
  CoreAction& action() { return container_->notifier(coreActionProvider); }
  CoreStatus status() { return container_->read(coreStatusProvider); }

  std::string home_;
  std::shared_ptr<ScriptedCore> core_ = std::make_shared<ScriptedCore>();
  std::unique_ptr<CoreController> controller_;
  ScriptedLifecycle lifecycle_;
  RecordingRecovery recovery_;
  std::vector<int> group_refreshes_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(100s);
  std::unique_ptr<ui::store::Container> container_;
};

TEST_F(CoreActionTest, TryStartCoreDeclinesWithoutAnyCall) {
  struct Case {
    const char* name;
    bool connected;
    CoreStatus status;
    bool recentAttempt;
  } cases[] = {
      {"core running", true, CoreStatus::disconnected, false},
      {"connecting", false, CoreStatus::connecting, false},
      {"attempt 3.9 s ago", false, CoreStatus::disconnected, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lifecycle_.immediate = Applied();
    lifecycle_.connected = false;
    container_->notifier(coreStatusProvider).setValue(CoreStatus::disconnected);
    if (c.recentAttempt) {
      ASSERT_TRUE(RunSync(action().tryStartCore()).value().value());
      now_ += 3900ms;
    }
    const int restarts = lifecycle_.restarts();
    const auto calls = core_->calls().size();
    lifecycle_.connected = c.connected;
    container_->notifier(coreStatusProvider).setValue(c.status);
    auto tried = RunSync(action().tryStartCore());
    ASSERT_TRUE(tried && *tried);
    EXPECT_FALSE(**tried);
    EXPECT_EQ(lifecycle_.restarts(), restarts);
    EXPECT_EQ(core_->calls().size(), calls);
    now_ += 10s;
  }
  // 4 s after the last attempt a new one is made, with start.
  lifecycle_.connected = false;
  container_->notifier(coreStatusProvider).setValue(CoreStatus::disconnected);
  const int restarts = recovery_.restarts;
  auto tried = RunSync(action().tryStartCore());
  ASSERT_TRUE(tried && *tried && **tried);
  EXPECT_EQ(recovery_.restarts, restarts + 1);

  // While a restart worker runs, no automatic start either.
  lifecycle_.immediate.reset();
  lifecycle_.connected = false;
  auto worker = action().restartCore();
  container_->notifier(coreStatusProvider).setValue(CoreStatus::disconnected);
  now_ += 10s;
  auto declined = RunSync(action().tryStartCore());
  ASSERT_TRUE(declined && *declined);
  EXPECT_FALSE(**declined);
  lifecycle_.FinishRestarts(Applied());
  ASSERT_TRUE(Wait(worker, 5s).value().value());
}

TEST_F(CoreActionTest, RestartRequestsShareOneRestartAndOneMorePass) {
  recovery_.gate.emplace();
  auto first = action().restartCore();
  auto second = action().restartCore();  // during the restart of the process: same pass
  EXPECT_EQ(status(), CoreStatus::connecting);
  lifecycle_.FinishRestarts(Applied());
  ASSERT_TRUE(RunLoopUntil([&] { return recovery_.reapplies == 1; }, 5s));
  EXPECT_EQ(status(), CoreStatus::connected);  // set before the initialisation
  // Two requests while the pass runs: exactly one further pass, no second restart.
  auto third = action().restartCore();
  auto fourth = action().restartCore(true);
  auto gate = std::exchange(recovery_.gate, std::nullopt);
  gate->Complete(ui::Unit{});
  for (auto* f : {&first, &second, &third, &fourth}) {
    auto r = Wait(*f, 5s);
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(**r);
  }
  EXPECT_EQ(lifecycle_.restarts(), 1);
  EXPECT_EQ(recovery_.reapplies, 1);
  EXPECT_EQ(recovery_.restarts, 1);                  // the latest flag (start) decided the second pass
  EXPECT_EQ(group_refreshes_, std::vector<int>{1});  // initialised already: groups reloaded once
}

TEST_F(CoreActionTest, RestartBringsBackWhatRan) {
  lifecycle_.immediate = Applied();
  // Stopped, no start flag: the profile is applied again.
  ASSERT_TRUE(Wait(action().restartCore(), 5s).value().value());
  EXPECT_EQ(recovery_.reapplies, 1);
  EXPECT_EQ(recovery_.restarts, 0);
  // Running: started again with initialize.
  container_->notifier(runTimeProvider).setValue(5);
  ASSERT_TRUE(Wait(action().restartCore(), 5s).value().value());
  EXPECT_EQ(recovery_.restarts, 1);
  // Stopped by a crash while it ran: started again too.
  container_->notifier(runTimeProvider).setValue(std::nullopt);
  recovery_.crashed = true;
  ASSERT_TRUE(Wait(action().restartCore(), 5s).value().value());
  EXPECT_EQ(recovery_.reapplies, 1);
  EXPECT_EQ(recovery_.restarts, 2);
  // A failing restart sets disconnected and fails the caller.
  lifecycle_.immediate = ui::Result<CoreLifecycleResult>(ui::Fail(ui::Error::State("start_failed")));
  auto failed = Wait(action().restartCore(), 5s);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  EXPECT_EQ(status(), CoreStatus::disconnected);
}

TEST_F(CoreActionTest, SupersededResultLeavesConnecting) {
  auto r = action().restartCore();
  lifecycle_.FinishRestarts(testing::Superseded());
  auto done = Wait(r, 5s);
  ASSERT_TRUE(done && *done);
  EXPECT_FALSE(**done);
  EXPECT_EQ(status(), CoreStatus::connecting);
  EXPECT_EQ(recovery_.reapplies + recovery_.restarts, 0);
}

TEST_F(CoreActionTest, ConcurrentEnsuresConnectAndInitialiseOnce) {
  // Both first questions and the connect's own say "not initialised"; later ones "initialised".
  for (int i = 0; i < 3; ++i) core_->ReplyOnce(CoreMethod::getIsInit, Json(false));
  core_->Hold(CoreMethod::getIsInit);
  auto a = ui::Start(action().ensureConnectedAndInitialized());
  auto b = ui::Start(action().ensureConnectedAndInitialized());
  ASSERT_TRUE(RunLoopUntil([&] { return core_->CallCount(CoreMethod::getIsInit) == 2; }, 5s));
  core_->Release(CoreMethod::getIsInit);  // both learn: not initialised
  ASSERT_TRUE(RunLoopUntil([&] { return lifecycle_.starts() == 1; }, 5s));
  lifecycle_.FinishStarts(Applied());
  for (auto* f : {&a, &b}) {
    auto r = Wait(*f, 5s);
    ASSERT_TRUE(r && *r) << (r ? r->error().Text() : "no result");
  }
  EXPECT_EQ(lifecycle_.starts(), 1);
  EXPECT_EQ(core_->CallCount(CoreMethod::initVorta), 1);
  EXPECT_EQ(status(), CoreStatus::connected);
}

TEST_F(CoreActionTest, FailedConnectEndsDisconnectedWithoutThrowing) {
  lifecycle_.immediate = ui::Result<CoreLifecycleResult>(ui::Fail(ui::Error::State("start_failed")));
  ASSERT_TRUE(RunSync(action().connectCore()));
  EXPECT_EQ(status(), CoreStatus::disconnected);
  // A failed question about the initialisation fails the ensure.
  core_->Fail(CoreMethod::getIsInit, CoreFailure("transport_disconnected", "gone"));
  auto ensured = RunSync(action().ensureConnectedAndInitialized());
  ASSERT_TRUE(ensured);
  EXPECT_FALSE(*ensured);
}

// The store can end while a caller awaits a connect or an ensure (the application's end while the
// core process starts): the caller is resumed later, and the operation ends without touching the
// action it belonged to.
TEST_F(CoreActionTest, AnOperationTheStoreEndsUnderFinishesWithoutItsAction) {
  const EndedUnderRow<CoreAction> rows[] = {
      {"an ensure while the core process starts", std::nullopt,
       [](CoreAction& a) { return ui::Start(Outcome(a.ensureConnectedAndInitialized())); }, false},
      {"an ensure while the core says whether it is initialised", CoreMethod::getIsInit,
       [](CoreAction& a) { return ui::Start(Outcome(a.ensureConnectedAndInitialized())); }, false},
      {"an ensure while the core initialises", CoreMethod::initVorta,
       [](CoreAction& a) { return ui::Start(Outcome(a.ensureConnectedAndInitialized())); }, false},
      {"a connect while the core process starts", std::nullopt,
       [](CoreAction& a) { return ui::Start(Outcome(a.connectCore())); }, true},
  };
  core_->Reply(CoreMethod::getIsInit, Json(false));  // every ensure goes on to initialise
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    NewStore();
    // Without a held core call, the core process's start is what is in flight.
    lifecycle_.connected = row.held.has_value();
    if (row.held) core_->Hold(*row.held);
    const int before = row.held ? core_->CallCount(*row.held) : lifecycle_.starts();
    ui::Future<bool> outcome = row.begin(action());
    ASSERT_TRUE(RunLoopUntil(
        [&] { return (row.held ? core_->CallCount(*row.held) : lifecycle_.starts()) > before; }, 10s));
    ASSERT_FALSE(outcome.IsDone());
    container_.reset();
    // What the operation awaited answers only now, after the action is gone.
    if (row.held) {
      core_->Release(*row.held);
    } else {
      lifecycle_.FinishStarts(Applied());
    }
    const std::optional<bool> given = Wait(outcome, 10s);
    ASSERT_TRUE(given.has_value()) << "the caller was never answered";
    EXPECT_EQ(*given, row.finishes);
    RunLoopFor(100ms);  // a later step that would still reach the action
  }
}

// The life cycle can drop the start instead of answering it when the store ends: the connect
// resumes by the exception, and must not report the failure through the action that has gone.
TEST_F(CoreActionTest, AConnectWhoseStartIsDroppedWithTheStoreTouchesNothing) {
  NewStore();
  lifecycle_.connected = false;
  const int before = lifecycle_.starts();
  ui::Future<bool> outcome = ui::Start(Outcome(action().connectCore()));
  ASSERT_TRUE(RunLoopUntil([&] { return lifecycle_.starts() > before; }, 10s));
  ASSERT_FALSE(outcome.IsDone());
  container_.reset();
  lifecycle_.DropStarts();
  const std::optional<bool> given = Wait(outcome, 10s);
  ASSERT_TRUE(given.has_value()) << "the caller was never answered";
  RunLoopFor(100ms);
}

TEST_F(CoreActionTest, TrafficSamplesSkipBusyTicksAndKeepTheTotalOnAFailedRead) {
  auto& common = container_->notifier(commonActionProvider);
  core_->Reply(CoreMethod::getTraffic, Json{{"up", 1}, {"down", 2}});
  core_->Reply(CoreMethod::getTotalTraffic, Json{{"up", 10}, {"down", 20}});
  core_->Hold(CoreMethod::getTraffic);
  auto first = ui::Start(common.updateTraffic());
  ASSERT_TRUE(RunLoopUntil([&] { return core_->CallCount(CoreMethod::getTraffic) == 1; }, 5s));
  EXPECT_TRUE(common.trafficBusy());
  const auto calls = core_->calls().size();
  ASSERT_TRUE(RunSync(common.updateTraffic()));  // returns at once, no core call
  EXPECT_EQ(core_->calls().size(), calls);
  core_->Release(CoreMethod::getTraffic);
  ASSERT_TRUE(Wait(first, 5s));
  EXPECT_FALSE(common.trafficBusy());
  ASSERT_EQ(container_->read(trafficsProvider).size(), 1u);
  EXPECT_EQ(container_->read(trafficsProvider)[0], (Traffic{1, 2}));
  // An equal sample is not appended again.
  ASSERT_TRUE(RunSync(common.updateTraffic()));
  EXPECT_EQ(container_->read(trafficsProvider).size(), 1u);

  core_->Fail(CoreMethod::getTraffic, CoreFailure("internal", "boom"));
  core_->Reply(CoreMethod::getTotalTraffic, Json{{"up", 11}, {"down", 21}});
  ASSERT_TRUE(RunSync(common.updateTraffic()));
  EXPECT_EQ(container_->read(trafficsProvider).size(), 1u);
  EXPECT_EQ(container_->read(totalTrafficProvider), (Traffic{11, 21}));
  EXPECT_FALSE(common.trafficBusy());
}

}  // namespace
}  // namespace zelk::app
