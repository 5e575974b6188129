// The panel client of the tests: a configuration service whose only source names the tests'
// own panel (of the kind the test is run for), the client, its ppanel twin and the session,
// over preferences of the test's own.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/panel/davive_http.h"
#include "app/panel/session_auth.h"
#include "app/panel/test_panel.h"
#include "app/remoteconfig/test_fakes.h"

namespace zelk::app::testing {

using ui::Json;
using ui::testing::RunSync;

// The client against the tests' panel: preferences of the test's own, the configuration
// service whose only source names the panel, and the client attached to it.
class PanelClientTest : public ::testing::TestWithParam<TestPanel::Kind> {
 protected:
  // The client and the service need each other. The client is made first with a callback that
  // looks up config_ at each call, then the service takes the client by reference, and attach()
  // closes the circle. The callback must not run before config_ is set.
  void SetUp() override {
    path_ = ::testing::TempDir() + "/panel_session_" + std::to_string(::getpid()) + ".json";
    std::filesystem::remove(path_);
    prefs_ = std::make_unique<Preferences>(path_);
    secure_ = std::make_unique<SecurePreferences>(*prefs_, cipher_);
    panel_ = std::make_unique<TestPanel>(GetParam());
    bool ppanel = GetParam() == TestPanel::Kind::ppanel;
    // The source answers with doc_ as it stands at the time of the request, so a test can change
    // the configuration by assigning a new text.
    doc_ = Json{{"hosts", {panel_->entry()}}, {"type", ppanel ? "davive" : "v2board"}, {"SubscribeUa", "zelk-test"}}
               .dump();
    source_ = std::make_unique<TestHttpServer>(
        [this](const std::string&) -> std::optional<std::string> { return TestHttpServer::Reply(200, doc_); });
    ApiService::Hooks hooks;
    hooks.browserUserAgent = [] { return std::string("Mozilla/5.0 test"); };
    // Three waits of 5 ms, so that a test that goes through the replays stays quick.
    hooks.replayDelays = {std::chrono::milliseconds(5), std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
    api_ = std::make_unique<ApiService>(
        *secure_, PanelApi::Options{[this]() -> const std::optional<RemoteConfig>& { return config_->current(); }, ""},
        std::move(hooks));
    ConfigServiceOptions options;
    options.sources = {source_->url("/config.json")};
    options.browserUserAgent = [] { return std::string("Mozilla/5.0 test"); };
    config_ = std::make_unique<ConfigService>(options, *prefs_, *secure_, *api_, proxy_);
    api_->attach(*config_, proxy_);
  }
  // The service holds a reference to the client and therefore goes first.
  void TearDown() override {
    config_.reset();
    api_.reset();
    std::filesystem::remove(path_);
  }
  bool Ppanel() const { return GetParam() == TestPanel::Kind::ppanel; }

  PrefsCipher cipher_{ui::Sha256("panel session test")};
  std::string path_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<SecurePreferences> secure_;
  std::unique_ptr<TestPanel> panel_;
  std::string doc_;
  std::unique_ptr<TestHttpServer> source_;
  FakeProxy proxy_;
  std::unique_ptr<ApiService> api_;
  std::unique_ptr<ConfigService> config_;
};

// Adds the ppanel twin and a signed-in session to the client. What the session asks of the rest of
// the program is answered by small links that count their calls, so a test can tell what a login
// or a lost session set off.
class PanelSessionTest : public PanelClientTest {
 protected:
  void SetUp() override {
    PanelClientTest::SetUp();
    davive_ = std::make_unique<DaviveHttp>(*api_);
    // The hook finds davive_ through the fixture. That object stays until the fixture itself is
    // destroyed, so the hook remains usable while the client is taken down.
    api_->hooks().clearDaviveCaches = [this] { davive_->clearCaches(); };
    PanelSessionLinks links;
    // Succeeds without doing anything but counting; the link below for the profile does the same.
    links.clearAccountState = [this]() -> ui::Task<ui::Result<void>> {
      ++account_clears_;
      co_return ui::Result<void>{};
    };
    links.deleteSubscriptionProfile = [this]() -> ui::Task<ui::Result<bool>> {
      ++profile_deletes_;
      co_return true;
    };
    links.showLogin = [this] { ++logins_shown_; };
    links.foreground = [this] { return foreground_; };
    // A load that brings no document is handed on as an absent value, not as an error.
    links.loadDaviveSiteData = [this]() -> ui::Task<std::optional<Json>> {
      auto site = co_await davive_->loadSiteConfigForWithdraw();
      co_return site ? std::optional<Json>(*site) : std::nullopt;
    };
    links.nowMillis = [this] { return now_ms_; };
    session_ = std::make_unique<PanelSession>(*api_, *secure_, *prefs_, std::move(links));
    // The base class only builds the objects. The hosts are checked here, and if that fails the
    // test body is not run.
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
  }
  // The session refers to the client and the preferences, so it goes before the base class takes
  // the client down.
  void TearDown() override {
    session_.reset();
    PanelClientTest::TearDown();
  }
  // Turns the outcome into one text, a fixed ok mark or the error message, so that a test can
  // compare it in a single line. The email and password given here replace those in extra, which
  // carries the other login fields.
  std::string Login(std::string email, std::string password, LoginInput extra = {}) {
    extra.email = std::move(email);
    extra.password = std::move(password);
    auto r = RunSync(session_->login(extra), std::chrono::seconds(60)).value();
    return r ? "<ok>" : r.error().Message();
  }
  // Sends an account request straight through the client, past the session. The path differs by
  // panel kind, and only the v2board one starts with a slash.
  ui::Result<PanelResponse> UserInfo() {
    PanelRequest r;
    r.path = GetParam() == TestPanel::Kind::v2board ? "/user/info" : "public/user/info";
    return RunSync(api_->send(r)).value();
  }
  std::unique_ptr<DaviveHttp> davive_;
  std::unique_ptr<PanelSession> session_;
  int account_clears_ = 0, profile_deletes_ = 0, logins_shown_ = 0;
  bool foreground_ = true;
  // Milliseconds, read through the nowMillis link; time stands still until a test changes it.
  int64_t now_ms_ = 1'800'000'000'000;
};

}  // namespace zelk::app::testing
