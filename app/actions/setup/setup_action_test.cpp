// The setup action's decisions over a scripted core link: when an apply is needed, that applies
// run one at a time, the replies of setupConfig, TUN privileges, and how a start or stop rolls
// back or is superseded.
#include "app/actions/setup/setup_action.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "app/actions/proxies/notice_presenter_testing.h"
#include "app/actions/proxies/proxies_action.h"
#include "app/actions/setup/setup_home_testing.h"
#include "app/common/json/testing.h"
#include "app/common/schedule/debouncer.h"
#include "app/core/actions/action_testing.h"
#include "app/database/database.h"
#include "app/database/rules_dao.h"
#include "app/prefs/preferences.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/core_lists.h"
#include "app/providers/database_providers.h"
#include "app/providers/group_views.h"
#include "app/providers/network_detection.h"
#include "app/providers/remote_state.h"
#include "app/providers/shell_state.h"
#include "app/state/global_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using testing::Applied;
using testing::ScriptedCore;
using testing::ScriptedLifecycle;
using ui::store::OverrideWithValue;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;
using ui::testing::Wait;

constexpr int64_t kSetupProfileId = 11;

const Json kOneGroup = {{"proxies",
                         {{"Pick", {{"name", "Pick"}, {"type", "Selector"}, {"all", {"A"}}, {"now", "A"}}},
                          {"A", {{"name", "A"}, {"type", "Http"}}}}},
                        {"all", {"Pick"}}};
const Json kNoGroups = {{"proxies", Json::object()}, {"all", Json::array()}};

class SetupActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::MakeSetupHome("setup_action", kSetupProfileId);
    paths_ = std::make_unique<AppPath>(home_, home_ + "/tmp", home_ + "/cache", std::nullopt);
    controller_ = std::make_unique<CoreController>(nullptr, CoreControllerPaths{home_, home_ + "-assets"}, core_);

    lifecycle_.connected = true;
    lifecycle_.immediate = Applied();
    CoreActionLinks coreLinks;
    coreLinks.lifecycle = [this](ui::store::Container&) -> CoreLifecycleControl& { return lifecycle_; };
    CoreAction::SetLinks(std::move(coreLinks));
    SetupActionLinks links;
    links.authorizeCore = [this] {
      ++authorizations_;
      return ui::MakeReadyFuture(authorize_answer_);
    };
    if (!with_database_) {
      links.setupState = [this](ui::store::Container&, std::optional<int64_t> id) -> ui::Task<ui::Result<SetupState>> {
        if (state_gate_) {
          ++gated_state_reads_;
          co_await ui::Future<ui::Unit>(*state_gate_);
        }
        SetupState s = state_;
        s.profileId = id;
        co_return s;
      };
    }
    links.paths = [this]() -> const AppPath& { return *paths_; };
    links.checkAndUpdateAndCopy = [this](Profile p, ConfigValidator) -> ui::Task<ui::Result<std::optional<Profile>>> {
      downloads_.push_back(p.id);
      co_return std::nullopt;
    };
    SetupAction::SetLinks(std::move(links));
    globalState().SetPresenter(presenter_);
    globalState().lastConfigMd5.reset();

    core_->Reply(CoreMethod::getIsInit, Json(true));
    core_->Reply(CoreMethod::initVorta, Json(true));
    core_->Reply(CoreMethod::getConfig,
                 Json::parse(R"({"proxies":[{"name":"A","type":"http","server":"127.0.0.1","port":1}],
      "proxy-groups":[{"name":"Pick","type":"select","proxies":["A"]}],"rule":["MATCH,Pick"]})"));
    core_->Reply(CoreMethod::setupConfig, Json(""));
    core_->Reply(CoreMethod::updateConfig, Json(""));
    core_->Reply(CoreMethod::getProxies, kOneGroup);
    core_->Reply(CoreMethod::getExternalProviders, Json::array());
    core_->Reply(CoreMethod::startListener, Json(true));
    core_->Reply(CoreMethod::stopListener, Json(true));
    core_->Reply(CoreMethod::getTraffic, Json{{"up", 1}, {"down", 1}});
    core_->Reply(CoreMethod::getTotalTraffic, Json{{"up", 1}, {"down", 1}});

    Profile profile;
    profile.id = kSetupProfileId;
    profile.label = "eleven";
    Profile panel;
    panel.id = SetupAction::kPanelSubscriptionProfileId;
    PatchVortaConfig patch;
    patch.tun.enable = tun_;
    std::vector<ui::store::Override> overrides{
        OverrideWithValue(coreHandlerProvider, controller_.get()),
        OverrideWithValue(profilesProvider, std::vector<Profile>{profile, panel}),
        OverrideWithValue(currentProfileIdProvider, std::optional<int64_t>(kSetupProfileId)),
        OverrideWithValue(patchVortaConfigProvider, patch), OverrideWithValue(initProvider, true)};
    if (with_database_) {
      prefs_ = std::make_unique<Preferences>(home_ + "/shared_preferences.json");
      database_ = std::make_unique<db::Database>(
          db::Database::Options{[p = home_ + "/database.sqlite"] { return p; }, prefs_.get()});
      overrides.push_back(OverrideWithValue(databaseProvider, database_.get()));
      overrides.push_back(
          OverrideWithValue(remoteConfigSourceProvider, RemoteConfigSource([this] { return remote_; })));
    }
    overrides_ = std::move(overrides);
    container_ = std::make_unique<ui::store::Container>(overrides_);
  }
  void TearDown() override {
    ui::debouncer().cancel(ui::FunctionTag::applyProfile);
    RunLoopFor(50ms);
    container_.reset();
    database_.reset();
    prefs_.reset();
    SetupAction::SetLinks({});
    CoreAction::SetLinks({});
    globalState().SetPresenter(nullptr);
    std::filesystem::remove_all(home_);
    std::filesystem::remove_all(home_ + "-assets");
  }

  SetupAction& action() { return container_->notifier(setupActionProvider); }
  bool Apply(ApplyProfileOptions options) {
    auto r = RunSync(action().applyProfile(std::move(options)), 20s);
    EXPECT_TRUE(r.has_value()) << "the apply did not finish";
    return r.value_or(false);
  }
  ui::Result<bool> Run(bool start, bool initialize = false) {
    auto r = RunSync(action().setRunning(start, initialize), 20s);
    if (!r) return ui::Fail(ui::Error::Timeout("setRunning did not finish"));
    return *r;
  }
  bool Running() { return container_->read(runTimeProvider).has_value(); }
  void WithGroups(const Json& reply) {
    core_->Reply(CoreMethod::getProxies, reply);
    ASSERT_TRUE(RunSync(container_->notifier(proxiesActionProvider).updateGroups(1), 5s));
  }

  bool tun_ = false;
  // The setup state, test URL and remote User-Agent come from the store's own holders, over a
  // database of the test's and the remote configuration in remote_.
  bool with_database_ = false;
  std::optional<RemoteConfig> remote_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<db::Database> database_;
  std::string home_;
  std::unique_ptr<AppPath> paths_;
  std::shared_ptr<ScriptedCore> core_ = std::make_shared<ScriptedCore>();
  std::unique_ptr<CoreController> controller_;
  ScriptedLifecycle lifecycle_;
  SetupState state_;
  int authorizations_ = 0;
  std::vector<int64_t> downloads_;
  AuthorizeCode authorize_answer_ = AuthorizeCode::error;
  std::shared_ptr<testing::NoticePresenter> presenter_ = std::make_shared<testing::NoticePresenter>();
  // Set: reading the setup state waits for it.
  std::optional<ui::Future<ui::Unit>> state_gate_;
  int gated_state_reads_ = 0;  // reads that met the gate
  std::vector<ui::store::Override> overrides_;
  std::unique_ptr<ui::store::Container> container_;
};

TEST_F(SetupActionTest, ApplyRunsOnlyWhenNeededOrForced) {
  // Without a current profile: forced fails, non-forced has nothing to do; no core call.
  container_->notifier(currentProfileIdProvider).setValue(std::nullopt);
  EXPECT_FALSE(Apply({.force = true}));
  EXPECT_TRUE(Apply({}));
  EXPECT_TRUE(core_->calls().empty());
  container_->notifier(currentProfileIdProvider).setValue(kSetupProfileId);

  // The first non-forced apply of a run builds nothing.
  EXPECT_TRUE(Apply({}));
  EXPECT_EQ(core_->CallCount(CoreMethod::getConfig), 0);
  // A forced one builds, writes encrypted and sends.
  EXPECT_TRUE(Apply({.force = true}));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 1);
  std::ifstream written(home_ + "/config.yaml");
  std::string text((std::istreambuf_iterator<char>(written)), {});
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("proxies"), std::string::npos);  // not the plain YAML
  ASSERT_TRUE(globalState().lastConfigMd5.has_value());
  ASSERT_TRUE(action().lastSetupState().has_value());
  EXPECT_EQ(core_->LastArguments(CoreMethod::setupConfig)["test-url"], AppSettingProps::kDefaultTestUrl);
  // Forced again with nothing changed: sent again.
  EXPECT_TRUE(Apply({.force = true}));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 2);
  // Unchanged inputs: nothing at all.
  const auto getConfigs = core_->CallCount(CoreMethod::getConfig);
  EXPECT_TRUE(Apply({}));
  EXPECT_EQ(core_->CallCount(CoreMethod::getConfig), getConfigs);
  // Changed inputs, same document: built, not sent; the preload still runs, onApplied not.
  state_.profileLastUpdateDate = 1234;
  int preloads = 0;
  const auto groupReads = core_->CallCount(CoreMethod::getProxies);
  EXPECT_TRUE(Apply({.preloadInvoke = [&]() -> ui::Task<ui::Result<void>> {
    ++preloads;
    co_return ui::Result<void>{};
  }}));
  EXPECT_EQ(core_->CallCount(CoreMethod::getConfig), getConfigs + 1);
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 2);
  EXPECT_EQ(preloads, 1);
  EXPECT_EQ(core_->CallCount(CoreMethod::getProxies), groupReads);
}

TEST_F(SetupActionTest, NotInitializedReplyInitialisesOnceAndRetriesOnce) {
  core_->ReplyOnce(CoreMethod::setupConfig, Json("not initialized"));
  EXPECT_TRUE(Apply({.force = true}));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 2);
  // initCore: the core says it is initialised, so the groups are read again instead.
  EXPECT_EQ(core_->CallCount(CoreMethod::initVorta), 0);

  core_->Reply(CoreMethod::getIsInit, Json(false));
  core_->ReplyOnce(CoreMethod::getIsInit, Json(true));  // the ensure before the apply
  core_->ReplyOnce(CoreMethod::setupConfig, Json("not initialized"));
  core_->ReplyOnce(CoreMethod::setupConfig, Json("not initialized"));
  presenter_->notices.clear();
  EXPECT_FALSE(Apply({.force = true}));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 4);
  EXPECT_EQ(core_->CallCount(CoreMethod::initVorta), 1);
  EXPECT_EQ(presenter_->notices, std::vector<std::string>{"not initialized"});
}

TEST_F(SetupActionTest, MissingConfigurationFileIsNoFailureBeforeInitialisation) {
  struct Case {
    std::string reply;
    bool notReady;
  } cases[] = {
      {"configuration file /h/config.yaml is empty", true},
      {"Configuration file is empty: decrypt failed", false},
      {"stat /home/u/.config/pardus/config.yaml: no such file or directory", true},
      {"open config.yaml: The system cannot find the file specified.", true},
      {"CreateFile config.yaml: yaml: unmarshal errors", false},
      {"proxy group Pick: unknown proxy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(IsConfigFileNotReadyReply(c.reply), c.notReady);
    for (bool initialised : {false, true}) {
      container_->notifier(initProvider).setValue(initialised);
      globalState().lastConfigMd5.reset();
      core_->ReplyOnce(CoreMethod::setupConfig, Json(c.reply));
      EXPECT_EQ(Apply({.force = true}), c.notReady && !initialised) << initialised;
      EXPECT_FALSE(globalState().lastConfigMd5.has_value());  // never recorded for such a reply
    }
  }
}

TEST_F(SetupActionTest, AppliesRunOneAtATime) {
  core_->Hold(CoreMethod::setupConfig);
  auto first = ui::Start(action().applyProfile({.force = true}));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->CallCount(CoreMethod::setupConfig) == 1; }, 10s));
  auto second = ui::Start(action().applyProfile({.force = true}));
  RunLoopFor(100ms);
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 1);  // the second waits for the first
  EXPECT_EQ(core_->CallCount(CoreMethod::getConfig), 1);
  core_->Release(CoreMethod::setupConfig);
  EXPECT_TRUE(Wait(first, 10s).value_or(false));
  EXPECT_TRUE(Wait(second, 10s).value_or(false));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 2);
}

// The store can end while a caller awaits an operation of the action (the application's end with
// an apply still running): the caller is resumed later, and the operation ends with a failure
// without touching the action it belonged to.
TEST_F(SetupActionTest, AnOperationTheStoreEndsUnderFinishesWithoutItsAction) {
  // A row without a held core call: the setup state's read is what is in flight.
  const testing::EndedUnderRow<SetupAction> cases[] = {
      {"a forced apply while the core applies", CoreMethod::setupConfig,
       [](SetupAction& a) { return ui::Start(a.applyProfile({.force = true})); }, false},
      {"an apply while it reads its inputs", std::nullopt,
       [](SetupAction& a) { return ui::Start(a.applyProfile()); }, false},
      {"an initialising start while the core applies", CoreMethod::setupConfig,
       [](SetupAction& a) { return ui::Start(testing::Outcome(a.setRunning(true, /*initialize=*/true))); }, false},
      {"a start while the groups are read", CoreMethod::getProxies,
       [](SetupAction& a) { return ui::Start(testing::Outcome(a.setRunning(true))); }, false},
      {"a stop while the core closes the listeners", CoreMethod::stopListener,
       [](SetupAction& a) { return ui::Start(testing::Outcome(a.setRunning(false))); }, false},
      {"a settings update while the core takes it", CoreMethod::updateConfig,
       [](SetupAction& a) { return ui::Start(testing::Outcome(a.updateConfig())); }, true},
  };
  core_->Reply(CoreMethod::getProxies, kNoGroups);  // a start reads the groups first
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    container_ = std::make_unique<ui::store::Container>(overrides_);
    ui::Completer<ui::Unit> gate;
    if (c.held) {
      core_->Hold(*c.held);
    } else {
      state_gate_ = gate.future();
    }
    const int before = c.held ? core_->CallCount(*c.held) : gated_state_reads_;
    ui::Future<bool> outcome = c.begin(action());
    ASSERT_TRUE(RunLoopUntil([&] { return (c.held ? core_->CallCount(*c.held) : gated_state_reads_) > before; }, 10s));
    ASSERT_FALSE(outcome.IsDone());
    container_.reset();
    // What the operation awaited answers only now, after the action is gone.
    if (c.held) {
      core_->Reply(CoreMethod::getProxies, kOneGroup);
      core_->Release(*c.held);
      core_->Reply(CoreMethod::getProxies, kNoGroups);
    } else {
      state_gate_.reset();
      gate.Complete(ui::Unit{});
    }
    const std::optional<bool> given = Wait(outcome, 10s);
    ASSERT_TRUE(given.has_value()) << "the caller was never answered";
    EXPECT_EQ(*given, c.finishes);
    RunLoopFor(300ms);  // a later step that would still reach the action
  }
}

TEST_F(SetupActionTest, QueueReportsAFailureToItsOwnCallerOnly) {
  ui::SerialTaskScheduler queue;
  std::vector<int> order;
  auto step = [&](int n, bool fail) {
    return queue.run<int>([&order, n, fail]() -> ui::Task<int> {
      co_await ui::Delay(n == 1 ? 30ms : 0ms);
      order.push_back(n);
      if (fail) throw std::runtime_error("step failed");
      co_return n;
    });
  };
  auto a = step(1, false), b = step(2, true), c = step(3, false);
  EXPECT_EQ(Wait(c, 5s).value_or(0), 3);
  EXPECT_EQ(a.Value(), 1);
  EXPECT_TRUE(b.HasError());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(SetupActionTest, PlainStartRollsBackWhatTheCoreRefuses) {
  // Before the application is initialised a plain start does nothing.
  container_->notifier(initProvider).setValue(false);
  EXPECT_EQ(Run(true).value_or(false), true);
  EXPECT_FALSE(Running());
  EXPECT_EQ(core_->CallCount(CoreMethod::startListener), 0);
  container_->notifier(initProvider).setValue(true);

  WithGroups(kOneGroup);
  const int stops = core_->CallCount(CoreMethod::stopListener);
  core_->ReplyOnce(CoreMethod::startListener, Json(false));
  EXPECT_EQ(Run(true).value_or(false), true);
  EXPECT_FALSE(Running());
  EXPECT_EQ(presenter_->notices.back(), "启动失败");
  // What the core opened before it refused is closed again.
  EXPECT_EQ(core_->CallCount(CoreMethod::stopListener), stops + 1);

  core_->Fail(CoreMethod::startListener, CoreFailure("internal", "listen failed"));
  EXPECT_FALSE(Run(true).has_value());
  EXPECT_FALSE(Running());
  core_->ClearFailure(CoreMethod::startListener);

  WithGroups(kNoGroups);
  EXPECT_EQ(Run(true).value_or(true), false);
  EXPECT_FALSE(Running());
  EXPECT_EQ(presenter_->notices.back(), "Click to update nodes");

  core_->Reply(CoreMethod::getProxies, kOneGroup);
  EXPECT_EQ(Run(true).value_or(false), true);
  EXPECT_TRUE(Running());
}

// A connect applies the profile once, and the listeners open on it: no apply follows, which
// would reload the kernel under the first requests.
TEST_F(SetupActionTest, AConnectAppliesOnceBeforeTheListenersOpen) {
  WithGroups(kOneGroup);
  ASSERT_TRUE(Apply({.force = true}));  // as applied at start-up
  const size_t before = core_->calls().size();
  ASSERT_EQ(Run(true).value_or(false), true);
  ASSERT_TRUE(Running());
  RunLoopFor(900ms);  // past the 600 ms of a debounced apply
  std::vector<CoreMethod> sent;
  for (size_t i = before; i < core_->calls().size(); ++i) {
    const CoreMethod m = core_->calls()[i].first;
    if (m == CoreMethod::setupConfig || m == CoreMethod::startListener) sent.push_back(m);
  }
  EXPECT_EQ(sent, (std::vector<CoreMethod>{CoreMethod::setupConfig, CoreMethod::startListener}));
  EXPECT_FALSE(ui::debouncer().isPending(ui::FunctionTag::applyProfile));

  // Stopped and connected again: once more.
  ASSERT_EQ(Run(false).value_or(false), true);
  const int applied = core_->CallCount(CoreMethod::setupConfig);
  ASSERT_EQ(Run(true).value_or(false), true);
  RunLoopFor(900ms);
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), applied + 1);
}

// Requests made while an apply waits in the queue are served by it, as it reads the inputs
// when it begins: a forced one by a forced one, an unforced one by either. One with its own
// step after the apply, or forced behind an unforced one, gets an apply of its own.
TEST_F(SetupActionTest, RequestsWhileAnApplyWaitsAreServedByIt) {
  core_->Hold(CoreMethod::setupConfig);
  auto running = ui::Start(action().applyProfile({.force = true}));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->CallCount(CoreMethod::setupConfig) == 1; }, 10s));
  state_.profileLastUpdateDate = 99;  // the unforced requests below are needed
  std::vector<ui::Future<bool>> served;
  for (bool force : {true, true, false}) served.push_back(ui::Start(action().applyProfile({.force = force})));
  int preloads = 0;
  auto own = ui::Start(action().applyProfile({.force = true, .preloadInvoke = [&]() -> ui::Task<ui::Result<void>> {
                                                ++preloads;
                                                co_return ui::Result<void>{};
                                              }}));
  RunLoopFor(100ms);
  core_->Release(CoreMethod::setupConfig);
  EXPECT_TRUE(Wait(running, 10s).value_or(false));
  for (auto& f : served) EXPECT_TRUE(Wait(f, 10s).value_or(false));
  EXPECT_TRUE(Wait(own, 10s).value_or(false));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 3);
  EXPECT_EQ(preloads, 1);

  // Behind a waiting unforced apply, a forced request waits for its own.
  core_->Hold(CoreMethod::setupConfig);
  running = ui::Start(action().applyProfile({.force = true}));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->CallCount(CoreMethod::setupConfig) == 4; }, 10s));
  state_.profileLastUpdateDate = 100;
  auto unforced = ui::Start(action().applyProfile({}));
  RunLoopFor(50ms);
  auto forced = ui::Start(action().applyProfile({.force = true}));
  RunLoopFor(50ms);
  core_->Release(CoreMethod::setupConfig);
  EXPECT_TRUE(Wait(running, 10s).value_or(false));
  EXPECT_TRUE(Wait(unforced, 10s).value_or(false));
  EXPECT_TRUE(Wait(forced, 10s).value_or(false));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 5);  // the unforced one finds the document sent

  // Behind a waiting silent apply, one that shows the loading indicator gets its own; a silent
  // one is served by it.
  core_->Hold(CoreMethod::setupConfig);
  running = ui::Start(action().applyProfile({.force = true}));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->CallCount(CoreMethod::setupConfig) == 6; }, 10s));
  auto silent = ui::Start(action().applyProfile({.force = true, .silence = true}));
  RunLoopFor(50ms);
  auto shown = ui::Start(action().applyProfile({.force = true}));
  auto quiet = ui::Start(action().applyProfile({.force = true, .silence = true}));
  RunLoopFor(50ms);
  core_->Release(CoreMethod::setupConfig);
  for (auto* f : {&running, &silent, &shown, &quiet}) EXPECT_TRUE(Wait(*f, 10s).value_or(false));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 8);
}

// The profile's User-Agent is the subscription one of the build, without the request layer's tag.
TEST_F(SetupActionTest, TheProfilesUserAgentCarriesNoExtraTag) {
  const std::optional<PackageInfo> package = globalState().packageInfo();
  globalState().SetPackageInfo({"Zelk云", "com.zelk.cloud", "1.2.3"});
  globalState().uaTag = "ExtraTag";
  SetupState state = state_;
  state.profileId = kSetupProfileId;
  auto profile = RunSync(action().getProfile(PatchVortaConfig{}, state), 20s);
  globalState().uaTag.clear();
  if (package) globalState().SetPackageInfo(*package);
  ASSERT_TRUE(profile && *profile) << (profile ? (*profile).error().Message() : "did not finish");
  const std::string& yaml = (*profile)->yaml;
  EXPECT_NE(yaml.find("velmora/v1.2.3 vorta-verge Platform/linux"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("ExtraTag"), std::string::npos);
}

class SetupActionOverTheStoreTest : public SetupActionTest {
 protected:
  SetupActionOverTheStoreTest() { with_database_ = true; }
};

// Without links the apply builds from the store: the profile's rules from the database, the
// remote test URL when the user has none, and the remote subscription User-Agent.
TEST_F(SetupActionOverTheStoreTest, WithoutLinksTheApplyReadsTheStoresHolders) {
  remote_ = RemoteConfig{};
  remote_->testUrl = "http://remote.test/generate_204";
  remote_->subscribeUa = "RemoteClient";
  invalidateRemoteConfig(*container_);  // as the application does when the service reports one
  // The settings are held as the application's window holds them, so the blank URL stays.
  auto held = container_->listen(appSettingProvider, [](const AppSettingProps*, const AppSettingProps&) {});
  container_->notifier(appSettingProvider).update([](const AppSettingProps& a) {
    return CopyWith(a, [](AppSettingProps& n) { n.testUrl = " "; });
  });
  Rule rule = Rule::parse("DOMAIN,stored.example,DIRECT", 1);
  auto put = Wait(database_->rulesDao().put(rule));
  ASSERT_TRUE(put && *put);
  WithGroups(kOneGroup);

  ASSERT_TRUE(Apply({.force = true}));
  ASSERT_TRUE(action().lastSetupState().has_value());
  const SetupState& state = *action().lastSetupState();
  ASSERT_EQ(state.addedRules.size(), 1u);
  EXPECT_EQ(state.addedRules[0].rawValue(), "DOMAIN,stored.example,DIRECT");
  Json sent;
  for (const auto& [method, args] : core_->calls()) {
    if (method == CoreMethod::setupConfig) sent = args;
  }
  EXPECT_EQ(sent["test-url"], "http://remote.test/generate_204") << sent.dump();

  auto profile = RunSync(action().getProfile(PatchVortaConfig{}, state), 20s);
  ASSERT_TRUE(profile && *profile);
  EXPECT_NE((*profile)->yaml.find("global-ua: \"RemoteClient"), std::string::npos) << (*profile)->yaml;
  EXPECT_NE((*profile)->yaml.find("stored.example"), std::string::npos);
}

// A public-address check is asked for only when none is shown and none is running.
TEST_F(SetupActionTest, AnAddressCheckIsAskedForOnlyWhenNoneIsShownOrRunning) {
  auto held = container_->listen(networkDetectionProvider, [](const auto*, const auto&) {});
  auto& detection = container_->notifier(networkDetectionProvider);
  const int64_t before = container_->read(checkIpNumProvider);
  action().tryCheckIp();  // a check is running
  EXPECT_EQ(container_->read(checkIpNumProvider), before);
  detection.setValue(
      NetworkDetectionState{.isLoading = false, .ipInfo = IpInfo{.ip = "192.0.2.7", .countryCode = "JP"}});
  action().tryCheckIp();  // an address is shown
  EXPECT_EQ(container_->read(checkIpNumProvider), before);
  detection.setValue(NetworkDetectionState{.isLoading = false, .ipInfo = std::nullopt});
  action().tryCheckIp();
  EXPECT_EQ(container_->read(checkIpNumProvider), before + 1);
}

// On an excluded Wi-Fi network the proxy counts as running without the core's listeners.
TEST_F(SetupActionTest, StartOnAnExcludedNetworkStartsNoListeners) {
  WithGroups(kOneGroup);
  container_->notifier(locationPermissionsProvider).setValue(WifiSsidPermission::granted);
  container_->notifier(currentSSIDProvider).setValue(std::string("office"));
  container_->notifier(excludeSSIDsProvider).setValue({"home", "office"});
  ASSERT_EQ(Run(true).value_or(false), true);
  EXPECT_TRUE(Running());
  EXPECT_EQ(core_->CallCount(CoreMethod::startListener), 0);
  ASSERT_EQ(Run(false).value_or(false), true);
  container_->notifier(currentSSIDProvider).setValue(std::string("cafe"));
  ASSERT_EQ(Run(true).value_or(false), true);
  EXPECT_EQ(core_->CallCount(CoreMethod::startListener), 1);
}

TEST_F(SetupActionTest, StopSupersedesAStartAndClearsTheSamples) {
  WithGroups(kOneGroup);
  core_->Hold(CoreMethod::startListener);
  auto start = ui::Start(action().setRunning(true));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->CallCount(CoreMethod::startListener) == 1; }, 5s));
  EXPECT_TRUE(Running());  // shown at once
  container_->notifier(trafficsProvider).addTraffic({5, 5});
  container_->notifier(totalTrafficProvider).setValue({7, 7});
  auto stop = ui::Start(action().setRunning(false));
  EXPECT_FALSE(Running());
  core_->Release(CoreMethod::startListener);
  EXPECT_EQ(Wait(start, 5s).value().value_or(false), true);
  EXPECT_EQ(Wait(stop, 5s).value().value_or(false), true);
  EXPECT_FALSE(Running());  // the start's late answer does not mark it running
  EXPECT_FALSE(ui::debouncer().isPending(ui::FunctionTag::applyProfile));
  EXPECT_EQ(core_->CallCount(CoreMethod::stopListener), 1);
  EXPECT_TRUE(container_->read(trafficsProvider).empty());
  EXPECT_EQ(container_->read(totalTrafficProvider), Traffic{});
}

TEST_F(SetupActionTest, SupersededInitialisingStartSkipsItsListenerStart) {
  core_->Hold(CoreMethod::setupConfig);
  auto start = ui::Start(action().setRunning(true, true));
  ASSERT_TRUE(RunLoopUntil([&] { return core_->CallCount(CoreMethod::setupConfig) == 1; }, 10s));
  EXPECT_FALSE(Running());  // an initialising start shows nothing before the apply
  auto stop = ui::Start(action().setRunning(false));
  core_->Release(CoreMethod::setupConfig);
  EXPECT_EQ(Wait(start, 10s).value().value_or(false), true);
  EXPECT_EQ(Wait(stop, 10s).value().value_or(false), true);
  EXPECT_EQ(core_->CallCount(CoreMethod::startListener), 0);  // dropped inside the apply
  EXPECT_EQ(core_->CallCount(CoreMethod::stopListener), 1);
  EXPECT_FALSE(Running());
}

TEST_F(SetupActionTest, FailedStopShowsTheProxyRunningAgain) {
  WithGroups(kOneGroup);
  ASSERT_EQ(Run(true).value_or(false), true);
  const auto started = action().startTime();
  ASSERT_TRUE(started.has_value());
  core_->Fail(CoreMethod::stopListener, CoreFailure("internal", "stop failed"));
  EXPECT_FALSE(Run(false).has_value());
  EXPECT_TRUE(Running());
  EXPECT_EQ(action().startTime(), started);
}

TEST_F(SetupActionTest, InitialisingStartWhoseApplyFailsEndsStopped) {
  core_->Fail(CoreMethod::getConfig, CoreFailure("internal", "broken profile"));
  EXPECT_EQ(Run(true, true).value_or(true), false);
  EXPECT_FALSE(Running());
  EXPECT_EQ(core_->CallCount(CoreMethod::startListener), 0);
  EXPECT_EQ(core_->CallCount(CoreMethod::stopListener), 1);
  EXPECT_FALSE(globalState().startupPending);
  // It succeeds once the profile builds: the listeners start inside the apply.
  core_->ClearFailure(CoreMethod::getConfig);
  EXPECT_EQ(Run(true, true).value_or(false), true);
  EXPECT_TRUE(Running());
  EXPECT_EQ(core_->CallCount(CoreMethod::startListener), 1);
}

TEST_F(SetupActionTest, MissingProfilesAreRecoveredAndOnlyOwnOnesDownloaded) {
  // The panel's subscription is never downloaded by an apply; its missing file fails the build.
  container_->notifier(currentProfileIdProvider).setValue(SetupAction::kPanelSubscriptionProfileId);
  EXPECT_FALSE(Apply({.force = true}));
  EXPECT_TRUE(downloads_.empty());
  // An id without a stored profile falls back to the first stored one.
  container_->notifier(currentProfileIdProvider).setValue(99);
  EXPECT_TRUE(Apply({.force = true}));
  EXPECT_EQ(container_->read(currentProfileIdProvider), std::optional<int64_t>(kSetupProfileId));
  EXPECT_EQ(downloads_, std::vector<int64_t>{kSetupProfileId});
}

TEST_F(SetupActionTest, StartUpDecisionAndFullSetup) {
  WithGroups(kOneGroup);
  globalState().startupPending = true;
  ASSERT_TRUE(RunSync(action().initStatus(), 20s));
  EXPECT_FALSE(Running());  // autoRun off, never started: applied only
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 1);
  EXPECT_TRUE(globalState().startupPending);

  container_->notifier(appSettingProvider).update([](const AppSettingProps& a) {
    return CopyWith(a, [](AppSettingProps& n) { n.autoRun = true; });
  });
  ASSERT_TRUE(RunSync(action().initStatus(), 20s));
  EXPECT_TRUE(Running());
  EXPECT_FALSE(globalState().startupPending);
  EXPECT_EQ(core_->CallCount(CoreMethod::startListener), 1);
  const auto calls = core_->calls().size();
  ASSERT_TRUE(RunSync(action().initStatus(), 20s));  // only the first start-up counts
  EXPECT_EQ(core_->calls().size(), calls);

  // The full setup forgets the delays and applies again, once the application is initialised.
  container_->notifier(delayDataSourceProvider).setValue(DelayMap{{"u", {{"A", 10}}}});
  container_->notifier(logsProvider).addLog(Log::app("kept until the full setup"));
  container_->notifier(initProvider).setValue(false);
  EXPECT_EQ(RunSync(action().fullSetup(), 20s), std::optional<bool>(true));
  EXPECT_FALSE(container_->read(delayDataSourceProvider).empty());
  EXPECT_EQ(container_->read(logsProvider).size(), 1u);
  EXPECT_EQ(core_->calls().size(), calls);
  container_->notifier(initProvider).setValue(true);
  EXPECT_EQ(RunSync(action().fullSetup(), 20s), std::optional<bool>(true));
  EXPECT_TRUE(container_->read(delayDataSourceProvider).empty());
  EXPECT_TRUE(container_->read(logsProvider).empty());
  EXPECT_EQ(container_->read(logsProvider).maxLength(), Logs::kCapacity);
  EXPECT_EQ(container_->read(requestsProvider).maxLength(), Requests::kCapacity);
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 3);
}

TEST_F(SetupActionTest, LowPowerModeSlowsTheRefreshTick) {
  WithGroups(kOneGroup);
  action().setLowPowerUpdateMode(true);  // stopped: only the flag changes
  EXPECT_TRUE(action().lowPowerMode());
  EXPECT_EQ(core_->CallCount(CoreMethod::getTraffic), 0);
  ASSERT_EQ(Run(true).value_or(false), true);
  ASSERT_TRUE(RunLoopUntil([&] { return core_->CallCount(CoreMethod::getTraffic) >= 1; }, 5s));  // at once
  RunLoopFor(100ms);
  const int sampled = core_->CallCount(CoreMethod::getTraffic);
  RunLoopFor(1500ms);
  EXPECT_EQ(core_->CallCount(CoreMethod::getTraffic), sampled);  // the next tick is 5 s away
  action().setLowPowerUpdateMode(false);
  ASSERT_TRUE(RunLoopUntil([&] { return core_->CallCount(CoreMethod::getTraffic) == sampled + 1; }, 3s));
  EXPECT_TRUE(container_->read(runTimeProvider).has_value());
}

class SetupTunTest : public SetupActionTest {
 protected:
  void SetUp() override {
    tun_ = true;
    SetupActionTest::SetUp();
  }
};

TEST_F(SetupTunTest, GrantedPrivilegesHandTheApplyToACoreRestart) {
  authorize_answer_ = AuthorizeCode::success;
  EXPECT_TRUE(Apply({.force = true}));
  EXPECT_EQ(authorizations_, 1);
  EXPECT_EQ(lifecycle_.restarts(), 1);
  EXPECT_EQ(container_->read(authorizedTunEnableProvider), TunAuthorizationState::authorized);
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 1);  // sent once, by the restart's apply
}

TEST_F(SetupTunTest, RefusedPrivilegesApplyWithoutTunAndAreNotAskedAgain) {
  authorize_answer_ = AuthorizeCode::error;
  EXPECT_TRUE(Apply({.force = true}));
  EXPECT_TRUE(Apply({.force = true}));
  EXPECT_EQ(authorizations_, 1);
  EXPECT_EQ(lifecycle_.restarts(), 0);
  EXPECT_EQ(container_->read(authorizedTunEnableProvider), TunAuthorizationState::unauthorized);
  ASSERT_TRUE(RunSync(action().updateConfig(), 5s));
  EXPECT_EQ(core_->LastArguments(CoreMethod::updateConfig)["tun"]["enable"], false);
}

TEST(LandingProxy, ChainsEveryProxyThroughTheActiveServer) {
  const Json config = Json::parse(R"({"proxies":[{"name":"A"},{"name":"B"}],
    "proxy-groups":[{"name":"Pick","proxies":["A","DIRECT"]},{"name":"global","proxies":["A","REJECT"]}]})");
  const std::string doc =
      R"({"activeId":"x","items":[{"id":"y","ip":"9.9.9.9"},{"id":"x","ip":"1.2.3.4","label":"","port":"x"}]})";
  auto injected = injectLandingProxy(config, doc);
  ASSERT_TRUE(injected) << injected.error().Text();
  const std::string a = "A → 落地代理", b = "B → 落地代理";
  const Json& proxies = (*injected)["proxies"];
  ASSERT_EQ(proxies.size(), 4u);
  EXPECT_EQ(proxies[2],
            (Json{{"name", a}, {"type", "socks5"}, {"server", "1.2.3.4"}, {"port", 1080}, {"dialer-proxy", "A"}}));
  EXPECT_EQ(proxies[3]["dialer-proxy"], "B");
  EXPECT_EQ((*injected)["proxy-groups"][0]["proxies"], (Json{a, "DIRECT"}));
  EXPECT_EQ((*injected)["proxy-groups"][1]["proxies"], (Json{a, b, "DIRECT", "REJECT"}));

  // Without groups the one GLOBAL group is added; credentials only when given.
  auto added = injectLandingProxy(
      Json::parse(R"({"proxies":[{"name":"A"}]})"),
      R"({"activeId":"x","items":[{"id":"x","ip":"h","protocol":"http","port":8080.9,"username":"u"}]})");
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["proxy-groups"],
            Json::parse(R"([{"name":"GLOBAL","type":"select","proxies":["A → 落地代理","DIRECT"]}])"));
  EXPECT_EQ((*added)["proxies"][1]["port"], 8080);
  EXPECT_EQ((*added)["proxies"][1]["username"], "u");
  EXPECT_FALSE((*added)["proxies"][1].contains("password"));

  // No usable landing server: unchanged. A malformed document: a failure.
  for (const char* unchanged : {R"({})", R"({"activeId":""})", R"({"activeId":"z","items":[{"id":"x","ip":"h"}]})",
                                R"({"activeId":"x","items":[{"id":"x","ip":""}]})"}) {
    auto r = injectLandingProxy(config, unchanged);
    ASSERT_TRUE(r) << unchanged;
    EXPECT_EQ(*r, config) << unchanged;
  }
  for (const char* malformed : {R"([1])", R"({"activeId":3})", "not json"})
    EXPECT_FALSE(injectLandingProxy(config, malformed)) << malformed;
  auto deep = injectLandingProxy(config, ui::testing::DocumentNestedTooDeeply());
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "landing proxy document is not an object");
  EXPECT_FALSE(injectLandingProxy(Json::parse(R"({"proxies":{}})"), doc));
}

}  // namespace
}  // namespace zelk::app
