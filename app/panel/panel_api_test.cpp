/*
 * Checks two separate pieces: how PanelApi shapes and remembers its base URL, and how
 * EmbeddedProxyService chooses between a direct connection and the local port. Both read their
 * surroundings through callbacks, so the tests change a variable between calls and expect the same
 * object to follow.
 */
#include "app/panel/panel_api.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/http/test_server.h"
#include "app/panel/embedded_proxy_service.h"

namespace zelk::app {
namespace {

using testing::TestHttpServer;
using ui::Json;
using ui::testing::RunSync;

class PanelApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "/panel_api_" + std::to_string(::getpid()) + ".json";
    std::filesystem::remove(path_);
    prefs_ = std::make_unique<Preferences>(path_);
    secure_ = std::make_unique<SecurePreferences>(*prefs_, cipher_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  // Throws on a document that is no valid configuration, which fails the test at that point.
  RemoteConfig Config(Json doc) { return RemoteConfig::fromJson(doc).value(); }

  PrefsCipher cipher_{ui::Sha256("panel test")};
  std::string path_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<SecurePreferences> secure_;
  std::optional<RemoteConfig> current_;
};

TEST_F(PanelApiTest, TheBaseUrlIsNormalisedForPpanelAndRemembered) {
  PanelApi panel(*secure_, {[this]() -> const std::optional<RemoteConfig>& { return current_; }, ""});
  panel.updateBaseUrl(" https://api.example/api/v1 ");
  EXPECT_EQ(panel.apiBaseUrl(), "https://api.example/api/v1");
  current_ = Config({{"hosts", {"a"}}, {"type", "davive"}});
  panel.updateBaseUrl("https://site.example");
  EXPECT_EQ(panel.apiBaseUrl(), "https://site.example/v1/");
  EXPECT_EQ(RunSync(secure_->getString("api_base_url")).value(), "https://site.example/v1/");
  // A search backwards from position 0 can match only at the very start, so this says that the raw
  // preference begins with "enc1:" and is not the plain address.
  EXPECT_NE(prefs_->getString("api_base_url").value_or("").rfind("enc1:", 0), std::string::npos);
  panel.updateBaseUrl(std::nullopt);
  EXPECT_EQ(panel.apiBaseUrl(), std::nullopt);
  EXPECT_EQ(RunSync(secure_->getString("api_base_url")).value(),
            "https://site.example/v1/");  // kept for the next start
}

// Walks through the conditions for using the port 7890: the service must be attached, the host
// must not be the loopback address, and the state must not be suspended. If one of them fails the
// answer is DIRECT.
TEST(EmbeddedProxyRoute, PicksThePortByState) {
  ProxyRuleState state{true, false, 7890, {}, false};
  bool attached = false;
  EmbeddedProxyService::Options o;
  // Both callbacks refer to the locals above, so the changes below are seen without a new service.
  o.reader = [&] { return state; };
  o.attached = [&] { return attached; };
  CoreController idle(nullptr, {"", ""});  // the route never reaches the core
  EmbeddedProxyService proxy(idle, o);
  EXPECT_EQ(proxy.findProxy("http://api.example/x"), "DIRECT");  // not attached yet
  attached = true;
  EXPECT_EQ(proxy.findProxy("http://api.example/x"), "PROXY localhost:7890");
  EXPECT_EQ(proxy.findProxy("http://127.0.0.1:9/x"), "DIRECT");
  state.suspend = true;
  EXPECT_EQ(proxy.findProxy("http://api.example/x"), "DIRECT");
}

}  // namespace
}  // namespace zelk::app
