// The settings as a user reaches them, with the real core: after signing in and connecting, the
// sidebar's settings button opens the tools hub, the keyboard walks to the basic configuration
// and its port row, and a new mixed port typed into the port dialog reaches the running core:
// curl then gets through the new port, and the old one no longer answers. IPv6 switched off on
// the same page and the DNS mode picked on the DNS page (with the override on) are in the
// configuration the core is given when the user connects again. The dark theme picked on the
// theme page turns the window dark and light again, and Simplified Chinese relabels the hub and
// is kept. Developer mode switched on from the about page lets the developer page clear all
// data, after which the application starts as at its first start. With the logs page kept on, a
// core that crashed and was restarted from its pill streams its lines to the page, and the proxy
// that ran at the crash runs again, the desktop pointed at it. The pictures of the hub, the
// pages and the dialogs are kept under the build directory's shots/.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/configcrypt/config_crypt.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/scripted_server.h"
// Last: it brings Xlib's macros.
#include "launcher/launcher_panel_testing.h"

namespace {

using namespace launcher_testing;

// The hub's rows before its Settings section: the More section's (connections, resources).
constexpr int kMoreRows = 2;

// The part of the window a picture is compared in: all of it, or the right strip where the
// sheets stand (the dashboard's ring and timer move on their own left of it).
enum class Region { window, sheets };

// Whether two pictures of the same window differ anywhere on a grid of points of the region.
bool Differ(const Shot& a, const Shot& b, Region region = Region::window) {
  if (a.width() != b.width() || a.height() != b.height()) return true;
  const int left = region == Region::window ? 0 : a.width() - 220,
            right = region == Region::window ? a.width() : a.width() - 10;
  const int top = region == Region::window ? 0 : 100, bottom = region == Region::window ? a.height() : 350;
  // Read straight from the rows: this runs on every picture of every wait, unoptimised.
  for (int y = top; y < bottom; y += 3) {
    const uint8_t *p = a.Row(y) + 4 * left, *q = b.Row(y) + 4 * left;
    for (int x = left; x < right; x += 3, p += 12, q += 12)
      if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) return true;
  }
  return false;
}

// The about page's version chip: the first dark text in the middle of the header card, which
// stands out from the sheet below the app bar.
std::optional<std::pair<int, int>> VersionChipIn(const Shot& about) {
  const int cx = about.width() - 180, probe = about.width() - 300;
  const Pixel sheet = about.at(probe, 90);
  int top = 91;
  auto differs = [](Pixel p, Pixel q) { return std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 20; };
  while (top < about.height() / 2 && !differs(about.at(probe, top), sheet)) ++top;
  for (int y = top; y < top + 150 && y < about.height(); ++y)
    for (int x = cx - 50; x <= cx + 50; ++x)
      if (Luma(about.at(x, y)) < 110) return std::pair{x, y + 6};
  return std::nullopt;
}

// Whether the about page stands in its place: its header card (the light scheme's primary
// container) spans the sheet from 21 pixels inside its left edge to 21 inside the window's.
bool AboutPageInPlace(const Shot& shot) {
  constexpr Pixel kCard{216, 226, 255};
  auto card = [&](int x) {
    const Pixel p = shot.at(x, 120);
    return std::abs(p.r - kCard.r) + std::abs(p.g - kCard.g) + std::abs(p.b - kCard.b) < 20;
  };
  return card(shot.width() - 25) && card(shot.width() - 335);
}

// A process given next to no time, as on a machine whose every core is busy: each of its
// threads bound to one core at the scheduler's idle policy, beside a thread of the test's that
// keeps that core busy, until Release (or the end of the scope) puts them back as they were.
class Starved {
 public:
  explicit Starved(pid_t pid) : pid_(pid) {
    cpu_set_t own;
    if (::sched_getaffinity(0, sizeof own, &own) != 0 || ::sched_getaffinity(pid_, sizeof saved_, &saved_) != 0) return;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &own)) ++cpu;
    CPU_ZERO(&one_);
    CPU_SET(cpu, &one_);
    busy_ = std::thread([this] {
      ::sched_setaffinity(0, sizeof one_, &one_);
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
    taken_ = true;
    const sched_param idle{};
    for (pid_t tid : Threads()) {
      taken_ = ::sched_setaffinity(tid, sizeof one_, &one_) == 0 && ::sched_setscheduler(tid, SCHED_IDLE, &idle) == 0 &&
               taken_;
    }
  }
  ~Starved() { Release(); }
  Starved(const Starved&) = delete;
  Starved& operator=(const Starved&) = delete;

  // Whether every thread of the process was starved.
  bool taken() const { return taken_; }
  void Release() {
    std::lock_guard lock(mu_);
    if (!busy_.joinable()) return;
    const sched_param normal{};
    int refused = 0, error = 0;
    for (pid_t tid : Threads()) {
      if (::sched_setscheduler(tid, SCHED_OTHER, &normal) != 0 && errno != ESRCH) ++refused, error = errno;
      ::sched_setaffinity(tid, sizeof saved_, &saved_);
    }
    // Without CAP_SYS_NICE the kernel may refuse the way back from SCHED_IDLE (RLIMIT_NICE): a
    // launcher left starved would fail the rest of the case by chance, so say so at once.
    if (refused > 0)
      ADD_FAILURE() << refused << " threads of the launcher could not be given their scheduling back: "
                    << std::strerror(error) << " (the case needs CAP_SYS_NICE)";
    stop_ = true;
    busy_.join();
  }

 private:
  std::vector<pid_t> Threads() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec))
      out.push_back(std::stoi(entry.path().filename().string()));
    return out;
  }

  pid_t pid_;
  cpu_set_t saved_{}, one_{};
  std::atomic<bool> stop_{false};
  std::thread busy_;
  std::mutex mu_;
  bool taken_ = false;
};

class LauncherSettings : public LauncherPanel {
 protected:
  // Signs in to the panel's one node and connects; the core then serves `mixedPort`. The
  // window's id, or empty after a failure.
  std::string SignInAndConnect(int mixedPort, const std::function<void()>& beforeStart = {}) {
    ServePanel(TestPanel::Kind::v2board);
    {
      std::lock_guard lock(panel_->mu);
      panel_->document =
          "proxies: [{name: spare, type: socks5, server: 127.0.0.1, port: 9}]\n"
          "proxy-groups: [{name: Pick, type: select, proxies: [spare]}]\nrules: ['MATCH,DIRECT']\n";
    }
    SeedSettings(mixedPort);
    if (HasFatalFailure()) return "";
    if (beforeStart) beforeStart();
    StartLauncher();
    const std::string id = WindowId();
    EXPECT_FALSE(id.empty()) << Slurp(log_);
    if (id.empty() || !WaitLog("route /login\n") || !WaitLog("init result: true")) return "";
    std::optional<Shot> shot;
    if (!WaitFor(
            [&] {
              return (shot = Shot::Take(id, "settings-sign-in")) &&
                     Luma(shot->at(shot->width() / 5, shot->height() / 2)) < 90;
            },
            30s))
      return "";
    FocusWindow(id);
    keys_.Type("user@example.com");
    keys_.Press(XK_Return);
    keys_.Type("secret-1");
    keys_.Press(XK_Return);
    if (!WaitLog("route /home\n")) return "";
    if (!WaitFor(
            [&] {
              shot = Shot::Take(id, "settings-dashboard");
              return shot && (connect_ = shot->CentreOf(ConnectStopped(), shot->width() / 4)).has_value();
            },
            90s))
      return "";
    PressConnect(id);
    if (!WaitFor([&] { return ReachesThrough(mixedPort); }, 60s)) return "";
    return id;
  }
  // SignInAndConnect for a user who switched the logs page on at an earlier start, at the level
  // of the connections' lines.
  std::string SignInAndConnectWithLogsOn(int mixedPort) {
    return SignInAndConnect(mixedPort, [&] {
      zelk::app::Preferences prefs(data_ + "/shared_preferences.json");
      std::optional<zelk::ui::Json> saved = prefs.getConfigMap();
      ASSERT_TRUE(saved);
      zelk::ui::Result<zelk::app::Config> config = zelk::app::Config::realFromJson(&*saved);
      ASSERT_TRUE(config);
      config->appSettingProps.openLogs = true;
      config->patchVortaConfig.logLevel = zelk::app::LogLevel::info;
      ASSERT_TRUE(zelk::ui::testing::Wait(prefs.saveConfig(*config)).value_or(false));
    });
  }
  // The launcher's core process, killed as a crash ends it; 0 when there was none to kill.
  pid_t CrashTheCore() {
    const pid_t core = CoreChildOf(pid_);
    return core > 0 && ::kill(core, SIGKILL) == 0 ? core : 0;
  }
  static int PortOtherThan(int port) {
    int other = zelk::testing::FreeLoopbackPort();
    while (other == port) other = zelk::testing::FreeLoopbackPort();
    return other;
  }
  void PressConnect(const std::string& id) {
    const auto g = Geometry(id);
    keys_.Click(g[0] + connect_->first, g[1] + connect_->second);
  }
  // The settings button at the foot of the sidebar, left of the page content; the picture of
  // the tools hub once it came in.
  std::optional<Shot> OpenTools(const std::string& id, const std::string& name) {
    std::optional<Shot> shot = Shot::Take(id, name + "-before");
    if (!shot) return std::nullopt;
    int contentLeft = 0;
    const int row = shot->height() / 2;
    while (contentLeft < shot->width() / 2 && Luma(shot->at(contentLeft, row)) > 60) ++contentLeft;
    while (contentLeft < shot->width() / 2 && Luma(shot->at(contentLeft, row)) < 60) ++contentLeft;
    if (contentLeft <= 20) return std::nullopt;
    const auto g = Geometry(id);
    keys_.Click(g[0] + contentLeft / 2, g[1] + shot->height() - 34);
    if (!Settled(id, *shot, name, Region::sheets)) return std::nullopt;
    return Still(id, name + "-still");
  }
  // Tab `tabs` times, then Return; the picture once what it opened came in. The picture to
  // compare with is taken once the focus has moved: the moved focus alone is no new page.
  std::optional<Shot> Activate(const std::string& id, const Shot& before, int tabs, const std::string& name) {
    for (int i = 0; i < tabs; ++i) keys_.Press(XK_Tab);
    std::optional<Shot> focused;
    if (tabs > 0 && !(focused = Still(id, name + "-focus"))) return std::nullopt;
    keys_.Press(XK_Return);
    if (!Settled(id, focused ? *focused : before, name)) return std::nullopt;
    // Two equal pictures of a busy machine may both be of the slide: the page has its place
    // (and the keyboard) once the sheets have stood still.
    return Still(id, name + "-still");
  }
  // A tap on the dimmed page left of the sheets; the picture once the top layer has gone. As
  // with a page opened, two equal pictures may both be of the closing slide, and a tap made
  // while a sheet still slides out is taken by it: the next tap then closed one layer too few.
  std::optional<Shot> TapBeside(const std::string& id, const Shot& before, const std::string& name,
                                std::chrono::seconds limit = kBusyLimit) {
    const auto g = Geometry(id);
    keys_.Click(g[0] + before.width() / 3, g[1] + before.height() / 2);
    if (!Settled(id, before, name, Region::sheets, limit)) return std::nullopt;
    return Still(id, name + "-still");
  }
  // The picture of the application's question, a window of its own, once it is drawn. It stands
  // over the window's top left corner: until it is drawn, its picture is of the window below,
  // whose sidebar is dark. Looked at in its margins, left of a message of two lines.
  std::optional<Shot> Question(const std::string& tip, const std::string& name) {
    std::optional<Shot> question;
    if (!WaitFor(
            [&] {
              question = Shot::Take(tip, name);
              return question && Luma(question->at(question->width() / 2, question->height() - 4)) > 150 &&
                     Luma(question->at(10, question->height() / 2)) > 150;
            },
            20s))
      return std::nullopt;
    return question;
  }
  // Whether the window went within a few seconds.
  bool Closed(const std::string& window) {
    return WaitFor([&] { return Shell("xwininfo -id " + window + " 2>&1").find("IsViewable") == std::string::npos; },
                   10s);
  }
  // The question answered by its last button (at the right of its bottom row), which confirms;
  // false when the question or its buttons did not come.
  bool Confirm(const std::string& name) {
    const std::string tip = WindowId("tip");
    if (tip.empty()) return false;
    // The pointer comes first and its hover is drawn before the press (a press on a window just
    // mapped was lost under load); pressed again while the question stays.
    for (int press = 0; press < 3; ++press) {
      std::optional<Shot> question = Question(tip, name);
      if (!question) return false;
      const Pixel paper = question->at(question->width() / 2, question->height() - 4);
      std::optional<std::pair<int, int>> confirm;
      for (int x = question->width() - 1; x > question->width() / 2 && !confirm; --x)
        for (int y = question->height() - 50; y < question->height() - 10 && !confirm; ++y) {
          const Pixel p = question->at(x, y);
          if (std::abs(p.r - paper.r) + std::abs(p.g - paper.g) + std::abs(p.b - paper.b) > 60)
            confirm = std::pair{x - 12, y + 4};
        }
      if (!confirm) return false;
      const auto t = Geometry(tip);
      const int x = t[0] + confirm->first, y = t[1] + confirm->second;
      keys_.MoveTo(x, y);
      std::optional<Shot> hovered;
      WaitFor([&] { return (hovered = Shot::Take(tip, name + "-hover")) && Differ(*question, *hovered); }, 5s);
      keys_.Click(x, y);
      if (Closed(tip)) return true;
    }
    return false;
  }
  // A tap on the core's status pill, `x` from the window's left edge, which asks whether to
  // restart the core. The pill of a connected core is short: its mark and the version only.
  void TapTheCoresPill(const std::string& id, int x = 185) {
    const auto g = Geometry(id);
    keys_.Click(g[0] + x, g[1] + 70);
  }
  // A tap on the core's status pill, and the restart it asks about confirmed.
  bool RestartTheCoreFromItsPill(const std::string& id, const std::string& name) {
    TapTheCoresPill(id);
    return Confirm(name);
  }
  // The configuration file the core was given, as the core reads it.
  std::string CoreConfiguration() {
    const std::string bytes = Slurp(data_ + "/config.yaml");
    const zelk::core::Bytes plain = zelk::core::decryptConfig(zelk::core::Bytes(bytes.begin(), bytes.end()));
    return std::string(plain.begin(), plain.end());
  }

  // The hub opened, its about page (its sixth row), and developer mode switched on there by a
  // long press on the version and six taps; the hub, which then offers the developer page,
  // once the about page has closed again.
  std::optional<Shot> DeveloperModeOn(const std::string& id, const std::string& name) {
    std::optional<Shot> hub = OpenTools(id, name + "-hub");
    if (!hub) return std::nullopt;
    std::optional<Shot> about = Activate(id, *hub, kMoreRows + 6, name + "-about");
    if (!about) return std::nullopt;
    // The chip is looked for once the page's header card stands where it ends: a picture that
    // stood still may be of the hub scrolled to its row, or of the page still sliding in.
    about = Showing(id, name + "-about-card", AboutPageInPlace);
    if (!about) return std::nullopt;
    const auto chip = VersionChipIn(*about);
    if (!chip) return std::nullopt;
    const auto g = Geometry(id);
    const int x = g[0] + chip->first, y = g[1] + chip->second;
    // Held past GTK's long-press time (500 ms unless the desktop sets another; the test's
    // desktop does not): the gesture is defined by that duration.
    keys_.Hold(x, y, 900ms);
    keys_.Taps(x, y, 6, 120ms);  // as a hand makes them, well inside the 1.3 s between taps
    if (!WaitLog("message: Developer mode is enabled.", kBusyLimit)) return std::nullopt;
    keys_.Press(XK_Escape);
    return Settled(id, *about, name + "-hub-developer", Region::sheets);
  }

  // Whether the code editor has closed: its light page covered the window right of the sidebar,
  // where the scripts page leaves the dimmed dashboard.
  static bool EditorClosed(const Shot& shot) { return Luma(shot.at(shot.width() * 2 / 5, shot.height() / 2)) < 90; }
  // The code editor's save button: of the dark marks in its bar (below the window's own title
  // bar), the second group from the right edge (the first is the menu's dots).
  std::optional<std::pair<int, int>> EditorSaveButton(const Shot& shot) {
    constexpr int kTop = 50, kBottom = 96;
    std::vector<int> columns;
    for (int x = shot.width() - 1; x > shot.width() - 200; --x) {
      bool dark = false;
      for (int y = kTop; y < kBottom && !dark; ++y) dark = Luma(shot.at(x, y)) < 120;
      if (dark) columns.push_back(x);
    }
    // Groups of neighbouring dark columns, from the right.
    std::vector<std::pair<int, int>> groups;
    for (int x : columns) {
      if (!groups.empty() && groups.back().first - x <= 2)
        groups.back().first = x;
      else
        groups.push_back({x, x});
    }
    if (groups.size() < 2) return std::nullopt;
    const int x = (groups[1].first + groups[1].second) / 2;
    int top = kBottom, bottom = kTop;
    for (int y = kTop; y < kBottom; ++y)
      if (Luma(shot.at(x, y)) < 120) top = std::min(top, y), bottom = std::max(bottom, y);
    return std::pair{x, (top + bottom) / 2};
  }
  // In the open editor: the name typed into the title, the menu's search for "return", and
  // the found word typed over with `replacement`; the picture once the text stands.
  std::optional<Shot> EditScript(const std::string& id, const Shot& editor, const std::string& name,
                                 const std::string& replacement, const std::string& shotName) {
    keys_.Press(XK_Tab);  // the title
    keys_.Type(name);
    // Save (enabled by the title), then the menu; its first entry is the search.
    std::optional<Shot> menu = Activate(id, editor, 2, shotName + "-menu");
    if (!menu) return std::nullopt;
    std::optional<Shot> find = Activate(id, *menu, 0, shotName + "-find");
    if (!find) return std::nullopt;
    keys_.Type("return");
    // Escape leaves the find field for the text, where the match stays selected.
    keys_.Press(XK_Escape);
    keys_.Type(replacement);
    return Settled(id, *find, shotName + "-replaced");
  }

  std::optional<std::pair<int, int>> connect_;
  // How long a picture may take to come: a loaded machine keeps the launcher's main loop busy
  // for tens of seconds with work of its own (the log self-test masks a thousand lines there),
  // and what a key or a click did is drawn only after that.
  static constexpr std::chrono::seconds kBusyLimit{60};
  // The log self-test's thousand lines, at a load of 60 with the sanitizers: over a minute.
  static constexpr std::chrono::seconds kSelfTestLimit{180};
  // The window's picture once it changed from `before` and then stood still (a sheet or dialog
  // has come in), kept under `name`.
  std::optional<Shot> Settled(const std::string& id, const Shot& before, const std::string& name,
                              Region region = Region::window, std::chrono::seconds limit = kBusyLimit) {
    std::optional<Shot> last, now;
    const bool settled = WaitFor(
        [&] {
          now = Shot::Take(id, name);
          if (!now) return false;
          const bool still = last && !Differ(*last, *now, region);
          last = now;
          return still && Differ(before, *now, region);
        },
        limit);
    if (!settled) return std::nullopt;
    return now;
  }
  // A click at (x, y) of the screen; the window's picture once what it opened came in. The
  // pointer comes first and its hover is drawn before the press: a picture that changed only by
  // the hover and then stood still would otherwise pass for the click's effect, and the next keys
  // would go to the page the click had not left yet.
  std::optional<Shot> ClickAndSettle(const std::string& id, int x, int y, const std::string& name,
                                     Region region = Region::window) {
    keys_.MoveTo(x, y);
    std::optional<Shot> hovered = Still(id, name + "-hover");
    if (!hovered) return std::nullopt;
    keys_.Click(x, y);
    return Settled(id, *hovered, name, region);
  }
  // The window's picture once `shows` holds for it, as a user looks for what a press did, kept
  // under `name`. A picture that only changed and then stood still may be of the pointer's hover
  // over the row, drawn before the press that follows the move.
  std::optional<Shot> Showing(const std::string& id, const std::string& name,
                              const std::function<bool(const Shot&)>& shows, std::chrono::seconds limit = 20s) {
    std::optional<Shot> now;
    if (!WaitFor([&] { return (now = Shot::Take(id, name)) && shows(*now); }, limit)) return std::nullopt;
    return now;
  }
  // The window's picture once the sheets' strip (where the focus moves between rows) has stood
  // still while the launcher could have moved it. A loaded machine may give the launcher no time
  // for a second or more, and a slide then stands still half-way: pictures that stay the same
  // for a while say nothing by themselves. The strip counts as still once it stayed the same
  //  - across frames the launcher drew at least 450 ms apart (the page beside the strip changed
  //    in between, where it still moves: under a standing sheet the page is drawn from a still
  //    picture, so there the rule below decides): a slide runs 300 ms at most, so one that was
  //    running at the first is over at the second; or
  //  - from a picture at which the launcher's main loop had nothing left to do (its thread slept
  //    in poll) to one 450 ms later at which it had nothing left again: it had then taken the
  //    input sent before the first and run every frame due before the second.
  // The pictures come quickly: a text cursor that blinks in the strip leaves it still for only
  // 800 ms at a time.
  std::optional<Shot> Still(const std::string& id, const std::string& name) {
    constexpr auto kRest = 450ms;
    std::optional<Shot> last, now;
    std::optional<Clock::time_point> firstIdle, firstFrame, lastFrame;  // a frame drawn no later, no earlier
    Clock::time_point previous;  // when the last picture was asked for
    for (const auto end = Clock::now() + kBusyLimit; Clock::now() < end; std::this_thread::sleep_for(40ms)) {
      // A loop that draws a frame every 16 ms sleeps between frames: a few looks find it there.
      bool idle = false;
      Clock::time_point at;
      for (int look = 0; look < 10 && !idle; ++look) {
        if (look > 0) std::this_thread::sleep_for(2ms);
        at = Clock::now();
        idle = MainThreadWaitsInPoll(pid_);
      }
      now = Shot::Take(id, name);
      if (!now) continue;
      if (!last || Differ(*last, *now, Region::sheets)) {
        firstIdle.reset();
        firstFrame.reset();
        lastFrame.reset();
      } else if (Differ(*last, *now)) {
        // A frame came between the two pictures, and the strip stayed as it was.
        if (!firstFrame) firstFrame = Clock::now();
        lastFrame = previous;
      }
      last = now;
      previous = at;
      if (firstFrame && *lastFrame - *firstFrame >= kRest) return now;
      if (!idle) continue;
      // The picture is taken after the look at the thread: the look's state is in it. A run of
      // unchanged pictures begins with the one that moved, so an idle look there counts.
      if (!firstIdle) firstIdle = at;
      if (at - *firstIdle >= kRest) return now;
    }
    return std::nullopt;
  }
  // curl through the mixed port at `port` to a local server; true when its answer came.
  bool ReachesThrough(int port) {
    zelk::testing::ScriptedServer origin(
        {{.until = "\r\n\r\n", .write = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}});
    const std::string answer = Shell("curl -sS --max-time 5 --noproxy '' -x http://127.0.0.1:" + std::to_string(port) +
                                     " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ 2>&1");
    return answer == "ok";
  }
};

// A launcher given no time right after a key opened a page draws nothing of it for as long:
// its picture stands still with the page not yet in, and the wait for a still picture must not
// take it for the page come to rest.
TEST_F(LauncherSettings, APictureThatStandsStillWhileTheLauncherGetsNoTimeIsNotTakenForAPageAtRest) {
  const std::string id = SignInAndConnect(zelk::testing::FreeLoopbackPort());
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  std::optional<Shot> hub = OpenTools(id, "starved-hub");
  ASSERT_TRUE(hub) << Slurp(log_);
  for (int i = 0; i < kMoreRows + 3; ++i) keys_.Press(XK_Tab);
  std::optional<Shot> focused = Still(id, "starved-focus");
  ASSERT_TRUE(focused);
  std::optional<Shot> still;
  {
    Starved starved(pid_);
    ASSERT_TRUE(starved.taken()) << "the launcher's threads take the idle policy";
    keys_.Press(XK_Return);  // the basic configuration
    std::thread release([&] {
      std::this_thread::sleep_for(3s);
      starved.Release();
    });
    still = Still(id, "starved-still");
    release.join();
  }
  ASSERT_TRUE(still);
  // The page as it stands once the launcher has had time enough to bring it in.
  std::this_thread::sleep_for(2s);
  std::optional<Shot> rest = Still(id, "starved-rest");
  ASSERT_TRUE(rest);
  EXPECT_TRUE(Differ(*focused, *rest, Region::sheets)) << "the key opened the page";
  EXPECT_FALSE(Differ(*still, *rest, Region::sheets)) << "the still picture is of the page at rest";
}

TEST_F(LauncherSettings, ANewMixedPortTypedIntoThePortDialogReachesTheRunningCore) {
  const int oldPort = zelk::testing::FreeLoopbackPort();
  int newPort = zelk::testing::FreeLoopbackPort();
  while (newPort == oldPort || newPort < 1024 || newPort > 49151) newPort = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(oldPort);
  ASSERT_FALSE(id.empty()) << Slurp(log_);

  std::optional<Shot> hub = OpenTools(id, "settings-tools-hub");
  ASSERT_TRUE(hub) << "the tools hub slides in\n" << Slurp(log_);
  // The keyboard is in the sheet (its close button first): the third row of the Settings
  // section is the basic configuration, and the port is the fourth row of that page.
  std::optional<Shot> page = Activate(id, *hub, kMoreRows + 3, "settings-basic-config");
  ASSERT_TRUE(page) << "the basic configuration slides in";
  std::optional<Shot> dialog = Activate(id, *page, 4, "settings-port-dialog");
  ASSERT_TRUE(dialog) << "the port dialog opens";
  keys_.Press(XK_a, false, /*control=*/true);
  keys_.Type(std::to_string(newPort));
  ASSERT_TRUE(Settled(id, *dialog, "settings-port-dialog-typed"));
  keys_.Press(XK_Return);

  // The debounced update reaches the core: the new port answers, the old one no longer does.
  ASSERT_TRUE(WaitFor([&] { return ReachesThrough(newPort); }, 30s)) << Slurp(log_);
  EXPECT_FALSE(ReachesThrough(oldPort));
  (void)Shot::Take(id, "settings-port-stored");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

TEST_F(LauncherSettings, IPv6AndTheDnsModeSwitchedInTheirPagesReachTheCoresConfiguration) {
  const int port = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  const std::string before = CoreConfiguration();
  ASSERT_NE(before.find("ipv6: true"), std::string::npos) << before;

  // IPv6, the sixth row of the basic configuration, switched off; both sheets closed again.
  std::optional<Shot> hub = OpenTools(id, "settings-ipv6-hub");
  ASSERT_TRUE(hub) << Slurp(log_);
  std::optional<Shot> page = Activate(id, *hub, kMoreRows + 3, "settings-ipv6-page");
  ASSERT_TRUE(page);
  std::optional<Shot> off = Activate(id, *page, 6, "settings-ipv6-off");
  ASSERT_TRUE(off);
  // A tap beside the sheets closes the top one.
  ASSERT_TRUE(TapBeside(id, *off, "settings-ipv6-closed"));
  ASSERT_TRUE(TapBeside(id, *hub, "settings-ipv6-hub-closed"));

  // Advanced configuration, the fourth row; DNS, the third entry there (after the network and
  // on-demand pages). On its page the override switch follows the reset action, and the DNS
  // mode is the eighth row after it.
  hub = OpenTools(id, "settings-dns-hub");
  ASSERT_TRUE(hub);
  std::optional<Shot> advanced = Activate(id, *hub, kMoreRows + 4, "settings-advanced");
  ASSERT_TRUE(advanced);
  std::optional<Shot> dns = Activate(id, *advanced, 3, "settings-dns-page");
  ASSERT_TRUE(dns);
  std::optional<Shot> overridden = Activate(id, *dns, 2, "settings-dns-override");
  ASSERT_TRUE(overridden);
  std::optional<Shot> modes = Activate(id, *overridden, 8, "settings-dns-modes");
  ASSERT_TRUE(modes) << "the DNS mode options open";
  // The current mode (fake-ip) has the keyboard; redir-host is the next option.
  std::optional<Shot> chosen = Activate(id, *modes, 1, "settings-dns-mode-chosen");
  ASSERT_TRUE(chosen);
  std::optional<Shot> closed = TapBeside(id, *chosen, "settings-dns-closed");
  ASSERT_TRUE(closed);
  ASSERT_TRUE((closed = TapBeside(id, *closed, "settings-advanced-closed")));
  ASSERT_TRUE(TapBeside(id, *closed, "settings-dns-hub-closed"));

  // Connecting again builds the configuration anew, with both changes.
  PressConnect(id);
  ASSERT_TRUE(WaitFor([&] { return !ReachesThrough(port); }, 30s)) << "stopped";
  PressConnect(id);
  // The file changes more than once (each change is written when it reaches the core): wait
  // for the one with the DNS mode.
  std::string after;
  auto dnsMode = [&] {
    const auto at = after.find("enhanced-mode:");
    return at == std::string::npos ? std::string() : after.substr(at, after.find('\n', at) - at);
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        after = CoreConfiguration();
        return after != before && dnsMode().find("redir-host") != std::string::npos && ReachesThrough(port);
      },
      60s))
      << after << Slurp(log_);
  EXPECT_NE(after.find("ipv6: false"), std::string::npos) << after;
  const auto mode = after.find("enhanced-mode:");
  ASSERT_NE(mode, std::string::npos) << after;
  EXPECT_EQ(after.substr(mode, after.find('\n', mode) - mode).find("redir-host") != std::string::npos, true) << after;
  (void)Shot::Take(id, "settings-dns-done");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

TEST_F(LauncherSettings, TheThemeAndTheLanguagePickedInTheToolsHubChangeTheWindow) {
  const int port = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);

  // The theme page, the hub's second row; Dark, the third card of its theme mode.
  std::optional<Shot> hub = OpenTools(id, "settings-hub-english");
  ASSERT_TRUE(hub) << Slurp(log_);
  const int sheetX = hub->width() - 60, sheetY = hub->height() - 40;
  EXPECT_GT(Luma(hub->at(sheetX, sheetY)), 180) << "a light sheet";
  std::optional<Shot> light = Activate(id, *hub, kMoreRows + 2, "settings-theme-light");
  ASSERT_TRUE(light);
  std::optional<Shot> dark = Activate(id, *light, 3, "settings-theme-dark");
  ASSERT_TRUE(dark);
  // The picked card's focus can settle before the new colours are drawn on a loaded machine.
  auto waitSheet = [&](std::optional<Shot>& shot, const std::string& name, auto isWanted) {
    return WaitFor([&] { return (shot = Shot::Take(id, name)) && isWanted(Luma(shot->at(sheetX, sheetY))); }, 20s);
  };
  EXPECT_TRUE(waitSheet(dark, "settings-theme-dark", [](double luma) { return luma < 80; }))
      << "the window's colours follow the dark theme";
  ASSERT_TRUE(dark);
  // Light, the card before it, puts the light colours back.
  keys_.Press(XK_Tab, /*shift=*/true);
  std::optional<Shot> again = Activate(id, *dark, 0, "settings-theme-light-again");
  ASSERT_TRUE(again);
  EXPECT_TRUE(waitSheet(again, "settings-theme-light-again", [](double luma) { return luma > 180; }))
      << "the light colours come back";
  ASSERT_TRUE(again);
  // Escape closes the theme page, and again the hub: the keyboard came back to the hub's row.
  keys_.Press(XK_Escape);
  std::optional<Shot> closed = Settled(id, *again, "settings-theme-closed", Region::sheets);
  ASSERT_TRUE(closed) << "Escape closes the theme page";
  keys_.Press(XK_Escape);
  ASSERT_TRUE(Settled(id, *closed, "settings-theme-hub-closed", Region::sheets)) << "Escape closes the hub";

  // The language, the first row: Simplified Chinese is the sixth option after "Default".
  hub = OpenTools(id, "settings-hub-language");
  ASSERT_TRUE(hub);
  std::optional<Shot> languages = Activate(id, *hub, kMoreRows + 1, "settings-languages");
  ASSERT_TRUE(languages);
  for (int i = 0; i < 6; ++i) keys_.Press(XK_Tab);
  keys_.Press(XK_Return);
  // Stored for the next start, and the hub's rows relabelled.
  ASSERT_TRUE(
      WaitFor([&] { return Slurp(data_ + "/shared_preferences.json").find("zh_CN") != std::string::npos; }, 20s));
  std::optional<Shot> chinese;
  EXPECT_TRUE(
      WaitFor([&] { return (chinese = Shot::Take(id, "settings-hub-chinese")) && Differ(*languages, *chinese); }, 10s));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

// Developer mode switched on by the about page's gesture, then the developer page's "Clear
// Data" confirmed: the application ends, its preferences, database and profiles are gone, and
// the next start is a first start, on the sign-in page.
TEST_F(LauncherSettings, TheDeveloperPageClearsAllDataAndTheNextStartIsFresh) {
  const int port = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  ASSERT_TRUE(fs::exists(data_ + "/database.sqlite"));

  std::optional<Shot> withDeveloper = DeveloperModeOn(id, "settings-clear");
  ASSERT_TRUE(withDeveloper) << "developer mode is on and the about page closed\n" << Slurp(log_);
  std::optional<Shot> developer = Activate(id, *withDeveloper, kMoreRows + 6, "settings-developer");
  ASSERT_TRUE(developer) << "the developer page slides in";
  // "Clear Data", the sixth control after the close button. Its question is a window of its
  // own; its last button, at the right of the bottom row, confirms.
  for (int i = 0; i < 6; ++i) keys_.Press(XK_Tab);
  keys_.Press(XK_Return);
  ASSERT_TRUE(Confirm("settings-clear-question")) << "the question opens and is answered\n" << Slurp(log_);
  EXPECT_GE(WaitExit(60s), 0) << "the application ends\n" << Slurp(log_);
  EXPECT_FALSE(fs::exists(data_ + "/database.sqlite"));
  EXPECT_FALSE(fs::exists(data_ + "/profiles"));
  const std::string prefs = Slurp(data_ + "/shared_preferences.json");
  EXPECT_EQ(prefs.find("user@example.com"), std::string::npos) << prefs;

  // The next start knows nothing: the sign-in page.
  StartLauncher();
  EXPECT_FALSE(WindowId().empty()) << Slurp(log_);
  EXPECT_TRUE(WaitLog("route /login\n")) << Slurp(log_);
  EXPECT_FALSE(LogHas("route /home\n")) << "no stored session";
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

// The developer page's logs switch adds the logs page to the sidebar, below the home page; the
// page shows the lines of the log self-test and the lines the core sends at the debug level.
TEST_F(LauncherSettings, TheLogsSwitchAddsTheLogsPageWhichShowsTheLinesAsTheyCome) {
  const int port = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  std::optional<Shot> hub = DeveloperModeOn(id, "settings-logs");
  ASSERT_TRUE(hub) << Slurp(log_);
  std::optional<Shot> developer = Activate(id, *hub, kMoreRows + 6, "settings-logs-developer");
  ASSERT_TRUE(developer);
  // The logs switch, the second control after the close button; the log test, the fifth.
  std::optional<Shot> on = Activate(id, *developer, 2, "settings-logs-switched");
  ASSERT_TRUE(on);
  for (int i = 0; i < 3; ++i) keys_.Press(XK_Tab);
  keys_.Press(XK_Return);
  // The taps and keys wait in order while the launcher takes the lines.
  std::optional<Shot> closed = TapBeside(id, *on, "settings-logs-developer-closed", kSelfTestLimit);
  ASSERT_TRUE(closed);
  keys_.Press(XK_Escape);
  std::optional<Shot> before = Settled(id, *closed, "settings-logs-rail", Region::sheets, kSelfTestLimit);
  ASSERT_TRUE(before) << "Escape closes the hub";
  // The rail: home, then logs, which takes the selection's pill from home.
  const Pixel pill = before->at(28, 130), rail = before->at(28, 320);
  const auto g = Geometry(id);
  keys_.Click(g[0] + 47, g[1] + 200);
  auto near = [](Pixel p, Pixel q) { return std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) < 30; };
  std::optional<Shot> page;
  ASSERT_TRUE(WaitFor(
      [&] {
        page = Shot::Take(id, "settings-logs-page");
        return page && near(page->at(28, 195), pill) && near(page->at(28, 130), rail);
      },
      20s))
      << "the logs page is selected";
  // Lines drawn down the page: dark text at the left of most rows' band.
  int inked = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        page = Shot::Take(id, "settings-logs-page");
        inked = 0;
        for (int y = 160; y < page->height() - 40; y += 4)
          for (int x = 110; x < 400; ++x)
            if (Luma(page->at(x, y)) < 100) {
              ++inked;
              break;
            }
        return inked > 15;  // the empty page has one line of text, about 4 of these rows
      },
      20s))
      << "the log lines are shown: " << inked;
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

// An override script written in the code editor (found, replaced, a slip undone) and applied
// to the subscription: the configuration the core is given has the proxy the script adds. A
// second script that throws, applied in its place, shows its error and leaves the core's
// configuration as it was.
TEST_F(LauncherSettings, AnOverrideScriptEditedInTheCodeEditorReachesTheCoreAndABrokenOneChangesNothing) {
  const int port = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  ASSERT_EQ(CoreConfiguration().find("scripted"), std::string::npos);

  // Advanced configuration, the fourth row of the hub's settings; its fourth entry is the scripts page, where
  // "Add" follows the close button.
  std::optional<Shot> hub = OpenTools(id, "scripts-hub");
  ASSERT_TRUE(hub) << Slurp(log_);
  std::optional<Shot> advanced = Activate(id, *hub, kMoreRows + 4, "scripts-advanced");
  ASSERT_TRUE(advanced);
  // Script, the advanced page's fifth entry (after network, on demand, DNS and added rules).
  std::optional<Shot> scripts = Activate(id, *advanced, 5, "scripts-empty");
  ASSERT_TRUE(scripts) << "the scripts page slides in";
  std::optional<Shot> editor = Activate(id, *scripts, 1, "scripts-editor");
  ASSERT_TRUE(editor) << "the code editor opens";
  std::optional<Shot> edited =
      EditScript(id, *editor, "scripted",
                 "config.proxies.push({name: \"scripted\", type: \"socks5\", server: \"127.0.0.1\", port: 9}); return",
                 "scripts-first");
  ASSERT_TRUE(edited) << Slurp(log_);
  // A slip on a line of its own, taken back with the editor's undo.
  keys_.Press(XK_End);
  keys_.Press(XK_Return);
  keys_.Type("config.proxies=[];");
  std::optional<Shot> slip = Settled(id, *edited, "scripts-first-slip");
  ASSERT_TRUE(slip);
  keys_.Press(XK_z, false, /*control=*/true);
  std::optional<Shot> undone = Settled(id, *slip, "scripts-first-undone");
  ASSERT_TRUE(undone);
  const auto save = EditorSaveButton(*undone);
  ASSERT_TRUE(save) << "the editor's bar shows its buttons";
  auto g = Geometry(id);
  // A saved script closes the editor, once the script is stored (a write that a busy disk may
  // hold for seconds: keys sent before it ended would still go to the editor); its card offers
  // the apply button after "Add".
  keys_.Click(g[0] + save->first, g[1] + save->second);
  ASSERT_TRUE(Showing(id, "scripts-listed", EditorClosed)) << "the saved script's editor closes\n" << Slurp(log_);
  std::optional<Shot> listed = Still(id, "scripts-listed-still");
  ASSERT_TRUE(listed) << Slurp(log_);
  std::optional<Shot> applied = Activate(id, *listed, 1, "scripts-applied");
  ASSERT_TRUE(applied);
  std::string config;
  ASSERT_TRUE(
      WaitFor([&] { return (config = CoreConfiguration()).find("name: \"scripted\"") != std::string::npos; }, 60s))
      << config << Slurp(log_);
  EXPECT_EQ(config.find("proxies: []"), std::string::npos) << "the slip was undone";
  // The file is written before the core takes it up.
  EXPECT_TRUE(WaitFor([&] { return ReachesThrough(port); }, 30s));

  // The page closed and opened again from the advanced page; a second script that throws.
  keys_.Press(XK_Escape);
  std::optional<Shot> back = Settled(id, *applied, "scripts-closed", Region::sheets);
  ASSERT_TRUE(back);
  std::optional<Shot> again = Activate(id, *back, 0, "scripts-again");
  ASSERT_TRUE(again);
  editor = Activate(id, *again, 1, "scripts-second-editor");
  ASSERT_TRUE(editor);
  edited = EditScript(id, *editor, "broken", "throw new Error(\"broken on purpose\"); return", "scripts-second");
  ASSERT_TRUE(edited);
  const auto save2 = EditorSaveButton(*edited);
  ASSERT_TRUE(save2);
  g = Geometry(id);
  keys_.Click(g[0] + save2->first, g[1] + save2->second);
  ASSERT_TRUE(Showing(id, "scripts-two-listed", EditorClosed)) << "the second editor closes";
  listed = Still(id, "scripts-two-listed-still");
  ASSERT_TRUE(listed);
  // After "Add": the applied card's remove and edit buttons, then the new card's apply.
  ASSERT_TRUE(Activate(id, *listed, 3, "scripts-broken-applied"));
  ASSERT_TRUE(WaitFor([&] { return LogHas("broken on purpose"); }, 60s)) << "the script's error is reported\n"
                                                                         << Slurp(log_);
  (void)Shot::Take(id, "scripts-broken-error");
  EXPECT_EQ(CoreConfiguration(), config) << "the core keeps the configuration it had";
  EXPECT_TRUE(WaitFor([&] { return ReachesThrough(port); }, 30s));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

}  // namespace

namespace {

using namespace launcher_testing;

// curl fetching through the core's mixed port, in the background; its exit status once it ended.
class BackgroundCurl {
 public:
  BackgroundCurl(int proxyPort, int originPort, const std::string& errors) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
    const std::string url = "http://127.0.0.1:" + std::to_string(originPort) + "/big";
    std::vector<std::string> args{"curl", "-sS", "--noproxy", "", "-x", proxy, "-o", "/dev/null", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawnp(&pid_, "curl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~BackgroundCurl() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  std::optional<int> Ended() {
    int status = 0;
    if (!status_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The right strip of the sheet, below its app bar and search field, where a row's block button
// stands: the first dark mark there, if any.
std::optional<std::pair<int, int>> BlockButtonIn(const Shot& shot) {
  for (int y = 150; y < shot.height() - 60; ++y)
    for (int x = shot.width() - 50; x < shot.width() - 8; ++x)
      if (Luma(shot.at(x, y)) < 90) return std::pair{x + 4, y + 4};
  return std::nullopt;
}

}  // namespace

// A download through the core appears on the connections page, opened from the hub's More
// section; its details open in a sheet of their own, and the row's block button closes the
// connection at the core: curl's transfer ends short, and the row goes.
TEST_F(LauncherSettings, TheConnectionsPageShowsACurlTransferAndItsBlockButtonEndsIt) {
  const int port = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  // The origin promises a megabyte, sends a little and holds the connection open. The profile
  // may still be applied again just after connecting (the core answers 502 meanwhile): a curl
  // that ended before the origin heard from it is started again.
  const std::string curlErrors = home_ + "/curl-errors.txt";
  std::unique_ptr<zelk::testing::ScriptedServer> origin;
  std::unique_ptr<BackgroundCurl> curl;
  bool reached = false;
  for (int attempt = 0; attempt < 5 && !reached; ++attempt) {
    curl.reset();
    origin = std::make_unique<zelk::testing::ScriptedServer>(
        std::vector<zelk::testing::ScriptedServer::Step>{
            {.until = "\r\n\r\n",
             .write = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x')}},
        /*holdOpen=*/true);
    curl = std::make_unique<BackgroundCurl>(port, origin->Port(), curlErrors);
    ASSERT_TRUE(curl->Started());
    WaitFor([&] { return (reached = origin->Received().find("GET /big") != std::string::npos) || curl->Ended(); }, 20s);
  }
  ASSERT_TRUE(reached) << "curl reaches the origin: " << Slurp(curlErrors) << Slurp(log_);

  std::optional<Shot> hub = OpenTools(id, "settings-connections-hub");
  ASSERT_TRUE(hub) << Slurp(log_);
  // The More section's first row, before the Settings section.
  std::optional<Shot> page = Activate(id, *hub, 1, "settings-connections-page");
  ASSERT_TRUE(page) << "the connections page slides in";
  std::optional<std::pair<int, int>> block;
  ASSERT_TRUE(WaitFor(
      [&] {
        page = Shot::Take(id, "settings-connections-row");
        return page && (block = BlockButtonIn(*page)).has_value();
      },
      20s))
      << "the transfer's row comes with the next poll";
  EXPECT_FALSE(curl->Ended()) << "the transfer is still running";

  // The row's text, left of its block button, opens the details; Escape closes them again.
  const auto g = Geometry(id);
  std::optional<Shot> details =
      ClickAndSettle(id, g[0] + page->width() - 300, g[1] + block->second, "settings-connection-details", Region::sheets);
  ASSERT_TRUE(details) << "the details sheet slides in";
  keys_.Press(XK_Escape);
  std::optional<Shot> back = Settled(id, *details, "settings-connection-details-closed", Region::sheets);
  ASSERT_TRUE(back);
  ASSERT_TRUE(BlockButtonIn(*back)) << "the row is still there";

  keys_.Click(g[0] + block->first, g[1] + block->second);
  std::optional<int> ended;
  ASSERT_TRUE(WaitFor([&] { return (ended = curl->Ended()).has_value(); }, 20s))
      << "closing the connection ends the transfer";
  EXPECT_NE(*ended, 0) << "curl got less than the promised megabyte";
  std::optional<Shot> empty;
  EXPECT_TRUE(WaitFor(
      [&] {
        empty = Shot::Take(id, "settings-connections-empty");
        return empty && !BlockButtonIn(*empty);
      },
      20s))
      << "the row goes";
  origin->Release();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

namespace {

// An HTTP origin on a port picked beforehand, answering any number of requests.
class FixedPortOrigin {
 public:
  FixedPortOrigin(int port, const std::string& root) : port_(port) {
    const std::string portText = std::to_string(port);
    std::vector<std::string> args{"python3", "-m", "http.server", portText, "--bind", "127.0.0.1", "--directory", root};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~FixedPortOrigin() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The status curl gets through the proxy port, "000" when it got none.
  std::string StatusThrough(int proxyPort) const {
    return Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 5 --noproxy '' -x http://127.0.0.1:" +
                 std::to_string(proxyPort) + " http://127.0.0.1:" + std::to_string(port_) + "/");
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace

namespace {

// Whether the dashboard's connect button shows the proxy running: its face takes the scheme's
// tertiary colours (red and blue over green), where a stopped one is blue.
bool ConnectRunningIn(const Shot& s) {
  int tinted = 0;
  for (int y = s.height() / 4; y < s.height() / 2; y += 3)
    for (int x = s.width() / 2 - 60; x < s.width() / 2 + 80; x += 3)
      if (const Pixel p = s.at(x, y); p.r - p.g > 25 && p.b - p.g > 15) ++tinted;
  return tinted > 150;
}

// Whether the core's pill says it is disconnected (its word in red).
bool PillDisconnectedIn(const Shot& s) {
  for (int y = 60; y < 80; ++y)
    for (int x = 110; x < 260; ++x)
      if (const Pixel p = s.at(x, y); p.r - p.g > 80) return true;
  return false;
}

// Whether an error notice stands at the top right, over the pages' first row: its card has
// the error-container colour.
bool ErrorNoticeIn(const Shot& s) {
  constexpr Pixel kErrorContainer{236, 184, 183};
  for (int y = 95; y < 165; y += 2)
    for (int x = s.width() - 300; x < s.width() - 5; x += 2)
      if (const Pixel p = s.at(x, y);
          std::abs(p.r - kErrorContainer.r) + std::abs(p.g - kErrorContainer.g) + std::abs(p.b - kErrorContainer.b) <
          20)
        return true;
  return false;
}

// Whether the logs page stands in the window: its search field's magnifier, dark left of the
// field, where the dashboard has nothing drawn.
bool LogsPageIn(const Shot& s) {
  for (int y = 90; y < 108; ++y)
    for (int x = 110; x < 130; ++x)
      if (Luma(s.at(x, y)) < 110) return true;
  return false;
}

// Whether the logs page's first row has a line: dark text right of the rail, below the search
// field.
bool FirstLogRowInked(const Shot& s) {
  if (!LogsPageIn(s)) return false;
  for (int y = 130; y < 160; ++y)
    for (int x = 110; x < 400; ++x)
      if (Luma(s.at(x, y)) < 100) return true;
  return false;
}

// A desktop proxy setting, without the quotes gsettings prints.
std::string DesktopProxy(const std::string& key) {
  std::string value = Shell("gsettings get " + key + " 2>&1");
  while (!value.empty() && (value.back() == '\n' || value.back() == '\'')) value.pop_back();
  if (!value.empty() && value.front() == '\'') value.erase(0, 1);
  return value;
}

}  // namespace

// A user who keeps the logs page on: the core process crashes, the user restarts it from its
// pill, and the lines of the new core process reach the page (searched for the address the user
// then opens).
TEST_F(LauncherSettings, TheLogsPageShowsTheLinesOfTheCoreStartedAgainAfterACrash) {
  const int port = zelk::testing::FreeLoopbackPort(), originPort = PortOtherThan(port);
  const std::string id = SignInAndConnectWithLogsOn(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  const pid_t first = CrashTheCore();
  ASSERT_GT(first, 0);
  // The core's pill says it is disconnected (in red, where a connected core has its green
  // mark): a tap on it asks whether to restart the core, the user confirms, and the proxy, which
  // ran at the crash, runs again through the new core.
  ASSERT_TRUE(Showing(id, "settings-crash-disconnected", PillDisconnectedIn)) << "the crash is shown";
  ASSERT_TRUE(RestartTheCoreFromItsPill(id, "settings-crash-restart-asked")) << Slurp(log_);
  const auto g = Geometry(id);
  ASSERT_TRUE(Showing(id, "settings-crash-restarted", ConnectRunningIn, 90s))
      << "the proxy does not run again: " << Slurp(log_);
  ASSERT_TRUE(WaitFor([&] { return ReachesThrough(port); }, 30s)) << Slurp(log_);
  const pid_t second = CoreChildOf(pid_);
  ASSERT_GT(second, 0);
  ASSERT_NE(second, first);

  // The logs page from the rail, its search for the origin's address.
  keys_.Click(g[0] + 47, g[1] + 200);
  ASSERT_TRUE(Showing(id, "settings-crash-logs", [](const Shot& s) {
    return Luma(s.at(28, 195)) > Luma(s.at(28, 130)) + 20;
  })) << "the logs page is selected";
  keys_.Click(g[0] + 300, g[1] + 99);
  keys_.Type("--> 127.0.0.1:" + std::to_string(originPort));
  ASSERT_TRUE(Showing(id, "settings-crash-search", [](const Shot& s) { return LogsPageIn(s) && !FirstLogRowInked(s); }))
      << "no line has the address yet";
  // The new core's line of each request to the origin comes to the page.
  FixedPortOrigin origin(originPort, home_);
  std::optional<Shot> shot;
  bool shown = false;
  for (int i = 0; i < 20 && !shown; ++i) {
    (void)origin.StatusThrough(port);
    shown = WaitFor(
        [&] {
          shot = Shot::Take(id, "settings-crash-line");
          return shot && FirstLogRowInked(*shot);
        },
        3s);
  }
  EXPECT_TRUE(shown) << "the new core's lines never reached the logs page";
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

// The core process crashes while the proxy runs with the desktop pointed at it: the desktop's
// setting goes with the proxy, and once the user has restarted the core from its pill the proxy
// runs again through the new process, the desktop points at it again, and the crash's notice
// has gone from over the logs page, whose search field then filters what the user types.
TEST_F(LauncherSettings, AProxyThatRanWhenTheCoreCrashedRunsAgainOnceTheCoreIsRestarted) {
  const int port = zelk::testing::FreeLoopbackPort(), originPort = PortOtherThan(port);
  const std::string id = SignInAndConnectWithLogsOn(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  // The connect turned the desktop's proxy on, pointed at the mixed port.
  ASSERT_TRUE(WaitFor([&] { return DesktopProxy("org.gnome.system.proxy mode") == "manual"; }, 30s));
  ASSERT_EQ(DesktopProxy("org.gnome.system.proxy.http port"), std::to_string(port));

  const pid_t first = CrashTheCore();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(Showing(id, "crash-resume-disconnected", [](const Shot& s) {
    return PillDisconnectedIn(s) && !ConnectRunningIn(s);
  })) << "the crash is shown, the proxy stopped";
  ASSERT_TRUE(Showing(id, "crash-resume-notice", ErrorNoticeIn)) << "the crash's notice is shown";
  ASSERT_TRUE(WaitFor([&] { return DesktopProxy("org.gnome.system.proxy mode") == "none"; }, 30s))
      << "the desktop still points at a proxy that does not run";

  ASSERT_TRUE(RestartTheCoreFromItsPill(id, "crash-resume-restart-asked")) << Slurp(log_);
  const auto g = Geometry(id);
  ASSERT_TRUE(Showing(
      id, "crash-resume-running",
      [](const Shot& s) { return !PillDisconnectedIn(s) && ConnectRunningIn(s) && !ErrorNoticeIn(s); }, 90s))
      << "the restarted core does not run the proxy, or the crash's notice stays: " << Slurp(log_);
  ASSERT_TRUE(WaitFor([&] { return ReachesThrough(port); }, 30s)) << Slurp(log_);
  const pid_t second = CoreChildOf(pid_);
  ASSERT_GT(second, 0);
  ASSERT_NE(second, first);
  EXPECT_TRUE(WaitFor([&] { return DesktopProxy("org.gnome.system.proxy mode") == "manual"; }, 30s))
      << "the desktop does not point at the proxy again";
  EXPECT_EQ(DesktopProxy("org.gnome.system.proxy.http port"), std::to_string(port));

  // Lines of the new core about the origin, then the logs page from the rail.
  FixedPortOrigin origin(originPort, home_);
  ASSERT_TRUE(WaitFor([&] { return origin.StatusThrough(port) == "200"; }, 20s)) << "the origin answers";
  keys_.Click(g[0] + 47, g[1] + 200);
  ASSERT_TRUE(Showing(id, "crash-resume-logs", [](const Shot& s) { return FirstLogRowInked(s) && !ErrorNoticeIn(s); }))
      << "the logs page shows the new core's lines, with no notice over them";
  // What the user types filters the lines: the origin's address keeps them, one more word that
  // no line has leaves none, and taking the word back brings them back.
  keys_.Click(g[0] + 300, g[1] + 99);
  keys_.Type("--> 127.0.0.1:" + std::to_string(originPort));
  EXPECT_TRUE(Still(id, "crash-resume-search") && Showing(id, "crash-resume-search-kept", FirstLogRowInked))
      << "the origin's lines went";
  keys_.Type(" absent");
  EXPECT_TRUE(Showing(id, "crash-resume-search-none", [](const Shot& s) {
    return LogsPageIn(s) && !FirstLogRowInked(s);
  })) << "the typed word did not filter the lines";
  for (int i = 0; i < 7; ++i) keys_.Press(XK_BackSpace);
  EXPECT_TRUE(Showing(id, "crash-resume-search-back", FirstLogRowInked)) << "the lines did not come back";
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

// The question of the core's status pill (restart the core?) gives the keyboard to its buttons,
// not to its message: Return answers with the first button, which cancels, and Tab reaches the
// one after it, which restarts the core. The message took the focus as the window opened,
// showed a caret at its start and left Return without a button.
TEST_F(LauncherSettings, TheRestartQuestionGivesTheKeyboardToItsButtons) {
  const int port = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  const pid_t first = CoreChildOf(pid_);
  ASSERT_GT(first, 0);
  // The question drawn, and the pointer over its message, which gives it the keyboard (no
  // window manager runs); its window's id.
  std::optional<Shot> question;
  auto ask = [&](const std::string& name) -> std::string {
    TapTheCoresPill(id, 140);
    const std::string tip = WindowId("tip");
    if (tip.empty() || !(question = Question(tip, name))) return "";
    const auto t = Geometry(tip);
    keys_.MoveTo(t[0] + 24, t[1] + t[3] / 2);
    return tip;
  };

  std::string tip = ask("restart-question");
  ASSERT_FALSE(tip.empty()) << Slurp(log_);
  keys_.Press(XK_Return);
  ASSERT_TRUE(Closed(tip)) << "Return reached no button";
  ASSERT_TRUE(Still(id, "restart-cancelled"));
  // A restart would replace the core at once; the cancelled question leaves it running.
  EXPECT_FALSE(WaitFor([&] { return CoreChildOf(pid_) != first; }, 3s)) << "the question was not cancelled";
  EXPECT_TRUE(ReachesThrough(port));

  tip = ask("restart-question-again");
  ASSERT_FALSE(tip.empty()) << Slurp(log_);
  keys_.Press(XK_Tab);
  ASSERT_TRUE(Settled(tip, *question, "restart-question-confirm-focused")) << "Tab moved no focus";
  keys_.Press(XK_Return);
  ASSERT_TRUE(Closed(tip)) << "Return after Tab reached no button";
  EXPECT_TRUE(WaitFor(
      [&] {
        const pid_t now = CoreChildOf(pid_);
        return now != 0 && now != first && ReachesThrough(port);
      },
      90s))
      << "the core was not restarted: " << Slurp(log_);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

// A rule added on the added-rules page (DST-PORT of a local origin, REJECT) is in the
// configuration the core is given when the user connects again, and curl's request to that
// origin is then rejected by the core, while it went through before.
TEST_F(LauncherSettings, ARuleAddedOnTheAddedRulesPageDecidesTheCoresRoute) {
  const int port = zelk::testing::FreeLoopbackPort();
  int originPort = zelk::testing::FreeLoopbackPort();
  while (originPort == port) originPort = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  FixedPortOrigin origin(originPort, home_);
  ASSERT_TRUE(WaitFor([&] { return origin.StatusThrough(port) == "200"; }, 20s))
      << "the origin answers through the core";

  // Advanced configuration, then Added rules, its fourth entry; the page's Add button follows
  // the close button.
  std::optional<Shot> hub = OpenTools(id, "settings-rules-hub");
  ASSERT_TRUE(hub) << Slurp(log_);
  std::optional<Shot> advanced = Activate(id, *hub, kMoreRows + 4, "settings-rules-advanced");
  ASSERT_TRUE(advanced);
  std::optional<Shot> page = Activate(id, *advanced, 4, "settings-rules-empty");
  ASSERT_TRUE(page) << "the added rules page slides in";
  std::optional<Shot> dialog = Activate(id, *page, 1, "settings-rules-dialog");
  ASSERT_TRUE(dialog) << "the rule dialog opens";
  // The content has the keyboard; the keyword button is before it. DST-PORT is the 16th keyword.
  keys_.Press(XK_Tab, /*shift=*/true);
  std::optional<Shot> keywords = Activate(id, *dialog, 0, "settings-rules-keywords");
  ASSERT_TRUE(keywords) << "the keywords open";
  std::optional<Shot> picked = Activate(id, *keywords, 15, "settings-rules-keyword-picked");
  ASSERT_TRUE(picked);
  // The content, the origin's port; the target drop-down after it, REJECT its second entry.
  keys_.Press(XK_Tab);
  keys_.Type(std::to_string(originPort));
  keys_.Press(XK_Tab);
  std::optional<Shot> typed = Settled(id, *picked, "settings-rules-typed");
  ASSERT_TRUE(typed);
  std::optional<Shot> targets = Activate(id, *typed, 0, "settings-rules-targets");
  ASSERT_TRUE(targets) << "the targets open";
  keys_.Press(XK_Down);
  std::optional<Shot> reject = Activate(id, *targets, 0, "settings-rules-reject");
  ASSERT_TRUE(reject);
  // Enter in the content submits.
  keys_.Press(XK_Tab, /*shift=*/true);
  std::optional<Shot> listed = Activate(id, *reject, 0, "settings-rules-listed");
  ASSERT_TRUE(listed) << "the dialog closes and the rule is listed";
  std::optional<Shot> closed = TapBeside(id, *listed, "settings-rules-closed");
  ASSERT_TRUE(closed);
  ASSERT_TRUE((closed = TapBeside(id, *closed, "settings-rules-advanced-closed")));
  ASSERT_TRUE(TapBeside(id, *closed, "settings-rules-hub-closed"));

  // Connecting again builds the configuration with the rule ahead of the profile's own.
  PressConnect(id);
  ASSERT_TRUE(WaitFor([&] { return !ReachesThrough(port); }, 30s)) << "stopped";
  PressConnect(id);
  const std::string rule = "DST-PORT," + std::to_string(originPort) + ",REJECT";
  std::string config;
  ASSERT_TRUE(WaitFor(
      [&] {
        config = CoreConfiguration();
        return config.find(rule) != std::string::npos && ReachesThrough(port);
      },
      60s))
      << config << Slurp(log_);
  EXPECT_LT(config.find(rule), config.find("MATCH,DIRECT")) << config;
  EXPECT_NE(origin.StatusThrough(port), "200") << "the core rejects the request to the origin";
  (void)Shot::Take(id, "settings-rules-done");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

// Two Wi-Fi names added on the on-demand page are stored in the application's configuration in
// that order; editing the first moves it to the end.
TEST_F(LauncherSettings, TheOnDemandPageStoresTheExcludedWifiNames) {
  const int port = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  const std::string prefs = data_ + "/shared_preferences.json";
  std::optional<Shot> hub = OpenTools(id, "settings-ondemand-hub");
  ASSERT_TRUE(hub) << Slurp(log_);
  std::optional<Shot> advanced = Activate(id, *hub, kMoreRows + 4, "settings-ondemand-advanced");
  ASSERT_TRUE(advanced);
  std::optional<Shot> page = Activate(id, *advanced, 2, "settings-ondemand-empty");
  ASSERT_TRUE(page) << "the on-demand page slides in";
  // Add follows the close button; the dialog's field has the keyboard and Enter submits.
  std::optional<Shot> dialog = Activate(id, *page, 1, "settings-ondemand-dialog");
  ASSERT_TRUE(dialog) << "the SSID dialog opens";
  keys_.Type("Cafe");
  keys_.Press(XK_Return);
  ASSERT_TRUE(WaitFor([&] { return Slurp(prefs).find(R"([\"Cafe\"])") != std::string::npos; }, 20s)) << Slurp(prefs);
  // The keyboard is back on Add.
  std::optional<Shot> one = Settled(id, *dialog, "settings-ondemand-one");
  ASSERT_TRUE(one);
  std::optional<Shot> second = Activate(id, *one, 0, "settings-ondemand-dialog-again");
  ASSERT_TRUE(second) << "Add opens the dialog again";
  keys_.Type("Office");
  keys_.Press(XK_Return);
  ASSERT_TRUE(WaitFor([&] { return Slurp(prefs).find(R"([\"Cafe\",\"Office\"])") != std::string::npos; }, 20s))
      << Slurp(prefs);
  std::optional<Shot> two = Settled(id, *second, "settings-ondemand-two");
  ASSERT_TRUE(two);
  // A tap on the first row, left of its check box, edits "Cafe": it becomes "Cafe 5G" and moves
  // to the end.
  int rowY = 0;
  for (int y = 180; y < two->height() - 20 && !rowY; ++y)
    for (int x = two->width() - 60; x < two->width() - 30 && !rowY; ++x)
      if (Luma(two->at(x, y)) < 120) rowY = y + 8;
  ASSERT_GT(rowY, 0) << "the rows' check boxes are drawn";
  const auto g = Geometry(id);
  std::optional<Shot> edit = ClickAndSettle(id, g[0] + two->width() - 250, g[1] + rowY, "settings-ondemand-edit");
  ASSERT_TRUE(edit) << "a tap on the row opens its dialog";
  keys_.Press(XK_End);
  keys_.Type(" 5G");
  keys_.Press(XK_Return);
  EXPECT_TRUE(WaitFor([&] { return Slurp(prefs).find(R"([\"Office\",\"Cafe 5G\"])") != std::string::npos; }, 20s))
      << Slurp(prefs);
  (void)Settled(id, *edit, "settings-ondemand-edited");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

// The centres of the round check boxes down the right edge of a sheet's list, top to bottom:
// the dark ring's top edge, 8 pixels above its middle.
std::vector<std::pair<int, int>> CheckBoxesIn(const Shot& shot) {
  std::vector<std::pair<int, int>> boxes;
  for (int y = 180; y < shot.height() - 20; ++y) {
    int dark = -1;
    for (int x = shot.width() - 45; x < shot.width() - 15 && dark < 0; ++x)
      if (Luma(shot.at(x, y)) < 120) dark = x;
    if (dark < 0) continue;
    boxes.emplace_back(dark, y + 8);
    y += 25;  // past this ring
  }
  return boxes;
}

// The bypass domains of the network page: a click on a row's check box selects the row (the
// row's edit does not open), and the keyboard reaches the next row's box from the row with Tab,
// where Space selects it too.
TEST_F(LauncherSettings, TheCheckBoxesOfTheBypassDomainsTakeAClickAndTheKeyboard) {
  const std::string id = SignInAndConnect(zelk::testing::FreeLoopbackPort());
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  // The advanced configuration, its network page, and the third row there.
  std::optional<Shot> list = OpenTools(id, "settings-bypass-hub");
  for (int tabs : {kMoreRows + 4, 1, 3})
    if (list) list = Activate(id, *list, tabs, "settings-bypass-" + std::to_string(tabs));
  ASSERT_TRUE(list) << "the bypass domains slide in\n" << Slurp(log_);
  const std::vector<std::pair<int, int>> boxes = CheckBoxesIn(*list);
  ASSERT_GE(boxes.size(), 3u) << "the rows' check boxes are drawn";
  // Whether the box at `at` is ticked in the picture: filled, where an empty one shows the row.
  auto ticked = [&](const Shot& shot, std::pair<int, int> at) {
    const Pixel centre = shot.at(at.first, at.second), row = shot.at(at.first - 40, at.second);
    return std::abs(centre.r - row.r) + std::abs(centre.g - row.g) + std::abs(centre.b - row.b) > 60;
  };
  ASSERT_FALSE(ticked(*list, boxes[0]));
  // The page's back button has the keyboard: Tab to Add, to the first row, to its box; Space.
  for (int i = 0; i < 3; ++i) keys_.Press(XK_Tab);
  keys_.Press(XK_space);
  ASSERT_TRUE(Showing(id, "settings-bypass-first-ticked", [&](const Shot& s) { return ticked(s, boxes[0]); }))
      << "Space on the box Tab reached ticks it";
  std::optional<Shot> first = Still(id, "settings-bypass-first-ticked");
  ASSERT_TRUE(first);
  EXPECT_TRUE(ticked(*first, boxes[0]));
  EXPECT_FALSE(ticked(*first, boxes[2]));
  // A click on the third row's box ticks it, and no edit dialog comes up over the sheet (one
  // would have come in while the sheets' strip came to stand still).
  const auto g = Geometry(id);
  keys_.Click(g[0] + boxes[2].first, g[1] + boxes[2].second);
  ASSERT_TRUE(Showing(id, "settings-bypass-third-ticked", [&](const Shot& s) { return ticked(s, boxes[2]); }))
      << "the click ticks the box";
  std::optional<Shot> third = Still(id, "settings-bypass-third-ticked");
  ASSERT_TRUE(third);
  EXPECT_TRUE(ticked(*third, boxes[2]));
  EXPECT_TRUE(ticked(*third, boxes[0]));
  const int header = Luma(list->at(list->width() - 150, 100));
  EXPECT_LT(std::abs(Luma(third->at(third->width() - 150, 100)) - header), 20) << "the sheet is not dimmed by a dialog";
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

namespace {

// The menu buttons down the right strip of the resources sheet, below its geo options: the
// centre of each dark mark, top to bottom.
std::vector<std::pair<int, int>> MenuButtonsIn(const Shot& shot) {
  // A button's three dots are one mark: dark rows closer than 15 pixels belong together.
  std::vector<std::pair<int, int>> marks;
  int top = -1, last = -100, x0 = 0;
  for (int y = 250; y < shot.height() - 10; ++y) {
    int dark = -1;
    for (int x = shot.width() - 60; x < shot.width() - 12 && dark < 0; ++x)
      if (Luma(shot.at(x, y)) < 90) dark = x;
    if (dark < 0) continue;
    if (y - last > 15) {
      if (top >= 0) marks.emplace_back(x0, (top + last) / 2);
      top = y, x0 = dark;
    }
    last = y;
  }
  if (top >= 0) marks.emplace_back(x0, (top + last) / 2);
  return marks;
}

}  // namespace

// The ASN database's address changed on the resources page to a local server, then synced
// from its menu: the core downloads the new database into its home and the page says so.
TEST_F(LauncherSettings, AGeoDatabaseIsUpdatedFromALocalServerThroughTheResourcesPage) {
  const int port = zelk::testing::FreeLoopbackPort();
  int originPort = zelk::testing::FreeLoopbackPort();
  while (originPort == port) originPort = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(port);
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  // The new ASN database: another valid MaxMind database, the country one the build makes
  // (the test's home holds placeholders).
  const std::string country = Slurp((fs::path(LAUNCHER_BINARY).parent_path() / "assets/data/GEOIP.primedb").string());
  ASSERT_FALSE(country.empty());
  ASSERT_NE(Slurp(data_ + "/ASN.mmdb"), country);
  fs::create_directories(home_ + "/geo-origin");
  std::ofstream(home_ + "/geo-origin/asn.mmdb", std::ios::binary) << country;
  FixedPortOrigin origin(originPort, home_ + "/geo-origin");
  ASSERT_TRUE(WaitFor(
      [&] {
        return Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(originPort) +
                     "/asn.mmdb") == "200";
      },
      20s));

  // Resources, the More section's second row.
  std::optional<Shot> hub = OpenTools(id, "settings-resources-hub");
  ASSERT_TRUE(hub) << Slurp(log_);
  std::optional<Shot> page = Activate(id, *hub, 2, "settings-resources");
  ASSERT_TRUE(page) << "the resources page slides in";
  std::vector<std::pair<int, int>> menus = MenuButtonsIn(*page);
  ASSERT_EQ(menus.size(), 4u) << "one menu for each database";
  const auto g = Geometry(id);
  // ASN's menu, its first entry (Edit): the address dialog with the field's text selected.
  std::optional<Shot> menu =
      ClickAndSettle(id, g[0] + menus[1].first + 4, g[1] + menus[1].second, "settings-resources-menu");
  ASSERT_TRUE(menu) << "the menu opens";
  std::optional<Shot> dialog = Activate(id, *menu, 0, "settings-resources-edit");
  ASSERT_TRUE(dialog) << "the address dialog opens";
  keys_.Press(XK_a, false, /*control=*/true);
  keys_.Type("http://127.0.0.1:" + std::to_string(originPort) + "/asn.mmdb");
  keys_.Press(XK_Return);
  std::optional<Shot> stored = Settled(id, *dialog, "settings-resources-stored");
  ASSERT_TRUE(stored);
  // Again the menu, its second entry (Sync).
  menu = ClickAndSettle(id, g[0] + menus[1].first + 4, g[1] + menus[1].second, "settings-resources-menu-again");
  ASSERT_TRUE(menu);
  keys_.Press(XK_Down);
  keys_.Press(XK_Return);
  EXPECT_TRUE(WaitFor([&] { return Slurp(data_ + "/ASN.mmdb") == country; }, 60s))
      << "the core downloads the new database\n"
      << Slurp(log_);
  EXPECT_TRUE(WaitLog("message: ASN updated", 30s)) << Slurp(log_);
  (void)Shot::Take(id, "settings-resources-updated");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

// A newer version published where the deployment says: the about page's check announces it in
// the window, and "Update" without a download link for this platform says so.
TEST_F(LauncherSettings, TheAboutPagesCheckAnnouncesANewVersionInTheWindow) {
  // Until the user checks, the published version is the running one (no update at start).
  std::mutex mu;
  std::string release = R"({"version": "1.0.0", "body": "same"})";
  zelk::app::testing::TestHttpServer updates([&](const std::string&) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    return zelk::app::testing::TestHttpServer::Reply(200, release, "Content-Type: application/json\r\n");
  });
  const int port = zelk::testing::FreeLoopbackPort();
  const std::string id = SignInAndConnect(port, [&] {
    const std::string path = home_ + "/deployment.json";
    zelk::ui::Json deployment = zelk::ui::Json::parse(Slurp(path));
    deployment["appUpdateUrl"] = updates.url("/linux.json");
    std::ofstream(path) << deployment.dump();
  });
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  {
    std::lock_guard lock(mu);
    release = R"({"version": "99.0.0", "body": "Faster start", "download_url": "", "forceUpdate": false})";
  }
  std::optional<Shot> hub = OpenTools(id, "update-hub");
  ASSERT_TRUE(hub) << Slurp(log_);
  std::optional<Shot> about = Activate(id, *hub, kMoreRows + 6, "update-about");
  ASSERT_TRUE(about);
  // The check card follows the close button; the announcement stands in the window itself.
  std::optional<Shot> announced = Activate(id, *about, 1, "update-announced");
  ASSERT_TRUE(announced) << Slurp(log_);
  // "Update", the filled button at the dialog's lower right: the primary colour's pixels there.
  int left = announced->width(), right = 0, top = announced->height(), bottom = 0;
  for (int y = announced->height() / 2; y < announced->height() * 3 / 4; ++y)
    for (int x = announced->width() / 2; x < announced->width() * 9 / 10; ++x) {
      const Pixel p = announced->at(x, y);
      if (p.b - p.r > 80 && p.b > 120)
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    }
  ASSERT_LT(left, right) << "the dialog's filled button is drawn";
  const auto g = Geometry(id);
  keys_.Click(g[0] + (left + right) / 2, g[1] + (top + bottom) / 2);
  EXPECT_TRUE(WaitLog("Update API did not provide download link for Linux platform", 20s)) << Slurp(log_);
  (void)Shot::Take(id, "update-no-link");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}
