/*
 * Checks the system proxy from the text of its commands up to a real gsettings run. Most tests
 * inject a process start that records or answers by itself and a tool lookup that is a lambda, so
 * they leave the desktop's settings alone. The last one uses the installed tool with a private
 * configuration folder. Environment variables are set for the whole process, and the marker and
 * ordering tests take HOME as they find it, so it has to be set. Folder names carry the process id
 * to keep parallel runs apart.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/process/process.h"
#include "app/proxy/system_proxy.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using ui::testing::RunSync;
using Cmd = ProxyCommand;

TEST(SystemProxy, CommandListsOfEachBackend) {
  // One plain entry, one with a quote and one with a backslash, to cover both escapes.
  const std::vector<std::string> bypass{"localhost", "it's", "a\\b"};
  auto gnome = LinuxProxyCommands::buildStartForBackend(LinuxProxyBackend::gnome, bypass, "/home/u", "gsettings", 7890);
  const std::string s = "org.gnome.system.proxy";
  // Comparing whole lists pins the order as well, above all that mode comes last.
  EXPECT_EQ(gnome, (std::vector<Cmd>{
                       {"gsettings", {"set", s, "ignore-hosts", R"(['localhost', 'it\'s', 'a\\b'])"}},
                       {"gsettings", {"set", s + ".http", "host", "127.0.0.1"}},
                       {"gsettings", {"set", s + ".http", "port", "7890"}},
                       {"gsettings", {"set", s + ".https", "host", "127.0.0.1"}},
                       {"gsettings", {"set", s + ".https", "port", "7890"}},
                       {"gsettings", {"set", s + ".socks", "host", "127.0.0.1"}},
                       {"gsettings", {"set", s + ".socks", "port", "7890"}},
                       {"gsettings", {"set", s, "mode", "manual"}},
                   }));
  EXPECT_EQ(LinuxProxyCommands::buildStopForBackend(LinuxProxyBackend::mate, "/h", "gsettings"),
            (std::vector<Cmd>{{"gsettings", {"set", "org.mate.system.proxy", "mode", "none"}}}));
  EXPECT_EQ(LinuxProxyCommands::formatGSettingsStringList({}), "[]");

  auto kde = LinuxProxyCommands::buildStartForBackend(LinuxProxyBackend::kde, bypass, "/home/u", "kwriteconfig5", 1080);
  // Builds the expected command around the two parts that vary, key and value.
  auto k = [](std::string key, std::string value) {
    return Cmd{"kwriteconfig5",
               {"--file", "/home/u/.config/kioslaverc", "--group", "Proxy Settings", "--key", key, value}};
  };
  // The KDE list is joined with commas and not escaped, so the quote and the single backslash come
  // through unchanged.
  EXPECT_EQ(kde, (std::vector<Cmd>{k("NoProxyFor", "localhost,it's,a\\b"), k("httpProxy", "http://127.0.0.1:1080"),
                                   k("httpsProxy", "https://127.0.0.1:1080"), k("socksProxy", "socks://127.0.0.1:1080"),
                                   k("ProxyType", "1")}));
  // The first command is NoProxyFor: without bypass entries it is still sent, with an empty value.
  EXPECT_EQ(LinuxProxyCommands::buildStartForBackend(LinuxProxyBackend::kde, {}, "/h", "kwriteconfig6", 1)[0]
                .arguments.back(),
            "");
}

// Each row gives the desktop text, the tools that the lookup finds and the expected choice. "kde"
// shows that case does not matter. "X-Cinnamon" is not a known whole name, so its two rows
// exercise the fallback, first to gnome and then, without gsettings, to kde.
TEST(SystemProxy, BackendFollowsTheDesktopAndItsTool) {
  struct Case {
    const char* desktop;
    std::set<std::string> tools;
    std::optional<LinuxBackendSelection> want;
  } cases[] = {
      {"ubuntu:GNOME", {"gsettings"}, LinuxBackendSelection{LinuxProxyBackend::gnome, "gsettings"}},
      {"KDE", {"gsettings", "kwriteconfig5"}, LinuxBackendSelection{LinuxProxyBackend::kde, "kwriteconfig5"}},
      {"KDE", {"gsettings"}, std::nullopt},  // no fallback from the desktop's own backend
      {"kde", {"kwriteconfig6", "kwriteconfig5"}, LinuxBackendSelection{LinuxProxyBackend::kde, "kwriteconfig6"}},
      {"MATE", {"gsettings"}, LinuxBackendSelection{LinuxProxyBackend::mate, "gsettings"}},
      {"X-Cinnamon", {"gsettings"}, LinuxBackendSelection{LinuxProxyBackend::gnome, "gsettings"}},
      {"X-Cinnamon", {"kwriteconfig5"}, LinuxBackendSelection{LinuxProxyBackend::kde, "kwriteconfig5"}},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // resolveBackend never runs a command; the runner is only there for the constructor.
    LinuxProxy linux(ProxyCommandRunner([](auto&, auto&) { return ui::Result<int>(0); }),
                     [&](const std::string& name) { return c.tools.contains(name); });
    EXPECT_EQ(linux.resolveBackend(std::string(c.desktop)), c.want) << c.desktop;
  }
}

// A runner that records what it is asked to start and answers from a table of exit codes.
struct FakeRunner {
  // Only the last argument is kept, which is the value being written, such as "manual" or a port.
  std::vector<std::string> ran;
  std::map<std::string, int> codes;  // by the command's last argument; absent: 0
  bool cannotStart = false;
  // The returned runner points back at this object, so the fake must outlive it and stay in place.
  ProxyCommandRunner Runner() {
    return ProxyCommandRunner([this](const std::string& exe, const std::vector<std::string>& args) -> ui::Result<int> {
      // Fails before recording, so a process that could not start leaves no entry in ran.
      if (cannotStart) return ui::Fail(ui::Error::Io("start " + exe + " failed"));
      ran.push_back(args.back());
      auto it = codes.find(args.back());
      return it == codes.end() ? 0 : it->second;
    });
  }
};

TEST(SystemProxy, RunsInOrderAndStopsAtTheFirstFailure) {
  FakeRunner fake;
  fake.codes["7890"] = 1;  // the first port command fails
  LinuxProxy linux(fake.Runner(), [](const std::string& n) { return n == "gsettings"; });
  EXPECT_FALSE(*RunSync(linux.start(7890, {}, std::string("GNOME"), std::string("/home/u"))));
  // The bypass list, the http host and the http port ran; the failing port ended the run, so five
  // of the eight commands, mode among them, were not reached.
  EXPECT_EQ(fake.ran, (std::vector<std::string>{"[]", "127.0.0.1", "7890"}));

  fake.ran.clear();
  EXPECT_FALSE(*RunSync(linux.start(7890, {}, std::string("GNOME"), std::nullopt)));  // no HOME
  EXPECT_TRUE(fake.ran.empty());
  // From here a start error replaces the exit code, and it too must come out as false.
  fake.cannotStart = true;
  EXPECT_FALSE(*RunSync(linux.stop(std::string("GNOME"), std::string("/h"))));
  // The real runner is harmless here, since an empty list returns before any process is started.
  EXPECT_FALSE(*RunSync(ProxyCommandRunner().run({})));
}

TEST(SystemProxy, MarkerFollowsStartAndStopAndACrashIsRecovered) {
  fs::path dir = fs::temp_directory_path() / ("zelk-proxy-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, since a leftover marker would
  // blur the checks below.
  fs::remove_all(dir);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  FakeRunner fake;
  auto proxy = std::make_shared<const SystemProxy>(LinuxProxy(fake.Runner(), [](const std::string&) { return true; }));
  NetworkCleanup cleanup(proxy, dir.string());
  // Two separate guards: NetworkCleanup turns down 0 itself, while SystemProxy turns down 65536.
  EXPECT_FALSE(*RunSync(cleanup.startSystemProxy(0, {})));
  EXPECT_FALSE(*RunSync(proxy->startProxy(65536, {})));
  EXPECT_TRUE(fake.ran.empty());

  EXPECT_TRUE(*RunSync(cleanup.startSystemProxy(7890, {"localhost"})));
  // The check asks only whether the file exists, so it is true right after a successful start too.
  EXPECT_TRUE(cleanup.hasStaleProxyMarker());
  // A killed process leaves the marker: the next start switches the proxy off and removes it.
  NetworkCleanup next(proxy, dir.string());
  // Forgets the start's commands, so that what follows shows the recovery alone.
  fake.ran.clear();
  fake.codes["none"] = 1;  // even a failing stop removes the marker
  RunSync(next.recoverFromAbnormalExit());
  // A gsettings stop is a single command, whose last argument is "none".
  EXPECT_EQ(fake.ran, std::vector<std::string>{"none"});
  EXPECT_FALSE(next.hasStaleProxyMarker());
  fake.ran.clear();
  // With the marker gone, a second recovery must run nothing.
  RunSync(next.recoverFromAbnormalExit());
  EXPECT_TRUE(fake.ran.empty());
  // A null proxy gives false before anything is queued.
  EXPECT_FALSE(*RunSync(NetworkCleanup(nullptr, dir.string()).stopSystemProxy()));
  fs::remove_all(dir);
}

// The exit's stop may come while a start is still writing the settings: it runs after the
// start, so the desktop is not left pointing at a proxy that is going away.
TEST(SystemProxy, AStopAskedDuringAStartRunsAfterIt) {
  fs::path dir = fs::temp_directory_path() / ("zelk-proxy-order-" + std::to_string(::getpid()));
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  // Guards ran, which worker threads write and the test reads.
  std::mutex mu;
  std::vector<std::string> ran;  // the commands run on workers
  ProxyCommandRunner runner([&](const std::string&, const std::vector<std::string>& args) -> ui::Result<int> {
    // Eight start commands at 5 ms or more each keep the start busy for at least 40 ms, time
    // enough for the stop to be asked meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mu);
    ran.push_back(args.back());
    return 0;
  });
  auto proxy = std::make_shared<const SystemProxy>(LinuxProxy(runner, [](const std::string&) { return true; }));
  NetworkCleanup cleanup(proxy, dir.string());
  // The lambda lives until the end of this full expression, so its captures stay valid while
  // RunSync waits.
  RunSync([&]() -> ui::Task<void> {
    // Both are passed to ui::Start before the first co_await; awaiting the start first would hide
    // any overlap.
    auto start = ui::Start(cleanup.startSystemProxy(7890, {}));
    auto stop = ui::Start(cleanup.stopSystemProxy());
    EXPECT_TRUE(co_await start);
    EXPECT_TRUE(co_await stop);
  }());
  std::lock_guard lock(mu);
  // Ends the test here if too little ran, as back() on an empty vector is undefined.
  ASSERT_GE(ran.size(), 2u);
  EXPECT_EQ(ran.back(), "none");
  // With "none" both last and unique, no command of the start can have run after the stop.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "none"), 1);
  // The start wrote the marker and the later stop removed it; the reverse order would leave it
  // behind.
  EXPECT_FALSE(cleanup.hasStaleProxyMarker());
  fs::remove_all(dir);
}

// The real gsettings with its keyfile backend in a private configuration folder.
TEST(SystemProxy, GSettingsOfTheDesktopPointAtTheMixedPortAndSwitchOff) {
  if (!HasExecutableOnPath("gsettings")) GTEST_SKIP() << "gsettings is not installed";
  fs::path home = fs::temp_directory_path() / ("zelk-gsettings-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  // Uses the real PATH search and process start. The desktop set above, "ubuntu:GNOME", selects
  // the gnome backend.
  SystemProxy proxy;
  ASSERT_TRUE(*RunSync(proxy.startProxy(7890, {"localhost", "127.0.0.1"})));
  auto read = [](std::string schema, std::string key) {
    // Reads through a separate gsettings process, so the value must really have been stored.
    auto r = ui::RunAndWait({"gsettings", "get", schema, key});
    if (!r || r->status != 0) return std::string("unreadable");
    // gsettings ends its output with a line break, which would spoil the comparisons.
    std::string text = r->stdoutText;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  // gsettings prints strings in single quotes and numbers bare, hence "'manual'" here but "7890"
  // below.
  EXPECT_EQ(read("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(read("org.gnome.system.proxy.socks", "port"), "7890");
  EXPECT_EQ(read("org.gnome.system.proxy.https", "host"), "'127.0.0.1'");
  // Shows that gsettings parses the list text built by formatGSettingsStringList.
  EXPECT_EQ(read("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.1']");
  ASSERT_TRUE(*RunSync(proxy.stopProxy()));
  EXPECT_EQ(read("org.gnome.system.proxy", "mode"), "'none'");
  ::unsetenv("GSETTINGS_BACKEND");
  fs::remove_all(home);
}

}  // namespace
}  // namespace zelk::app
