/*
 * Drives the embedded proxy against a scripted core and checks the calls it receives, the file
 * left on disk and the routes findProxy gives. The fixture supplies a core that accepts
 * everything, and each test scripts the delays and then breaks or changes one thing. The number of
 * setupConfig calls is the main evidence: it tells a full write and apply from a mere restart of
 * the listeners. The global lastConfigMd5 stands for a main profile applied in between.
 */
#include "app/panel/embedded_proxy_service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/core/controller/scripted_core_testing.h"
#include "app/state/global_state.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedCore;
using ui::Json;
using ui::testing::RunSync;

// The server lies in a range reserved for documentation; the core is scripted, so no proxy is
// contacted.
Json Entry(const char* name, const char* type = "ss") {
  return Json{{"name", name}, {"type", type}, {"server", "198.51.100.1"}};
}
// Without a value the reply stands for a proxy that did not answer. The service goes by the name
// it asked for, so the name in the reply does not affect the choice.
Json DelayOf(const std::string& name, std::optional<int> value) {
  Json d{{"name", name}, {"url", "u"}};
  if (value) d["value"] = *value;
  return d;
}

// Holds the scripted core, the controller over it and the state the service's callbacks read. The
// service is created on first use, so a test can set its members before or after that.
class EmbeddedProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The kernel's disk key of the source tree, as the core of the tests reads it (an absolute
    // path: the tests run from the build folder, and __FILE__ is relative to it).
    ::setenv("ZELKCLOUD_CONFIG_KEYS", ::zelk::testing::SourcePath("core/configcrypt/config-keys.json").c_str(), 1);
  }
  void SetUp() override { Fresh(); }
  // A core that accepts everything, an empty data directory and no service yet.
  void Fresh() {
    // The service goes first because it refers to the controller that is replaced below.
    service_.reset();
    core_ = std::make_shared<ScriptedCore>();
    controller_ = std::make_unique<CoreController>(nullptr, CoreControllerPaths{"", ""}, core_);
    // The process id keeps test processes that run at the same time out of each other's directory.
    home_ = fs::path(::testing::TempDir()) / ("embedded_proxy_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    // An empty text is the core's success answer for setupConfig and changeProxy, while
    // startListener answers with a boolean. No delay is scripted here, so a test that gets as far
    // as the delay tests sets its own.
    core_->Reply(CoreMethod::setupConfig, Json(""));
    core_->Reply(CoreMethod::startListener, Json(true));
    core_->Reply(CoreMethod::changeProxy, Json(""));
    // This state is global and outlives a test, so a checksum left by one would force an extra
    // set-up in the next.
    globalState().lastConfigMd5.reset();
  }
  void TearDown() override { fs::remove_all(home_); }

  // The callbacks capture the fixture and read its members at each call, so a later change to
  // state_, remote_ or attached_ reaches a service that already exists.
  EmbeddedProxyService& Service() {
    if (!service_) {
      EmbeddedProxyService::Options o;
      o.homeDir = home_.string();
      // Differs from the mixed port in state_, so the answer of findProxy shows which of the two
      // proxies was chosen.
      o.port = 17892;
      o.attached = [this] { return attached_; };
      o.reader = [this] { return state_; };
      o.remoteConfig = [this] { return remote_; };
      o.resolveTestUrl = [](const std::string& remote) {
        return remote.empty() ? std::string("http://default.test/204") : remote;
      };
      o.setupPoll = std::chrono::milliseconds(5);
      o.ensureCoreReady = [this]() -> ui::Task<ui::Result<void>> {
        // Noting the set-ups done so far lets a test prove that readying came before the set-up,
        // not just that it happened.
        readied_.push_back(core_->CallCount(CoreMethod::setupConfig));
        if (!core_ready_) co_return ui::Fail(ui::Error::State("the core did not start"));
        co_return ui::Result<void>{};
      };
      service_ = std::make_unique<EmbeddedProxyService>(*controller_, o);
    }
    return *service_;
  }
  // A task that yields no value counts as false, so a run that does not finish cannot pass as
  // enabled.
  bool Enable(Json proxies, std::string testUrl = "http://panel.test/api/v1/guest/comm/config") {
    return RunSync(Service().enableWithProxies(std::move(proxies), std::move(testUrl))).value_or(false);
  }
  // The delay tests asked of the core, as (test URL, proxy name).
  std::vector<std::pair<std::string, std::string>> DelayTests() const {
    std::vector<std::pair<std::string, std::string>> tests;
    for (const auto& [method, args] : core_->calls()) {
      if (method == CoreMethod::asyncTestDelay) tests.emplace_back(args["test-url"], args["proxy-name"]);
    }
    return tests;
  }
  fs::path ConfigFile() const { return home_ / "config.yaml"; }

  fs::path home_;
  std::shared_ptr<ScriptedCore> core_;
  std::unique_ptr<CoreController> controller_;
  bool attached_ = true;
  ProxyRuleState state_{false, false, 7890, {}, false};
  std::optional<RemoteConfig> remote_;
  // Declared after controller_, so it is destroyed before the controller it refers to.
  std::unique_ptr<EmbeddedProxyService> service_;
  bool core_ready_ = true;
  std::vector<int> readied_;  // the core's set-ups done each time it was readied
};

// Of the eight entries three remain: the first "a", "c", and the number 7 as the text "7". The
// second "a" is dropped although its type differs.
TEST_F(EmbeddedProxyTest, KeepsNamedTypedEntriesOnceAndLeavesTheCoreAloneWithoutAny) {
  const Json proxies = Json::array({Entry("a"), Json{{"name", "b"}}, Json{{"type", "ss"}}, Entry("a", "vmess"),
                                    Json{{"name", ""}, {"type", "ss"}}, Json("text"), Entry("c", "trojan"),
                                    Json{{"name", 7}, {"type", "ss"}}});
  EXPECT_EQ(EmbeddedProxyService::normalizeProxies(proxies),
            Json::array({Entry("a"), Entry("c", "trojan"), Json{{"name", "7"}, {"type", "ss"}}}));
  // A non-array, an empty array and an entry without a type all normalise to an empty list, so
  // enabling stops before its first call to the core.
  for (const Json& unusable : {Json(nullptr), Json::array(), Json::array({Json{{"name", "x"}}})}) {
    EXPECT_FALSE(Enable(unusable)) << unusable;
  }
  EXPECT_TRUE(core_->calls().empty());
  EXPECT_FALSE(fs::exists(ConfigFile()));
}

TEST_F(EmbeddedProxyTest, WritesItsOwnConfigurationSelectsTheFastestAndRoutesThroughItsPort) {
  remote_ = RemoteConfig::fromJson(Json{{"hosts", {"a"}}, {"TestUrl", "http://remote.test/204"}}).value();
  globalState().lastConfigMd5 = "main-profile";
  // b answers fastest; c's delay of 0 and d's missing one never win.
  for (auto [name, delay] :
       std::vector<std::pair<const char*, std::optional<int>>>{{"a", 40}, {"b", 12}, {"c", 0}, {"d", std::nullopt}}) {
    // The replies are used up in the order of the calls, which is the order of the names, so each
    // proxy gets its own delay.
    core_->ReplyOnce(CoreMethod::asyncTestDelay, DelayOf(name, delay));
  }
  ASSERT_TRUE(Enable(Json::array({Entry("a"), Entry("b"), Entry("c"), Entry("d")})));
  EXPECT_TRUE(Service().enabled());

  // The document is built directly because the file on disk cannot be read as plain text.
  const Json document = Service().EmbeddedDocument(Json::array({Entry("a"), Entry("b")}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  // The comparison includes the order of the keys, not just their presence.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"mixed-port", "allow-lan", "mode", "log-level", "ipv6", "tcp-concurrent",
                                      "unified-delay", "external-controller", "proxies", "proxy-groups", "rules"}));
  EXPECT_EQ(document["mixed-port"], 17892);
  EXPECT_EQ(document["mode"], "global");
  EXPECT_EQ(document["log-level"], "silent");
  EXPECT_EQ(document["external-controller"], "");
  EXPECT_EQ(document["proxy-groups"], Json::parse(R"([{"name":"GLOBAL","type":"select","proxies":["a","b"]}])"));
  EXPECT_EQ(document["rules"], Json::array({"MATCH,GLOBAL"}));

  // Written sealed over the main profile's file, whose next apply therefore writes again.
  ASSERT_TRUE(fs::exists(ConfigFile()));
  std::ifstream in(ConfigFile());
  const std::string atRest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(atRest.find("GLOBAL"), std::string::npos);
  EXPECT_EQ(globalState().lastConfigMd5, std::nullopt);
  // The set-up starts on "a", the first name, as no delay is known yet; changeProxy then moves the
  // selection to "b" with its 12.
  EXPECT_EQ(core_->LastArguments(CoreMethod::setupConfig),
            Json::parse(R"({"selected-map":{"GLOBAL":"a"},"test-url":"http://remote.test/204"})"));
  EXPECT_EQ(core_->CallCount(CoreMethod::startListener), 1);
  EXPECT_EQ(core_->LastArguments(CoreMethod::changeProxy), Json::parse(R"({"group-name":"GLOBAL","proxy-name":"b"})"));
  // Four proxies times one URL: since some answered the preferred URL, the remote one was not
  // tried.
  EXPECT_EQ(DelayTests().size(), 4u) << "the preferred URL decided";

  EXPECT_EQ(Service().findProxy("http://panel.test/api"), "PROXY localhost:17892");
  // Only the numeric loopback address is exempt, so "localhost" goes through the embedded port.
  EXPECT_EQ(Service().findProxy("http://localhost:9/x"), "PROXY localhost:17892");
  EXPECT_EQ(Service().findProxy("http://127.0.0.1:9/x"), "DIRECT");
  // Starting the user's proxy does not switch it off.
  state_.isStart = true;
  EXPECT_EQ(Service().findProxy("http://panel.test/api"), "PROXY localhost:17892");
  Service().disable();
  EXPECT_EQ(Service().findProxy("http://panel.test/api"), "PROXY localhost:7890");
}

TEST_F(EmbeddedProxyTest, TheSameProxiesAgainOnlyStartTheListenersWhileTheCoreStillHoldsThem) {
  const Json proxies = Json::array({Entry("a")});
  core_->Reply(CoreMethod::asyncTestDelay, DelayOf("a", 30));
  ASSERT_TRUE(Enable(proxies));
  ASSERT_TRUE(Enable(proxies));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 1);
  // One start belongs to the full set-up and one to the second enabling, which skipped the rest.
  EXPECT_EQ(core_->CallCount(CoreMethod::startListener), 2);
  // None answers (a new core process holds nothing): the next attempt applies them again.
  core_->Reply(CoreMethod::asyncTestDelay, DelayOf("a", std::nullopt));
  // This attempt still takes the short way and only then finds no answer. It forgets the applied
  // list, so the extra set-up shows in the next enabling, where the count goes from 1 to 2.
  EXPECT_FALSE(Enable(proxies));
  core_->Reply(CoreMethod::asyncTestDelay, DelayOf("a", 30));
  ASSERT_TRUE(Enable(proxies));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 2);
  ASSERT_TRUE(Enable(proxies));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 2);
  // The user's profile was applied since: the core no longer holds these proxies.
  globalState().lastConfigMd5 = "main-profile";
  ASSERT_TRUE(Enable(proxies));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 3);
  // Other proxies are written as well.
  globalState().lastConfigMd5.reset();
  ASSERT_TRUE(Enable(Json::array({Entry("a"), Entry("b")})));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 4);
  // Another program took the port meanwhile: the listener cannot open again.
  core_->Reply(CoreMethod::startListener, Json(false));
  // The list is the one just applied, so only the listener is tried: the count stays at 4, and the
  // failure still switches the proxy off.
  EXPECT_FALSE(Enable(Json::array({Entry("a"), Entry("b")})));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 4);
  EXPECT_EQ(Service().findProxy("http://panel.test/api"), "DIRECT");
}

TEST_F(EmbeddedProxyTest, FallsBackToTheRemoteTestUrlAndEqualDelaysKeepTheFirst) {
  remote_ = RemoteConfig::fromJson(Json{{"hosts", {"a"}}, {"TestUrl", "http://remote.test/204"}}).value();
  // Neither answers the panel; both answer the remote URL in the same time.
  for (auto delay : {std::optional<int>(), std::optional<int>(0), std::optional<int>(25), std::optional<int>(25)}) {
    core_->ReplyOnce(CoreMethod::asyncTestDelay, DelayOf("x", delay));
  }
  ASSERT_TRUE(Enable(Json::array({Entry("a"), Entry("b")})));
  EXPECT_EQ(DelayTests(),
            (std::vector<std::pair<std::string, std::string>>{{"http://panel.test/api/v1/guest/comm/config", "a"},
                                                              {"http://panel.test/api/v1/guest/comm/config", "b"},
                                                              {"http://remote.test/204", "a"},
                                                              {"http://remote.test/204", "b"}}));
  EXPECT_EQ(core_->LastArguments(CoreMethod::changeProxy)["proxy-name"], "a");

  // Without a preferred URL only the resolved one is tried.
  remote_.reset();
  core_->Reply(CoreMethod::asyncTestDelay, DelayOf("a", 9));
  // An empty preferred URL is left out of the list, and with no remote configuration the resolver
  // supplies the default.
  ASSERT_TRUE(Enable(Json::array({Entry("a")}), ""));
  EXPECT_EQ(DelayTests().back(), (std::pair<std::string, std::string>{"http://default.test/204", "a"}));
}

// Each row breaks one step of an enabling that would otherwise succeed, from the set-up to the
// final selection, and expects the proxy off with requests going direct.
TEST_F(EmbeddedProxyTest, EveryFailureEndsDisabled) {
  struct Row {
    const char* name;
    std::function<void(ScriptedCore&)> script;
  };
  const std::vector<Row> rows = {
      {"no proxy answers", [](ScriptedCore& c) { c.Reply(CoreMethod::asyncTestDelay, DelayOf("a", std::nullopt)); }},
      {"the delay tests time out", [](ScriptedCore& c) { c.Reply(CoreMethod::asyncTestDelay, std::nullopt); }},
      {"the selection is refused", [](ScriptedCore& c) { c.Reply(CoreMethod::changeProxy, Json("proxy not found")); }},
      {"the core refuses the configuration",
       [](ScriptedCore& c) { c.Reply(CoreMethod::setupConfig, Json("not initialized")); }},
      // Another program holds the port: the panel's requests must not go there.
      {"the listener cannot open", [](ScriptedCore& c) { c.Reply(CoreMethod::startListener, Json(false)); }},
      {"the core is gone", [](ScriptedCore& c) { c.Fail(CoreMethod::setupConfig, ui::Error::State("no core")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh core and service for each row, so the call counts start at zero and no scripted
    // failure carries over.
    Fresh();
    core_->Reply(CoreMethod::asyncTestDelay, DelayOf("a", 20));
    // Enabled first, so that the failure has something to switch off.
    ASSERT_TRUE(Enable(Json::array({Entry("a")})));
    row.script(*core_);
    // The list differs from the one enabled above, so every row goes through a second set-up; with
    // the same list that step would be skipped and its failures not reached.
    EXPECT_FALSE(Enable(Json::array({Entry("a"), Entry("b")})));
    EXPECT_FALSE(Service().enabled());
    EXPECT_EQ(Service().findProxy("http://panel.test/api"), "DIRECT");
    EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 2);
  }
  // A refused configuration is written again on the next attempt.
  core_->Reply(CoreMethod::setupConfig, Json(""));
  core_->ClearFailure(CoreMethod::setupConfig);
  EXPECT_TRUE(Enable(Json::array({Entry("a"), Entry("b")})));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 3);
}

TEST_F(EmbeddedProxyTest, TheCoreIsReadiedBeforeItsConfigurationIsWritten) {
  core_->Reply(CoreMethod::asyncTestDelay, DelayOf("a", 15));
  core_ready_ = false;
  // The readying fails before anything is written, hence neither a set-up call nor a file.
  EXPECT_FALSE(Enable(Json::array({Entry("a")})));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 0);
  EXPECT_FALSE(fs::exists(ConfigFile()));
  core_ready_ = true;
  EXPECT_TRUE(Enable(Json::array({Entry("a")})));
  // Two attempts, each readied while the count of set-ups was still 0.
  EXPECT_EQ(readied_, (std::vector<int>{0, 0})) << "each time before the set-up";
}

TEST_F(EmbeddedProxyTest, WhileTheUsersProxyRunsItsKernelIsTestedAndNothingIsWritten) {
  state_.isStart = true;
  core_->Reply(CoreMethod::asyncTestDelay, DelayOf("a", 15));
  ASSERT_TRUE(Enable(Json::array({Entry("a")})));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 0);
  EXPECT_EQ(core_->CallCount(CoreMethod::startListener), 0);
  EXPECT_FALSE(fs::exists(ConfigFile()));
  // The selection is still sent to the core, although the service configured nothing there.
  EXPECT_EQ(core_->LastArguments(CoreMethod::changeProxy)["proxy-name"], "a");
  // Before the window attached, the user's proxy counts as not running.
  service_.reset();
  // isStart remains true, so the set-up that follows is due to the missing attachment alone.
  attached_ = false;
  ASSERT_TRUE(Enable(Json::array({Entry("a")})));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 1);
}

TEST_F(EmbeddedProxyTest, TwoEnablingsAtOnceWriteOneAtATime) {
  core_->Reply(CoreMethod::asyncTestDelay, DelayOf("a", 15));
  // The set-up gets no answer until Release, which keeps the first enabling inside it while the
  // second one runs.
  core_->Hold(CoreMethod::setupConfig);
  ui::TaskScope scope;
  auto first = scope.Start(Service().enableWithProxies(Json::array({Entry("a")}), ""));
  auto second = scope.Start(Service().enableWithProxies(Json::array({Entry("a")}), ""));
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return core_->CallCount(CoreMethod::setupConfig) == 1; }));
  // With a poll of 5 ms, 30 ms lets the waiting call look several times, so a missing wait would
  // show as a second set-up.
  ui::testing::RunLoopFor(std::chrono::milliseconds(30));
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 1) << "the second waits for the first set-up";
  core_->Release(CoreMethod::setupConfig);
  EXPECT_EQ(ui::testing::Wait(first), true);
  EXPECT_EQ(ui::testing::Wait(second), true);
  EXPECT_EQ(core_->CallCount(CoreMethod::setupConfig), 1) << "the second found the proxies applied";
  // One start from the first call's full set-up, one from the second call's short way.
  EXPECT_EQ(core_->CallCount(CoreMethod::startListener), 2);
}

TEST_F(EmbeddedProxyTest, WithoutAConfigurationItFetchesOneAndAFailedFetchGivesFalse) {
  bool fetchFails = true;
  // Built apart from the fixture's service, which sets no fetchConfig. The callbacks left unset
  // here also cover a core taken as ready and a user's proxy that counts as not running.
  EmbeddedProxyService::Options o;
  o.homeDir = home_.string();
  o.remoteConfig = [] { return std::nullopt; };
  o.fetchConfig = [&]() -> ui::Task<ui::Result<RemoteConfig>> {
    if (fetchFails) co_return ui::Fail(ui::Error::State("no source"));
    co_return RemoteConfig::fromJson(Json{{"hosts", {"a"}}, {"proxies", Json::array({Entry("a")})}}).value();
  };
  EmbeddedProxyService service(*controller_, o);
  // The fallback value is the opposite of what is expected, here and below, so a task that yields
  // nothing fails the test.
  EXPECT_FALSE(RunSync(service.enableFromRemoteConfig("")).value_or(true));
  EXPECT_TRUE(core_->calls().empty());
  fetchFails = false;
  core_->Reply(CoreMethod::asyncTestDelay, DelayOf("a", 15));
  EXPECT_TRUE(RunSync(service.enableFromRemoteConfig("")).value_or(false));
}

}  // namespace
}  // namespace zelk::app
