// The panel's start-up and network-restored steps against local servers: the remembered API
// address, the host check after a network change (twice, at most once per 3 s, again at once
// after a failure), and the update dialog with its outcomes.
#include "app/panel/panel_action.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"
#include "app/http/test_server.h"
#include "app/remoteconfig/test_fakes.h"
#include "app/state/answering_presenter_testing.h"
#include "app/state/global_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using testing::TestHttpServer;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

// Skips the four characters of "GET " and takes what stands before the next space, so "GET /config
// HTTP/1.1" gives "/config". It holds for GET requests only.
std::string PathOf(const std::string& head) { return head.substr(4, head.find(' ', 4) - 4); }

// Wires a PanelAction to real preferences, a real panel client and a real configuration service.
// Two local servers stand in for the network: storage_ serves the configuration document and api_
// plays the panel host named in it. Time is the member now_, which a test moves by hand.
class PanelActionTest : public ::testing::Test {
 protected:
  // The storage handler names api_, which is constructed after storage_. That works because the
  // address is read when a request arrives, not while the fixture is being built.
  PanelActionTest()
      : storage_([this](const std::string& head) -> std::optional<std::string> {
          if (PathOf(head).starts_with("/config")) {
            return TestHttpServer::Reply(200, ui::Json{{"hosts", {api_.url("")}}, {"type", "v2board"}}.dump());
          }
          return TestHttpServer::Reply(404, "");
        }),
        api_([this](const std::string& head) -> std::optional<std::string> {
          // Counted before the path is looked at, so a request that ends in 404 counts too.
          ++probes_;
          if (PathOf(head) != "/api/v1/guest/comm/config") return TestHttpServer::Reply(404, "");
          return TestHttpServer::Reply(api_status_, R"({"data":{}})");
        }) {}

  // The order follows the references: the secure preferences need the preferences, the panel
  // client needs the secure preferences, and the service needs all three. A file left under the
  // same process id is removed first, so that no remembered address leaks into a test.
  void SetUp() override {
    path_ = ::testing::TempDir() + "/panel_action_" + std::to_string(::getpid()) + ".json";
    std::filesystem::remove(path_);
    prefs_ = std::make_unique<Preferences>(path_);
    secure_ = std::make_unique<SecurePreferences>(*prefs_, cipher_);
    panel_ = std::make_unique<PanelApi>(*secure_, PanelApi::Options{});
    ConfigServiceOptions o;
    o.sources = {storage_.url("/config")};
    o.browserUserAgent = [] { return std::string("browser/1"); };
    o.fetchWait = 5s;
    service_ = std::make_unique<ConfigService>(std::move(o), *prefs_, *secure_, *panel_, proxy_);
    globalState().SetPresenter(presenter_);
  }
  // The action holds bare pointers to the service, the client and the preferences, so it goes
  // first. The presenter sits in the global state and is taken out there, or it would stay in
  // place for later tests.
  void TearDown() override {
    action_.reset();
    globalState().SetPresenter(nullptr);
    service_.reset();
    std::filesystem::remove(path_);
  }
  // Completes the links a test has filled in and replaces the action of an earlier call. The
  // service, panel, secure preferences, clock and three delays set here overwrite whatever the
  // test put there; its other links stay.
  PanelAction& Make(PanelActionLinks links = {}) {
    links.service = service_.get();
    links.panel = panel_.get();
    links.secure = secure_.get();
    // Reads now_ at each call, so a test can move the time of an action that already exists.
    links.now = [this] { return now_; };
    links.hostRetryDelay = 10ms;
    links.restoredSettleDelay = 1ms;
    links.uiReadyDelay = 20ms;
    action_ = std::make_unique<PanelAction>(std::move(links));
    return *action_;
  }

  // The status and the counter are declared before the servers, so they exist before the handlers
  // that use them and outlive them. A test changes api_status_ to make the host fail or recover.
  std::atomic<int> api_status_{200};
  std::atomic<int> probes_{0};
  TestHttpServer storage_;
  TestHttpServer api_;
  PrefsCipher cipher_{ui::Sha256("panel action test")};
  std::string path_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<SecurePreferences> secure_;
  std::unique_ptr<PanelApi> panel_;
  testing::FakeProxy proxy_;
  std::unique_ptr<ConfigService> service_;
  // Accepts dialogs until a test sets its answer to false, and records them in dialogs.
  std::shared_ptr<testing::AnsweringPresenter> presenter_ = std::make_shared<testing::AnsweringPresenter>(true);
  ui::TimePoint now_ = ui::Clock::now();
  std::unique_ptr<PanelAction> action_;
};

// The client is built with empty options, so it knows no panel kind and updateBaseUrl keeps the
// address as given. The second restore must leave the address set in between alone.
TEST_F(PanelActionTest, TheRememberedApiAddressComesBackOnlyWhenTheClientHasNone) {
  ASSERT_EQ(ui::testing::Wait(secure_->setString("api_base_url", "https://api.test/api/v1")), true);
  PanelAction& action = Make();
  ASSERT_TRUE(RunSync(action.restorePanelCache()));
  EXPECT_EQ(panel_->apiBaseUrl(), "https://api.test/api/v1");
  panel_->updateBaseUrl("https://other.test/api/v1");
  ASSERT_TRUE(RunSync(action.restorePanelCache()));
  EXPECT_EQ(panel_->apiBaseUrl(), "https://other.test/api/v1");
}

// On the hand-moved clock the calls come at 0 s (fails), 1 s (succeeds), 3.9 s and 4.1 s. The
// third is 2.9 s after the accepted one and is dropped; the fourth is 3.1 s after it and runs.
TEST_F(PanelActionTest, ARestoredNetworkChecksTheHostsAtMostOncePerThreeSeconds) {
  PanelAction& action = Make();
  std::vector<std::string> warnings;
  int attempts = 0;
  // An attempt is recognised by its exact log line, so a change of that wording in the action has
  // to be made here as well.
  auto previous = ui::commonPrint().SetSink([&](ui::PrintLevel level, const std::string& line) {
    if (line == "[网络恢复] 补拉 OSS / 订阅") ++attempts;
    if (level == ui::PrintLevel::warning) warnings.push_back(line);
  });
  // The host fails: checked twice, and the next change may try again at once.
  api_status_ = 503;
  ASSERT_TRUE(RunSync(action.onNetworkRestored(), 30s));
  EXPECT_EQ(attempts, 1);
  // A lower bound, since the counter takes in whatever request reaches the API server, not only
  // the two host checks.
  EXPECT_GE(probes_.load(), 2);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "[网络恢复] host 未就绪，等待下次连通性变化再试"),
            warnings.end());
  EXPECT_FALSE(panel_->apiBaseUrl().has_value());
  // The host answers: found and handed to the panel client.
  api_status_ = 200;
  // One second is well inside the 3 s limit, so this call runs only because a failed attempt does
  // not start the waiting time.
  now_ += 1s;
  ASSERT_TRUE(RunSync(action.onNetworkRestored(), 30s));
  EXPECT_EQ(attempts, 2);
  // The configuration names the bare host; the address handed to the client has /api/v1 added.
  EXPECT_EQ(panel_->apiBaseUrl(), api_.url("/api/v1"));
  // Within 3 s of the accepted call nothing happens; after them it runs again.
  const int probesBefore = probes_;
  now_ += 2900ms;
  ASSERT_TRUE(RunSync(action.onNetworkRestored(), 30s));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(probes_.load(), probesBefore);
  now_ += 200ms;
  ASSERT_TRUE(RunSync(action.onNetworkRestored(), 30s));
  EXPECT_EQ(attempts, 3);
  // The sink above writes to locals of this test, so the earlier one has to be back before they go
  // out of scope.
  ui::commonPrint().SetSink(std::move(previous));
}

TEST_F(PanelActionTest, TheUpdateDialogLeadsToTheDownloadFlowWhenAccepted) {
  struct Run {
    std::string link;
    bool force;
    std::string version;
  };
  std::vector<Run> runs;
  int shown = 0;
  PanelActionLinks links;
  links.silentLaunch = [] { return true; };
  links.showWindow = [&] { ++shown; };
  // Records the call instead of downloading. The fourth argument is not looked at.
  links.runDownloadFlow = [&](std::string link, bool force, std::string version,
                              std::optional<std::string>) -> ui::Task<void> {
    runs.push_back({link, force, version});
    co_return;
  };
  PanelAction& action = Make(std::move(links));

  ASSERT_TRUE(RunSync(action.checkUpdateResultHandle(ui::Json{
      {"version", "2.1.0"}, {"body", "notes"}, {"download_url", "https://dl.test/a.deb"}, {"forceUpdate", false}})));
  ASSERT_EQ(presenter_->dialogs.size(), 1u);
  const auto& [dialog, dismissible] = presenter_->dialogs[0];
  EXPECT_EQ(dialog.title, "2.1.0");
  EXPECT_EQ(dialog.message, "notes");
  EXPECT_EQ(dialog.actions, (std::vector<Dialog::Action>{{"Cancel", false}, {"Update", true}}));
  EXPECT_TRUE(dismissible);
  EXPECT_EQ(shown, 1) << "a silent launch shows the window first";
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].link, "https://dl.test/a.deb");
  EXPECT_FALSE(runs[0].force);

  // Forced, without notes, version or link: no way around it, the defaults shown.
  ASSERT_TRUE(RunSync(action.checkUpdateResultHandle(ui::Json{{"forceUpdate", "1"}})));
  const auto& [forced, forcedDismissible] = presenter_->dialogs[1];
  EXPECT_EQ(forced.title, "New version");
  EXPECT_EQ(forced.message, "New version available");
  EXPECT_EQ(forced.actions, (std::vector<Dialog::Action>{{"Update", true}}));
  EXPECT_FALSE(forcedDismissible);
  ASSERT_EQ(runs.size(), 2u);
  // A missing link does not stop the flow: it is started with an empty text.
  EXPECT_EQ(runs[1].link, "");
  EXPECT_TRUE(runs[1].force);

  // Declined: no download.
  presenter_->answer = false;
  ASSERT_TRUE(RunSync(action.checkUpdateResultHandle(ui::Json{{"version", "2.2.0"}})));
  EXPECT_EQ(runs.size(), 2u);
}

// An absent result means that nothing newer was found. The automatic check must stay silent about
// it, while a user who asked gets an answer.
TEST_F(PanelActionTest, NoNewerVersionIsToldOnlyWhenTheUserAsked) {
  PanelAction& action = Make();
  ASSERT_TRUE(RunSync(action.checkUpdateResultHandle(std::nullopt, /*isUser=*/false)));
  EXPECT_TRUE(presenter_->dialogs.empty());
  ASSERT_TRUE(RunSync(action.checkUpdateResultHandle(std::nullopt, /*isUser=*/true)));
  ASSERT_EQ(presenter_->dialogs.size(), 1u);
  EXPECT_EQ(presenter_->dialogs[0].first.title, "Check for updates");
  EXPECT_EQ(presenter_->dialogs[0].first.message, "The current application is already the latest version");
}

TEST_F(PanelActionTest, TheAutomaticCheckRunsAfterTheUiIsReadyOnlyWhenSwitchedOn) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    // Both rounds share one presenter, so the dialogs of the round before must not be counted
    // again.
    presenter_->dialogs.clear();
    int checks = 0;
    PanelActionLinks links;
    links.autoCheckUpdate = [on] { return on; };
    links.checkForUpdate = [&]() -> ui::Task<std::optional<ui::Json>> {
      ++checks;
      co_return ui::Json{{"version", "9.9.9"}, {"body", "b"}};
    };
    Make(std::move(links)).scheduleAutoCheckUpdateAfterUiReady();
    EXPECT_EQ(checks, 0) << "not before the UI is ready";
    if (on) {
      EXPECT_TRUE(RunLoopUntil([&] { return !presenter_->dialogs.empty(); }, 20s));
    } else {
      // Nothing can be waited for when no check is expected, so the loop runs for ten times the 20
      // ms delay to give an unwanted check time to show up.
      RunLoopFor(200ms);
    }
    EXPECT_EQ(checks, on ? 1 : 0);
    EXPECT_EQ(presenter_->dialogs.size(), on ? 1u : 0u);
    // The links refer to this round's counter, so the action must be gone before the round ends.
    action_.reset();
  }
}

}  // namespace
}  // namespace zelk::app
