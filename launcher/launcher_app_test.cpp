// The launcher as a user starts it, on the virtual display and private session bus this test
// runs in: the window is mapped, the core process runs and its mixed port answers, and SIGTERM
// ends everything in order (status 0, the core gone, the desktop's proxy settings switched
// off). A start whose stored data is newer than the application shows the error screen, which
// opens with no text selected and copies its details on Enter or Space. The tray menu, as the
// desktop's tray host drives it, switches the desktop's proxy settings to the core and ends the
// application; proxy settings left by a killed application are switched off at the next start;
// a change made just before the end is in the preferences afterwards.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/configcrypt/config_writer.h"
#include "app/database/database.h"
#include "app/database/profiles_dao.h"
#include "app/prefs/preferences.h"
#include "app/profile/profile_paths.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/scripted_server.h"
#include "launcher/launcher_testing.h"
#include "launcher/tray_host.h"

#include "launcher/clipboard.h"
#include "launcher/keyboard.h"
#include "launcher/shot.h"

namespace {

using namespace launcher_testing;

constexpr int64_t kProfileId = 7;
const std::string kProfile = R"(proxies:
  - {name: dead, type: reject}
proxy-groups:
  - {name: Pick, type: select, proxies: [DIRECT, dead]}
rules:
  - MATCH,Pick
)";

// The error screen's title bar (the theme's error colour), the dark box of its notice over the
// light page, and the theme's highlight behind selected text.
constexpr Pixel kErrorColour{204, 0, 0};
constexpr Pixel kNoticeColour{50, 50, 50};
constexpr Pixel kSelectedText{188, 211, 239};

std::string ProxyMode() { return Shell("gsettings get org.gnome.system.proxy mode 2>&1"); }

// A gsettings value without its quotes and line end: "'127.0.0.1'\n" gives 127.0.0.1.
std::string Unquoted(std::string value) {
  while (!value.empty() && (value.back() == '\n' || value.back() == '\'')) value.pop_back();
  if (!value.empty() && value.front() == '\'') value.erase(0, 1);
  return value;
}

class LauncherApp : public launcher_testing::LauncherTest {
 protected:
  // The stored state of a user who connects at start: settings, the profile and its row.
  void SeedConnectingUser(int mixedPort, bool systemProxy = true) {
    zelk::app::Preferences prefs(data_ + "/shared_preferences.json");
    SaveSettings(prefs, mixedPort, systemProxy, kProfileId);
    if (HasFatalFailure()) return;
    auto written = zelk::ui::testing::Wait(
        zelk::app::writeEncryptedConfigFile(zelk::app::profileDiskPath(data_ + "/profiles", kProfileId), kProfile));
    ASSERT_TRUE(written && *written);
    zelk::app::db::Database db({[d = data_] { return d + "/database.sqlite"; }, &prefs});
    zelk::app::Profile profile;
    profile.id = kProfileId;
    profile.label = "Local";
    auto stored = zelk::ui::testing::Wait(db.profilesDao().setAll({profile}));
    ASSERT_TRUE(stored && *stored) << (stored ? stored->error().Text() : "timed out");
    db.close();
    ASSERT_TRUE(zelk::ui::testing::Wait(prefs.setBool("seeded", true)).value_or(false));
  }

  std::string Marker() const { return data_ + "/system_proxy_active.marker"; }

  // A connecting user's launcher started over a disk that takes `flushMs` longer to flush the
  // preferences once the file `disk` exists; then, with it made, the tray's system-proxy item
  // switched on and followed by the desktop's proxy settings. The core's process in `core`.
  void SwitchTheSystemProxyOverADisk(zelk::testing::TrayHost& host, const std::string& disk, int flushMs, pid_t& core) {
    SeedConnectingUser(zelk::testing::FreeLoopbackPort(), /*systemProxy=*/false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(host.ready()) << "the test's tray host owns the watcher's name on the session bus";
    StartLauncher({std::string("LD_PRELOAD=") + ZELK_SLOW_FSYNC_PRELOAD, "ZELK_SLOW_FSYNC_FLAG=" + disk,
                   "ZELK_SLOW_FSYNC_MS=" + std::to_string(flushMs)});
    ASSERT_TRUE(host.WaitForItem(30s)) << Slurp(log_);
    core = WaitCore();
    ASSERT_NE(core, 0) << Slurp(log_);
    std::optional<zelk::testing::TrayMenuEntry> toggle;
    ASSERT_TRUE(WaitFor([&] { return (toggle = host.Find("System proxy")) && toggle->toggleState == 0; }, 30s))
        << Slurp(log_);
    std::ofstream(disk) << "from here on";
    ASSERT_TRUE(host.Click(toggle->id));
    ASSERT_TRUE(WaitFor([&] { return ProxyMode() == "'manual'\n"; }, 10s)) << Slurp(log_);
  }
};

TEST_F(LauncherApp, StartsTheCoreAndEndsInOrderOnSigterm) {
  const int mixedPort = zelk::testing::FreeLoopbackPort();
  SeedConnectingUser(mixedPort);
  ASSERT_FALSE(HasFatalFailure());
  Shell("gsettings set org.gnome.system.proxy mode manual");
  ASSERT_EQ(ProxyMode(), "'manual'\n") << "the desktop proxy settings are writable in this session";
  StartLauncher();
  ASSERT_TRUE(WaitFor([&] { return WindowMapped(); }, 30s)) << Slurp(log_);
  const pid_t core = WaitCore();
  ASSERT_NE(core, 0) << Slurp(log_);
  ASSERT_TRUE(WaitFor([&] { return zelk::testing::LoopbackAccepts(mixedPort); }, 30s)) << Slurp(log_);

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(10s), 0) << Slurp(log_);
  EXPECT_TRUE(WaitFor([&] { return !Alive(core); }, 5s)) << "the core outlived the UI";
  EXPECT_FALSE(zelk::testing::LoopbackAccepts(mixedPort));
  EXPECT_EQ(ProxyMode(), "'none'\n");
  EXPECT_FALSE(fs::exists(Marker()));
  const std::string log = Slurp(log_);
  EXPECT_NE(log.find("received SIGTERM, cleaning up..."), std::string::npos) << log;
  EXPECT_NE(log.find("[APP] exit\n"), std::string::npos) << "the exit reached the core's close\n" << log;
}

// What a user does in the tray: the system-proxy check item points the desktop's proxy settings
// at the core, a client that follows them reaches its server through the core, and the exit
// item ends the application with the settings as they were before.
TEST_F(LauncherApp, TheTrayMenuSwitchesTheSystemProxyAndEndsTheApplication) {
  const int mixedPort = zelk::testing::FreeLoopbackPort();
  SeedConnectingUser(mixedPort, /*systemProxy=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string modeBefore = ProxyMode();
  ASSERT_EQ(modeBefore, "'none'\n");
  zelk::testing::TrayHost host;
  ASSERT_TRUE(host.ready()) << "the test's tray host owns the watcher's name on the session bus";
  StartLauncher();
  ASSERT_TRUE(host.WaitForItem(30s)) << Slurp(log_);
  EXPECT_EQ(host.ItemProcess(), static_cast<uint32_t>(pid_)) << "the item that registered is the launcher's";
  ASSERT_NE(WaitCore(), 0) << Slurp(log_);
  ASSERT_TRUE(WaitFor([&] { return zelk::testing::LoopbackAccepts(mixedPort); }, 30s)) << Slurp(log_);

  // The switches of a running proxy appear in the menu once the core runs.
  std::optional<zelk::testing::TrayMenuEntry> toggle;
  ASSERT_TRUE(WaitFor([&] { return (toggle = host.Find("System proxy")) && toggle->toggleState == 0; }, 30s))
      << Slurp(log_);
  EXPECT_EQ(ProxyMode(), "'none'\n") << "the system proxy stays off until the user asks";
  ASSERT_TRUE(host.Click(toggle->id));
  ASSERT_TRUE(WaitFor([&] { return ProxyMode() == "'manual'\n"; }, 10s)) << Slurp(log_);
  EXPECT_TRUE(WaitFor([&] { return (toggle = host.Find("System proxy")) && toggle->toggleState == 1; }, 10s))
      << "the menu shows the check mark";
  // The marker follows a start that succeeded: the desktop's mode key is only the first of the
  // settings that start writes.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(Marker()); }, 10s)) << "the marker of a running system proxy";

  // A client configured from the desktop's settings, as a browser would be.
  const std::string proxyHost = Unquoted(Shell("gsettings get org.gnome.system.proxy.http host 2>&1"));
  const std::string port = Unquoted(Shell("gsettings get org.gnome.system.proxy.http port 2>&1"));
  EXPECT_EQ(proxyHost, "127.0.0.1");
  EXPECT_EQ(port, std::to_string(mixedPort));
  zelk::testing::ScriptedServer server(
      {{.until = "\r\n\r\n",
        .write = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nfrom the test"}});
  ASSERT_NE(server.Port(), 0);
  // curl never falls back to a direct connection: the port it reports is the proxy's.
  const std::string body =
      Shell("curl -s --max-time 10 --noproxy '' -w ' via %{remote_port}' -x http://" + proxyHost + ":" + port +
            " http://127.0.0.1:" + std::to_string(server.Port()) + "/through-the-tray 2>&1");
  EXPECT_EQ(body, "from the test via " + std::to_string(mixedPort)) << Slurp(log_);
  EXPECT_NE(server.Received().find("GET /through-the-tray HTTP/1.1\r\n"), std::string::npos) << server.Received();

  std::optional<zelk::testing::TrayMenuEntry> exit = host.Find("Exit");
  ASSERT_TRUE(exit);
  const pid_t core = cores_.back();
  ASSERT_TRUE(host.Click(exit->id));
  EXPECT_EQ(WaitExit(10s), 0) << Slurp(log_);
  EXPECT_TRUE(WaitFor([&] { return !Alive(core); }, 5s)) << "the core outlived the UI";
  EXPECT_EQ(ProxyMode(), modeBefore);
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_NE(Slurp(log_).find("[APP] exit\n"), std::string::npos) << Slurp(log_);
}

// A killed application cannot restore the desktop's proxy settings; its marker makes the next
// start do it.
TEST_F(LauncherApp, TheNextStartSwitchesOffTheProxyAKilledApplicationLeftOn) {
  const int mixedPort = zelk::testing::FreeLoopbackPort();
  SeedConnectingUser(mixedPort);
  ASSERT_FALSE(HasFatalFailure());
  StartLauncher();
  const pid_t core = WaitCore();
  ASSERT_NE(core, 0) << Slurp(log_);
  ASSERT_TRUE(WaitFor([&] { return ProxyMode() == "'manual'\n" && fs::exists(Marker()); }, 30s)) << Slurp(log_);

  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  EXPECT_EQ(WaitExit(10s), 128 + SIGKILL);
  ::kill(core, SIGKILL);  // it may have ended with its launcher already
  ASSERT_TRUE(WaitFor([&] { return !Alive(core); }, 5s));
  EXPECT_EQ(ProxyMode(), "'manual'\n") << "nothing was left to restore the settings";
  ASSERT_TRUE(fs::exists(Marker()));

  // The next start connects no more: what switches the proxy off is the recovery.
  {
    zelk::app::Preferences prefs(data_ + "/shared_preferences.json");
    const auto stored = prefs.getConfigMap();
    ASSERT_TRUE(stored);
    auto config = zelk::app::Config::realFromJson(&*stored);
    ASSERT_TRUE(config);
    config->appSettingProps.autoRun = false;
    ASSERT_TRUE(zelk::ui::testing::Wait(prefs.saveConfig(*config)).value_or(false));
  }
  StartLauncher();
  EXPECT_TRUE(WaitFor(
      [&] {
        return Slurp(log_).find("detected stale system proxy from abnormal exit, recovering network") !=
               std::string::npos;
      },
      30s))
      << Slurp(log_);
  EXPECT_TRUE(WaitFor([&] { return ProxyMode() == "'none'\n" && !fs::exists(Marker()); }, 10s)) << Slurp(log_);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(10s), 0) << Slurp(log_);
}

// A change made in the tray just before the session ends reaches the preferences file though
// the disk is slow to flush it: the exit, which ends the process without destructors, writes
// the preferences' last change once the write still running is done, instead of cutting it
// off (which kept the old file and left a temporary beside it).
TEST_F(LauncherApp, ATrayChangeJustBeforeTheEndIsInThePreferencesOnASlowDisk) {
  zelk::testing::TrayHost host;
  pid_t core = 0;
  // Two flushes of 1.5 s (the one running and the last change's) fit in the exit's wait.
  SwitchTheSystemProxyOverADisk(host, home_ + "/slow-disk", 1500, core);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(30s), 0) << Slurp(log_);

  zelk::app::Preferences prefs(data_ + "/shared_preferences.json");
  const auto stored = prefs.getConfigMap();
  ASSERT_TRUE(stored);
  auto config = zelk::app::Config::realFromJson(&*stored);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->networkProps.systemProxy) << "the change made just before the end";
  for (const auto& entry : fs::directory_iterator(data_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("shared_preferences.json.tmp-"))
        << "a write cut off left " << entry.path();
  }
}

// A disk that hangs while the preferences are written (a flush that does not return) does not
// hold up the end: SIGTERM ends the application in order, its exit waiting for the file only a
// few seconds, and the core with it.
TEST_F(LauncherApp, SigtermEndsTheApplicationWhileThePreferencesDiskHangs) {
  zelk::testing::TrayHost host;
  pid_t core = 0;
  SwitchTheSystemProxyOverADisk(host, home_ + "/hung-disk", 3'600'000, core);  // an hour: a flush that hangs
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // The exit's own steps take up to about 10 s on a loaded machine; the wait for the file adds 5.
  EXPECT_EQ(WaitExit(40s), 0) << Slurp(log_);
  EXPECT_TRUE(WaitFor([&] { return !Alive(core); }, 10s)) << "the core outlived the UI";
  EXPECT_EQ(ProxyMode(), "'none'\n") << "the desktop's proxy settings are switched off as ever";
}

TEST_F(LauncherApp, AFailingStartShowsTheErrorScreen) {
  zelk::app::Preferences prefs(data_ + "/shared_preferences.json");
  ASSERT_TRUE(zelk::ui::testing::Wait(prefs.setInt("version", 2)).value_or(false));
  Keyboard keys;
  Clipboard clipboard;
  ASSERT_TRUE(keys.ready() && clipboard.ready()) << "the test reaches the virtual display";
  StartLauncher();
  ASSERT_TRUE(WaitFor([&] { return WindowMapped(); }, 30s)) << Slurp(log_);
  EXPECT_TRUE(
      WaitFor([&] { return Slurp(log_).find("Local data version 2 is newer than 1.") != std::string::npos; }, 10s))
      << Slurp(log_);
  EXPECT_EQ(CoreChildOf(pid_), 0) << "the root application never started the core";

  // The screen as it opens, once its title bar is drawn in the error colour: none of its text
  // is selected.
  const std::string id = WindowId();
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  std::optional<Shot> opened;
  ASSERT_TRUE(WaitFor(
      [&] {
        opened = Shot::Take(id, "init-error-opened");
        return opened && opened->HasBlock(kErrorColour, 200, 16);
      },
      30s));
  EXPECT_FALSE(opened->HasBlock(kSelectedText, 60, 3)) << "the screen opens with its text selected";
  // The copy button has the first focus: Enter and Space copy at once, without a Tab first.
  // No window manager runs: the pointer over the window gives it the keyboard.
  const auto g = Geometry(id);
  keys.MoveTo(g[0] + g[2] / 2, g[1] + g[3] / 2);
  const struct {
    const char* name;
    KeySym key;
  } presses[] = {{"enter", XK_Return}, {"space", XK_space}};
  for (const auto& press : presses) {
    SCOPED_TRACE(press.name);
    clipboard.TakeOver();
    ASSERT_TRUE(WaitFor(
        [&] {
          auto shot = Shot::Take(id, "init-error-before-" + std::string(press.name));
          return shot && !shot->HasBlock(kNoticeColour, 120, 6);
        },
        10s))
        << "the notice of an earlier copy ends after its 2 s";
    keys.Press(press.key);
    ASSERT_TRUE(WaitFor([&] { return !clipboard.OwnedByTest(); }, 10s)) << "the key copied nothing";
    const std::optional<std::string> text = clipboard.Text(10s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->rfind("=== ERROR ===\n", 0), 0u) << *text;
    EXPECT_NE(text->find("Local data version 2 is newer than 1."), std::string::npos) << *text;
    EXPECT_NE(text->find("\n\n=== STACK TRACE ===\n"), std::string::npos) << *text;
    EXPECT_TRUE(WaitFor(
        [&] {
          auto shot = Shot::Take(id, "init-error-copied-" + std::string(press.name));
          return shot && shot->HasBlock(kNoticeColour, 120, 6);
        },
        10s))
        << "the copy shows its notice";
  }
  ::kill(pid_, SIGKILL);
  WaitExit(10s);
}

TEST_F(LauncherApp, UnreadablePreferencesAskWhetherToClearThem) {
  std::ofstream(data_ + "/shared_preferences.json") << "{ not json";
  StartLauncher();
  ASSERT_TRUE(WaitFor([&] { return WindowMapped(); }, 30s)) << Slurp(log_);
  // The question comes as a dialog of its own over the window.
  EXPECT_TRUE(WaitFor(
      [&] { return Shell("xwininfo -name tip 2>/dev/null").find("Map State: IsViewable") != std::string::npos; }, 30s))
      << Slurp(log_);
  // Unanswered, the file stays; a signal still ends the application in order.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(10s), 0) << Slurp(log_);
  EXPECT_EQ(Slurp(data_ + "/shared_preferences.json"), "{ not json");
}

}  // namespace
