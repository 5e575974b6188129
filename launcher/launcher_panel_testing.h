// What the launcher's tests of the account panel share: the window's picture, the keyboard and
// the pointer (shot.h, keyboard.h), and a fixture that serves the tests' own panel through the
// remote configuration the deployment names. Include it last:
// Xlib defines macros (Bool, Status) that other headers use as names.
#pragma once

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/panel/test_panel.h"
#include "app/prefs/preferences.h"
#include "launcher/launcher_testing.h"

#include "launcher/keyboard.h"
#include "launcher/shot.h"

namespace launcher_testing {

using zelk::app::testing::TestPanel;

// The middle of the stopped connect button's gradient (the light scheme of the default theme
// colour, from its primary colour towards the primary container).
inline Pixel ConnectStopped() { return {38, 118, 189}; }

class LauncherPanel : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    ASSERT_TRUE(keys_.ready()) << "the test reaches the virtual display";
  }
  void TearDown() override {
    if (panel_) panel_->holdDownloads(false);
    LauncherTest::TearDown();
  }

  // The deployment names the test's remote configuration, which names the panel.
  void ServePanel(TestPanel::Kind kind) {
    panel_ = std::make_unique<TestPanel>(kind);
    // No notice of the day pops up over the dashboard that these tests press.
    panel_->notices = zelk::ui::Json::array();
    ServeRemote({panel_->entry()}, kind);
  }
  // The remote configuration of these hosts (and embedded proxies), from now on.
  void ServeRemote(const std::vector<std::string>& hosts, TestPanel::Kind kind, zelk::ui::Json proxies = nullptr) {
    zelk::ui::Json remote{{"hosts", hosts},
                          {"type", kind == TestPanel::Kind::ppanel ? "davive" : "v2board"},
                          {"SubscribeUa", "zelk-e2e"}};
    if (!proxies.is_null()) remote["proxies"] = std::move(proxies);
    {
      std::lock_guard lock(remote_mu_);
      remote_ = remote.dump();
    }
    if (source_) return;
    source_ =
        std::make_unique<zelk::app::testing::TestHttpServer>([this](const std::string&) -> std::optional<std::string> {
          std::lock_guard lock(remote_mu_);
          return zelk::app::testing::TestHttpServer::Reply(200, remote_);
        });
    const std::string deployment = home_ + "/deployment.json";
    std::ofstream(deployment) << zelk::ui::Json{{"remoteConfigSources", {source_->url("/config.json")}}}.dump();
    ::setenv("ZELKCLOUD_DEPLOYMENT", deployment.c_str(), 1);
  }

  // A first start's settings: no profile yet, the system proxy off.
  void SeedSettings(int mixedPort, bool autoRun = true, zelk::app::Mode mode = zelk::app::Mode::rule) {
    zelk::app::Preferences prefs(data_ + "/shared_preferences.json");
    SaveSettings(prefs, mixedPort, /*systemProxy=*/false, std::nullopt, autoRun, mode);
  }

  bool LogHas(const std::string& text) { return Slurp(log_).find(text) != std::string::npos; }
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return WaitFor([&] { return LogHas(text); }, limit);
  }
  // The pointer over the window gives it the keyboard (no window manager runs).
  void FocusWindow(const std::string& id) {
    auto g = Geometry(id);
    keys_.MoveTo(g[0] + g[2] * 3 / 4, g[1] + 60);
  }
  size_t Count(const std::string& suffix) { return panel_->count(suffix); }

  Keyboard keys_;
  std::unique_ptr<TestPanel> panel_;
  std::mutex remote_mu_;
  std::string remote_;
  std::unique_ptr<zelk::app::testing::TestHttpServer> source_;
};

}  // namespace launcher_testing
