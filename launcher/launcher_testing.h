// What the tests of the launcher share: the launcher started as a user starts it, in a home,
// data and settings folders of the test's own (on the virtual display and private session bus
// the test runs in), its core process found and never left behind, and small shell helpers.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/prefs/preferences.h"

namespace launcher_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The running child of pid whose command is ZelkCloudCore; 0 when there is none.
inline pid_t CoreChildOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = Slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ZelkCloudCore)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && state != 'X') return std::stoi(name);
  }
  return 0;
}

// A sanitizer's option string ("a=1:b=2") of the test run with each of `overrides` set in
// place of the run's own value of that option; the run's other options stay as they are.
inline std::string SanitizerOptionsWith(const char* inherited,
                                        const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::string out;
  std::istringstream items(inherited ? inherited : "");
  for (std::string item; std::getline(items, item, ':');) {
    const std::string name = item.substr(0, item.find('='));
    bool overridden = false;
    for (const auto& [key, value] : overrides) overridden = overridden || key == name;
    if (!item.empty() && !overridden) out += (out.empty() ? "" : ":") + item;
  }
  for (const auto& [key, value] : overrides) out += (out.empty() ? "" : ":") + key + "=" + value;
  return out;
}

// The state letter of a /proc stat line (R, S, D, Z...); 0 for none.
inline char StateIn(const std::string& stat) {
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 ? stat[close + 2] : 0;
}

// Whether the process's main thread sleeps in poll(2) now, as a main loop does once it has
// run everything that was due and has nothing left to do until its next timer or input. A
// thread woken but not yet given a core is still in the call, but no longer asleep.
inline bool MainThreadWaitsInPoll(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  const std::string call = Slurp(task + "/syscall");
  const std::string number = call.substr(0, call.find(' '));
  bool polls = number == std::to_string(SYS_ppoll);
#ifdef SYS_poll  // not on every architecture (aarch64 has only ppoll)
  polls = polls || number == std::to_string(SYS_poll);
#endif
  if (!polls) return false;
  return StateIn(Slurp(task + "/stat")) == 'S';
}

inline bool Alive(pid_t pid) {
  const char state = StateIn(Slurp("/proc/" + std::to_string(pid) + "/stat"));
  return state != 0 && state != 'Z' && state != 'X';
}

class LauncherTest : public ::testing::Test {
 protected:
  // The settings of a user whose proxy runs at start on the test's port, with nothing that
  // needs the geo databases or a fixed port of its own.
  void SaveSettings(zelk::app::Preferences& prefs, int mixedPort, bool systemProxy,
                    std::optional<int64_t> currentProfileId, bool autoRun = true,
                    zelk::app::Mode mode = zelk::app::Mode::rule) {
    zelk::app::Config config;
    config.appSettingProps.autoRun = autoRun;
    config.patchVortaConfig.mode = mode;
    config.networkProps.systemProxy = systemProxy;
    config.currentProfileId = currentProfileId;
    config.patchVortaConfig.mixedPort = mixedPort;
    config.patchVortaConfig.dns.enable = false;
    config.patchVortaConfig.dns.fallbackFilter.geoip = false;
    config.patchVortaConfig.dns.nameserverPolicy = {};
    ASSERT_TRUE(zelk::ui::testing::Wait(prefs.saveConfig(config)).value_or(false));
    ASSERT_TRUE(zelk::ui::testing::Wait(prefs.setVersion()).value_or(false));
    for (const char* geo : {"GEOIP.primedb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"})
      std::ofstream(data_ + "/" + geo) << "geo";
  }

  void SetUp() override {
    home_ = ::testing::TempDir() + "/launcher_app_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(home_);
    data_ = home_ + "/data/com.zelk.cloud";
    fs::create_directories(data_ + "/profiles");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ + "/cache").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    // The desktop's settings in a file of this test's own home, read and written by gsettings.
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    // No accessibility bus: GTK 4 reads GTK_A11Y (NO_AT_BRIDGE is GTK 3's), and would otherwise
    // have the session start the bus's launcher, its own bus daemon and the registry at each
    // start, and wait on the first of them.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("ZELKCLOUD_CONFIG_KEYS", ZELK_TEST_CONFIG_KEYS, 1);
    // The launcher and the processes it starts keep the run's sanitizer options (abort_on_error
    // among them), but for the leak check: GTK keeps its one-time allocations to the end of the
    // process. Their reports go to files of the case's own, which the case fails on: a report
    // on a core's standard error reaches at most the launcher's log, and a core that faults
    // while it ends, or one ended with its launcher, changes nothing else a case looks at.
    reports_ = home_ + "/sanitizer-reports";
    fs::create_directories(reports_);
    static const std::string asan = Inherited("ASAN_OPTIONS"), ubsan = Inherited("UBSAN_OPTIONS");
    ::setenv("ASAN_OPTIONS",
             SanitizerOptionsWith(asan.c_str(), {{"detect_leaks", "0"}, {"log_path", reports_ + "/report"}}).c_str(),
             1);
    ::setenv("UBSAN_OPTIONS", SanitizerOptionsWith(ubsan.c_str(), {{"log_path", reports_ + "/report"}}).c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (pid_t core = CoreChildOf(pid_)) cores_.push_back(core);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // A core whose launcher was killed lives on by itself.
    for (pid_t core : cores_) {
      if (Alive(core)) ::kill(core, SIGKILL);
    }
    ExpectNoSanitizerReport();
    fs::remove_all(home_);
  }

  // Fails the case on each report a sanitizer wrote for a process it started, with its text.
  void ExpectNoSanitizerReport() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(reports_, ec)) {
      ADD_FAILURE() << "a process the case started reported a fault (" << entry.path().filename().string() << "):\n"
                    << Slurp(entry.path());
    }
  }

  // The launcher started, with the variables ("NAME=value") added to its environment alone.
  void StartLauncher(std::vector<std::string> environment = {}) {
    log_ = home_ + "/launcher.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      for (std::string& variable : environment) ::putenv(variable.data());
      FILE* out = std::freopen(log_.c_str(), "w", stdout);
      if (out) ::dup2(::fileno(stdout), STDERR_FILENO);
      ::execl(LAUNCHER_BINARY, LAUNCHER_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
  }

  bool WindowMapped() {
    return Shell("xwininfo -name 'Zelk云' 2>/dev/null").find("Map State: IsViewable") != std::string::npos;
  }

  // The X window of the mapped top-level window of that name, as xwininfo gives it ("0x..."); empty
  // when none is mapped within a minute.
  std::string WindowId(const std::string& name = "Zelk云") {
    std::string id;
    WaitFor(
        [&] {
          const std::string info = Shell("xwininfo -name '" + name + "' 2>/dev/null");
          if (info.find("Map State: IsViewable") == std::string::npos) return false;
          const auto at = info.find("Window id: ");
          if (at == std::string::npos) return false;
          id = info.substr(at + 11, info.find(' ', at + 11) - at - 11);
          return true;
        },
        60s);
    return id;
  }
  // The window's origin on the screen and its size.
  std::array<int, 4> Geometry(const std::string& id) {
    const std::string info = Shell("xwininfo -id " + id + " 2>/dev/null");
    auto number = [&](const char* key) {
      const auto at = info.find(key);
      return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + std::strlen(key));
    };
    return {number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"), number("Height:")};
  }

  // The launcher's exit status once it ended within the limit; -1 otherwise.
  int WaitExit(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The launcher's core process, remembered so that it cannot outlive the test.
  pid_t WaitCore() {
    pid_t core = 0;
    if (!WaitFor([&] { return (core = CoreChildOf(pid_)) != 0; }, 30s)) return 0;
    cores_.push_back(core);
    return core;
  }

  // The value of an environment variable as the test run set it, before any case changed it.
  static std::string Inherited(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
  }

  std::string home_, data_, log_, reports_;
  pid_t pid_ = -1;
  std::vector<pid_t> cores_;
};

}  // namespace launcher_testing
