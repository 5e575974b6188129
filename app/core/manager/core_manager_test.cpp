// The core event manager over a scripted core: request batching, error notices and their
// throttle, crashes outside the connected state, geo updates, and the settings it ties to the
// core.
#include "app/core/manager/core_manager.h"

#include <gtest/gtest.h>

#include "app/actions/profiles/geo_resource_action.h"
#include "app/actions/profiles/updating_action.h"
#include "app/actions/proxies/fake_core_testing.h"
#include "app/actions/proxies/notice_presenter_testing.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/common/schedule/throttler.h"
#include "app/common/utils/sensitive.h"
#include "app/core/actions/action_testing.h"
#include "app/database/database_testing.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/core_lists.h"
#include "app/providers/database_providers.h"
#include "app/providers/setup_state.h"
#include "app/status/status_manager.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeCore;
using ui::store::OverrideWithValue;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

struct Notice {
  std::string text;
  MessageLevel level;
  bool operator==(const Notice&) const = default;
};

class CoreManagerTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ui::throttler().cancel(ui::FunctionTag::coreErrorNotifier);
    globalState().SetPresenter(presenter_);
    previous_sink_ = ui::commonPrint().SetSink([this](ui::PrintLevel level, const std::string& line) {
      if (level == ui::PrintLevel::error) errors_.push_back(line);
    });
    core_->Answer(CoreMethod::updateConfig, FakeCore::Text(""));
    controller_ = testing::FakeController(core_);
    store_ = std::make_unique<ui::store::Container>(std::vector<ui::store::Override>{
        OverrideWithValue(databaseProvider, &Db()), OverrideWithValue(coreHandlerProvider, controller_.get()),
        OverrideWithValue(currentProfileIdProvider, std::optional<int64_t>(1))});
  }
  void TearDown() override {
    manager_.reset();
    store_.reset();
    CoreAction::SetLinks({});
    ui::commonPrint().SetSink(previous_sink_);
    globalState().SetPresenter(nullptr);
    DatabaseTest::TearDown();
  }
  CoreManager& Manager() {
    if (!manager_) {
      CoreManagerLinks links;
      links.showNotice = [this](const std::string& text, MessageLevel level) { notices_.push_back({text, level}); };
      links.isResumed = [this] { return resumed_; };
      links.handleGeoUpdate = [this](GeoResource r, bool updating, bool skipped, const std::optional<std::string>& e) {
        geo_.push_back(std::string(Name(r)) + (updating ? " updating" : " done") + (skipped ? " skipped" : "") +
                       (e ? " " + *e : ""));
      };
      manager_ = std::make_unique<CoreManager>(*store_, events_, std::move(links));
    }
    return *manager_;
  }
  // The setup's start of the core fails at once (the scripted core has no process).
  testing::ScriptedLifecycle& CoreStartsFail() {
    lifecycle_.immediate = ui::Result<CoreLifecycleResult>(ui::Fail(ui::Error::State("no process")));
    CoreActionLinks links;
    links.lifecycle = [this](ui::store::Container&) -> CoreLifecycleControl& { return lifecycle_; };
    CoreAction::SetLinks(std::move(links));
    return lifecycle_;
  }
  size_t Requests() { return store_->read(requestsProvider).size(); }
  // The log stream's calls in the order sent.
  std::vector<CoreMethod> LogCalls() const {
    std::vector<CoreMethod> out;
    for (const auto& c : core_->calls())
      if (c.method == CoreMethod::startLog || c.method == CoreMethod::stopLog) out.push_back(c.method);
    return out;
  }
  void SetLogs(bool on) {
    auto settings = store_->read(appSettingProvider);
    settings.openLogs = on;
    store_->notifier(appSettingProvider).setValue(settings);
  }
  void SetStatus(CoreStatus status) { store_->notifier(coreStatusProvider).setValue(status); }
  size_t CallsOf(CoreMethod m) { return core_->CallsOf(m).size(); }

  CoreEventManager events_;
  testing::ScriptedLifecycle lifecycle_;
  std::shared_ptr<FakeCore> core_ = std::make_shared<FakeCore>();
  std::unique_ptr<CoreController> controller_;
  std::unique_ptr<ui::store::Container> store_;
  std::unique_ptr<CoreManager> manager_;
  std::shared_ptr<testing::NoticePresenter> presenter_ = std::make_shared<testing::NoticePresenter>();
  std::vector<Notice> notices_;
  std::vector<std::string> geo_, errors_;
  bool resumed_ = true;
  ui::CommonPrint::Sink previous_sink_;
};

TEST_F(CoreManagerTest, RequestsAreFlushedInBatches) {
  int changes = 0;
  auto sub = store_->listen(requestsProvider, [&](auto, auto&) { ++changes; });
  const auto first = ui::Clock::now();
  for (int i = 0; i < 99; ++i) Manager().onRequest(TrackerInfo{.id = "a" + std::to_string(i)});
  RunLoopFor(100ms);
  EXPECT_EQ(Requests(), 0u);
  ASSERT_TRUE(RunLoopUntil([&] { return Requests() == 99; }, 5s));
  EXPECT_GE(ui::Clock::now() - first, 290ms);
  EXPECT_EQ(changes, 1);

  // The 100th record of a burst flushes at once and ends the wait.
  for (int i = 0; i < 100; ++i) Manager().onRequest(TrackerInfo{.id = "b" + std::to_string(i)});
  EXPECT_EQ(Requests(), 199u);
  EXPECT_EQ(store_->read(requestsProvider)[99].id, "b0");
  RunLoopFor(400ms);
  EXPECT_EQ(changes, 2);

  // Records not yet flushed are dropped with the manager.
  Manager().onRequest(TrackerInfo{.id = "c"});
  EXPECT_EQ(Manager().bufferedRequests(), 1u);
  Manager().dispose();
  EXPECT_EQ(Manager().bufferedRequests(), 0u);
  RunLoopFor(400ms);
  EXPECT_EQ(Requests(), 199u);
}

TEST_F(CoreManagerTest, ErrorLinesShowOneNoticePerWindowUnlessTheyOnlyMeanNoProfileYet) {
  const std::string quiet[] = {
      "Configuration file /home/u/.local/share/x/config.yaml IS EMPTY",
      "stat /home/u/config.yaml: no such file or directory",
      "stat /home/u/.config/pardus/x: No such file or directory",
  };
  for (const auto& line : quiet) Manager().onLog(Log{LogLevel::error, line, ""});
  Manager().onLog(Log{LogLevel::warning, "dial example.com failed", ""});
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(store_->read(logsProvider).size(), 4u);

  const std::string line = "dial tcp example.com:443: connection refused";
  Manager().onLog(Log{LogLevel::error, line, ""});
  const auto first = ui::Clock::now();
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], (Notice{ui::filterSensitiveDomains(line), MessageLevel::error}));
  EXPECT_EQ(notices_[0].text.find("example.com"), std::string::npos);
  EXPECT_EQ(store_->read(logsProvider)[4].payload, notices_[0].text);

  RunLoopFor(1s);
  Manager().onLog(Log{LogLevel::error, "second", ""});
  EXPECT_EQ(notices_.size(), 1u);  // inside the window, and never deferred
  RunLoopUntil([&] { return ui::Clock::now() - first >= 3500ms; }, 5s);
  EXPECT_EQ(notices_.size(), 1u);
  Manager().onLog(Log{LogLevel::error, "third", ""});
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1].text, "third");
  EXPECT_EQ(store_->read(logsProvider).size(), 7u);  // every line reaches the list
}

TEST_F(CoreManagerTest, LoadedProvidersAndDelaysUpdateTheStoreAndRefreshGroupsLater) {
  ExternalProvider before;
  before.name = "sub";
  before.count = 1;
  store_->notifier(providersProvider).setValue({before});
  core_->Answer(CoreMethod::getExternalProvider,
                std::optional<Json>(Json::parse(R"({"name":"sub","type":"Proxy","vehicle-type":"HTTP","count":5,)"
                                                R"("update-at":"2026-01-01T00:00:00Z"})")));
  ui::debouncer().cancel(ui::FunctionTag::loadedProvider);
  Manager().onLoaded("sub");
  ASSERT_TRUE(RunLoopUntil([&] { return store_->read(providersProvider)[0].count == 5; }, 5s));
  EXPECT_EQ(core_->CallsOf(CoreMethod::getExternalProvider)[0].arguments, Json("sub"));
  EXPECT_TRUE(ui::debouncer().isPending(ui::FunctionTag::loadedProvider));

  // No provider from the core: the list stays, the refresh is still asked for.
  ui::debouncer().cancel(ui::FunctionTag::loadedProvider);
  core_->Answer(CoreMethod::getExternalProvider, FakeCore::Unavailable());
  Manager().onLoaded("other");
  ASSERT_TRUE(RunLoopUntil([&] { return ui::debouncer().isPending(ui::FunctionTag::loadedProvider); }, 5s));
  EXPECT_EQ(store_->read(providersProvider).size(), 1u);

  ui::debouncer().cancel(ui::FunctionTag::updateDelay);
  Manager().onDelay({"p", "http://t.invalid/", 10});
  EXPECT_EQ(store_->read(delayDataSourceProvider).at("http://t.invalid/").at("p"), 3);
  EXPECT_TRUE(ui::debouncer().isPending(ui::FunctionTag::updateDelay));
  ui::debouncer().cancel(ui::FunctionTag::updateDelay);
  ui::debouncer().cancel(ui::FunctionTag::loadedProvider);
}

TEST_F(CoreManagerTest, ACrashOutsideTheConnectedStateChangesNothing) {
  for (CoreStatus status : {CoreStatus::connecting, CoreStatus::disconnected}) {
    store_->notifier(coreStatusProvider).setValue(status);
    Manager().onCrash("core gone");
    RunLoopFor(50ms);
    EXPECT_EQ(store_->read(coreStatusProvider), status);
    EXPECT_EQ(CallsOf(CoreMethod::stopListener), 0u);
    EXPECT_TRUE(notices_.empty());
  }
}

TEST_F(CoreManagerTest, GeoUpdatesAreNamedInAnyCaseAndOddTypesAreRefused) {
  Manager();
  events_.sendEvent({CoreEventType::geoUpdate, {{"type", "GeoIP"}, {"updating", true}}});
  events_.sendEvent({CoreEventType::geoUpdate, {{"type", "geo-site"}, {"updating", false}, {"skipped", true}}});
  events_.sendEvent({CoreEventType::geoUpdate, {{"type", "MMDB"}, {"updating", false}, {"error", "HTTP 404"}}});
  events_.sendEvent({CoreEventType::geoUpdate, {{"type", "geodata"}, {"updating", true}}});
  ASSERT_TRUE(RunLoopUntil([&] { return geo_.size() == 3 && !errors_.empty(); }, 5s));
  EXPECT_EQ(geo_, (std::vector<std::string>{"GEOIP updating", "GEOSITE done skipped", "MMDB done HTTP 404"}));
  EXPECT_EQ(presenter_->notices, std::vector<std::string>{"Updating GEOIP..."});
  EXPECT_EQ(errors_, std::vector<std::string>{"Unable to dispatch Core event geoUpdate: Invalid geo resource"});
}

// Without links of its own the manager reaches the application's parts: the status manager's
// notices at their level, the geo-resource action for geo updates and the updating action that
// sweeps their marks.
TEST_F(CoreManagerTest, WithoutLinksTheApplicationsOwnPartsAreReached) {
  StatusManager status(*store_);
  manager_ = std::make_unique<CoreManager>(*store_, events_);

  events_.sendEvent({CoreEventType::geoUpdate, {{"type", "geosite"}, {"updating", true}}});
  ASSERT_TRUE(
      RunLoopUntil([&] { return store_->notifier(geoResourceActionProvider).hasToken(GeoResource::GEOSITE); }, 5s));
  EXPECT_TRUE(store_->notifier(updatingActionProvider).sweeping());
  events_.sendEvent({CoreEventType::geoUpdate, {{"type", "geosite"}, {"updating", false}}});
  ASSERT_TRUE(
      RunLoopUntil([&] { return !store_->notifier(geoResourceActionProvider).hasToken(GeoResource::GEOSITE); }, 5s));

  manager_->onLog(Log{LogLevel::error, "dial failed: connection refused", ""});
  ASSERT_FALSE(status.messages().entries().empty());
  EXPECT_EQ(status.messages().entries().front().message.text, "dial failed: connection refused");
  EXPECT_EQ(status.messages().entries().front().message.level, MessageLevel::error);
  // The status manager took it; the global notifier only had the geo update's notice.
  EXPECT_EQ(presenter_->notices, std::vector<std::string>{"Updating GEOSITE..."});
  manager_.reset();
}

TEST_F(CoreManagerTest, LogStreamingFollowsTheSettingFromTheStart) {
  Manager();
  EXPECT_EQ(CallsOf(CoreMethod::stopLog), 1u);
  EXPECT_EQ(CallsOf(CoreMethod::startLog), 0u);
  auto settings = store_->read(appSettingProvider);
  settings.openLogs = true;
  store_->notifier(appSettingProvider).setValue(settings);
  EXPECT_EQ(CallsOf(CoreMethod::startLog), 1u);
  settings.autoRun = true;  // another setting: no call
  store_->notifier(appSettingProvider).setValue(settings);
  EXPECT_EQ(CallsOf(CoreMethod::startLog), 1u);
  EXPECT_EQ(CallsOf(CoreMethod::stopLog), 1u);
}

// The core may run two calls sent together in either order: a stream call goes only after the
// answer to the one before, and the last one sent is the setting's last value.
TEST_F(CoreManagerTest, LogStreamCallsWaitForTheAnswerBefore) {
  core_->Hold(CoreMethod::stopLog);
  core_->Hold(CoreMethod::startLog);
  Manager();
  SetLogs(true);
  SetLogs(false);
  SetLogs(true);
  RunLoopFor(50ms);
  EXPECT_EQ(LogCalls(), std::vector<CoreMethod>{CoreMethod::stopLog}) << "a call went before the answer to stopLog";
  ASSERT_TRUE(core_->Release(CoreMethod::stopLog, std::optional<Json>{}));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->HeldCount(CoreMethod::startLog) == 1; }));
  EXPECT_EQ(LogCalls(), (std::vector<CoreMethod>{CoreMethod::stopLog, CoreMethod::startLog}));

  // A call that fails leaves the state unknown: the setting's next value is sent whatever it is,
  // and one that changed while the call was out is sent at once.
  SetLogs(false);
  ASSERT_TRUE(core_->Release(CoreMethod::startLog, FakeCore::Unavailable()));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->HeldCount(CoreMethod::stopLog) == 1; }));
  ASSERT_TRUE(core_->Release(CoreMethod::stopLog, FakeCore::Unavailable()));
  RunLoopFor(50ms);
  EXPECT_EQ(LogCalls().size(), 3u) << "a failed call was retried with the setting unchanged";
  SetLogs(true);
  SetLogs(false);
  ASSERT_TRUE(RunLoopUntil([&] { return core_->HeldCount(CoreMethod::startLog) == 1; }));
  ASSERT_TRUE(core_->Release(CoreMethod::startLog, std::optional<Json>{}));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->HeldCount(CoreMethod::stopLog) == 1; }));
  ASSERT_TRUE(core_->Release(CoreMethod::stopLog, std::optional<Json>{}));
  RunLoopFor(50ms);
  EXPECT_EQ(LogCalls(), (std::vector<CoreMethod>{CoreMethod::stopLog, CoreMethod::startLog, CoreMethod::stopLog,
                                                 CoreMethod::startLog, CoreMethod::stopLog}));
}

// A core that connects anew (restarted, or started again after a crash) may be a new process
// with its stream off: it is told the setting again, and an answer of the old process that
// comes after the new one connected does not count for the new one.
TEST_F(CoreManagerTest, ACoreConnectedAnewIsToldTheLogSettingAgain) {
  using enum CoreMethod;
  SetStatus(CoreStatus::connected);
  Manager();
  SetLogs(true);
  ASSERT_TRUE(RunLoopUntil([&] { return LogCalls().size() == 2; }));
  EXPECT_EQ(LogCalls(), (std::vector<CoreMethod>{stopLog, startLog}));

  // A crash (the status as the crash handler leaves it) and a new start: nothing while the core
  // is away, the setting once it is back.
  SetStatus(CoreStatus::disconnected);
  SetStatus(CoreStatus::connecting);
  RunLoopFor(50ms);
  EXPECT_EQ(LogCalls().size(), 2u) << "a call went to a core that is not there";
  SetStatus(CoreStatus::connected);
  ASSERT_TRUE(RunLoopUntil([&] { return LogCalls().size() == 3; })) << "the new core was not told";
  EXPECT_EQ(LogCalls().back(), startLog);
  SetStatus(CoreStatus::connected);  // the same core still
  RunLoopFor(50ms);
  EXPECT_EQ(LogCalls().size(), 3u);

  // A restart while a call is out: the old process's answer leaves the new one to be told.
  core_->Hold(startLog);
  SetStatus(CoreStatus::connecting);
  SetStatus(CoreStatus::connected);
  ASSERT_TRUE(RunLoopUntil([&] { return core_->HeldCount(startLog) == 1; }));
  SetStatus(CoreStatus::connecting);
  SetStatus(CoreStatus::connected);
  RunLoopFor(50ms);
  EXPECT_EQ(LogCalls().size(), 4u) << "a call went before the answer to the one out";
  ASSERT_TRUE(core_->Release(startLog, std::optional<Json>{}));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->HeldCount(startLog) == 1; })) << "the new core was not told";
  ASSERT_TRUE(core_->Release(startLog, std::optional<Json>{}));
  RunLoopFor(50ms);
  EXPECT_EQ(LogCalls().size(), 5u);

  // With the setting off, the new core hears that too.
  SetLogs(false);
  ASSERT_TRUE(RunLoopUntil([&] { return LogCalls().size() == 6; }));
  SetStatus(CoreStatus::disconnected);
  SetStatus(CoreStatus::connected);
  ASSERT_TRUE(RunLoopUntil([&] { return LogCalls().size() == 7; }));
  EXPECT_EQ(LogCalls().back(), stopLog);
}

TEST_F(CoreManagerTest, ChangedKernelSettingsReachTheCoreOnceForABurst) {
  Manager();
  auto patch = store_->read(patchVortaConfigProvider);
  patch.mixedPort += 1;
  store_->notifier(patchVortaConfigProvider).setValue(patch);
  patch.mixedPort += 1;
  store_->notifier(patchVortaConfigProvider).setValue(patch);
  ASSERT_TRUE(RunLoopUntil([&] { return CallsOf(CoreMethod::updateConfig) == 1; }, 5s));
  EXPECT_EQ(core_->CallsOf(CoreMethod::updateConfig)[0].arguments["mixed-port"], patch.mixedPort);
  RunLoopFor(700ms);
  EXPECT_EQ(CallsOf(CoreMethod::updateConfig), 1u);
  // A setting the core does not take: no call.
  auto network = store_->read(networkSettingProvider);
  network.systemProxy = !network.systemProxy;
  store_->notifier(networkSettingProvider).setValue(network);
  RunLoopFor(700ms);
  EXPECT_EQ(CallsOf(CoreMethod::updateConfig), 1u);
}

// The setup state of the current profile, once ready, names a profile where there was none:
// that is a change of its profile id, so a full setup runs (it forgets the delays). Later
// setup states of the same profile run none.
TEST_F(CoreManagerTest, TheFirstReadySetupStateRunsAFullSetupAndTheSameProfileNoOther) {
  // The scripted core has no process: the setup's start of it fails, after the delays are gone.
  (void)CoreStartsFail();
  store_->notifier(initProvider).setValue(true);
  store_->notifier(delayDataSourceProvider).setDelay({"a", "https://t.example", 100});
  Manager();
  EXPECT_FALSE(store_->read(delayDataSourceProvider).empty());  // deferred past the change
  ASSERT_TRUE(RunLoopUntil([&] { return store_->read(delayDataSourceProvider).empty(); }, 5s));
  ASSERT_TRUE(RunLoopUntil([&] { return store_->read(currentSetupStateProvider).has_value(); }, 5s));
  EXPECT_EQ(store_->read(currentSetupStateProvider)->profileId, std::optional<int64_t>(1));

  store_->notifier(delayDataSourceProvider).setDelay({"a", "https://t.example", 100});
  auto patch = store_->read(patchVortaConfigProvider);
  patch.dns.enable = !patch.dns.enable;  // a setup input of the same profile
  store_->notifier(patchVortaConfigProvider).setValue(patch);
  RunLoopFor(300ms);
  EXPECT_FALSE(store_->read(delayDataSourceProvider).empty());
}

// Switching the current profile is seen twice, by its id and later by its setup state once
// that has loaded: one full setup serves both, and so one apply reaches the core.
TEST_F(CoreManagerTest, AnotherCurrentProfileIsSetUpOnce) {
  testing::ScriptedLifecycle& lifecycle = CoreStartsFail();
  store_->notifier(initProvider).setValue(true);
  Manager();
  ASSERT_TRUE(RunLoopUntil([&] { return store_->read(currentSetupStateProvider).has_value(); }, 5s));
  ASSERT_TRUE(RunLoopUntil([&] { return lifecycle.starts() == 1; }, 5s));  // the first ready state's

  store_->notifier(currentProfileIdProvider).setValue(std::optional<int64_t>(2));
  ASSERT_TRUE(RunLoopUntil(
      [&] {
        const auto& state = store_->read(currentSetupStateProvider);
        return state && state->profileId == std::optional<int64_t>(2);
      },
      5s));
  ASSERT_TRUE(RunLoopUntil([&] { return lifecycle.starts() >= 2; }, 5s));
  RunLoopFor(300ms);  // past the frame a second full setup would wait for
  EXPECT_EQ(lifecycle.starts(), 2);
}

}  // namespace
}  // namespace zelk::app
