// What the launcher's tests of the account panel share: the window's picture as the X server
// has it, the keyboard and pointer through the XTest extension, and a fixture that serves the
// tests' own panel through the remote configuration the deployment names. Include it last:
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

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "launcher/window_picture.h"

namespace launcher_testing {

using zelk::app::testing::TestPanel;

struct Pixel {
  int r = 0, g = 0, b = 0;
};
// The middle of the stopped connect button's gradient (the light scheme of the default theme
// colour, from its primary colour towards the primary container).
inline Pixel ConnectStopped() { return {38, 118, 189}; }
inline double Luma(Pixel p) { return 0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b; }

// A window's picture as xwd takes it (four bytes a pixel), kept under shots/ in xwd's format.
class Shot {
 public:
  static std::optional<Shot> Take(const std::string& windowId, const std::string& name) {
    // One folder per case: the cases run side by side and name their pictures alike.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string dir = std::string(ZELK_SHOT_DIR) + (test ? "/" + std::string(test->name()) : "");
    fs::create_directories(dir);
    const Window window = static_cast<Window>(std::strtoul(windowId.c_str(), nullptr, 0));
    std::optional<WindowPixels> p = TakeWindowPicture(window, dir + "/" + name + ".xwd");
    // Four bytes a pixel: 24 bits of colour for a window without alpha, 32 with it.
    if (!p || p->bits_per_pixel != 32 || p->bytes_per_line < p->width * 4) return std::nullopt;
    Shot s;
    s.width_ = p->width;
    s.height_ = p->height;
    s.stride_ = p->bytes_per_line;
    s.pixels_ = std::move(p->data);
    return s;
  }
  int width() const { return width_; }
  int height() const { return height_; }
  // A row's pixels: blue, green, red and a fourth byte (alpha or nothing) each.
  const uint8_t* Row(int y) const { return pixels_.get() + static_cast<size_t>(y) * stride_; }
  Pixel at(int x, int y) const {
    const uint8_t* p = Row(y) + x * 4;
    return {p[2], p[1], p[0]};
  }
  // The middle of the pixels near the colour right of `fromX`, when there are many (a disk).
  std::optional<std::pair<int, int>> CentreOf(Pixel colour, int fromX) const {
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < height_; y += 2)
      for (int x = fromX; x < width_; x += 2) {
        Pixel p = at(x, y);
        if (std::abs(p.r - colour.r) + std::abs(p.g - colour.g) + std::abs(p.b - colour.b) < 30) sx += x, sy += y, ++n;
      }
    if (n < 600) return std::nullopt;
    return std::pair<int, int>(static_cast<int>(sx / n), static_cast<int>(sy / n));
  }
  // Whether a block of w x h pixels near the colour lies in the picture.
  bool HasBlock(Pixel colour, int w, int h) const {
    auto near = [&](Pixel p) {
      return std::abs(p.r - colour.r) + std::abs(p.g - colour.g) + std::abs(p.b - colour.b) < 40;
    };
    for (int y = 0; y + h <= height_; y += 4)
      for (int x = 0; x + w <= width_; x += 4) {
        if (!near(at(x, y))) continue;
        bool all = true;
        for (int dy = 0; dy < h && all; dy += 3)
          for (int dx = 0; dx < w && all; dx += 3) all = near(at(x + dx, y + dy));
        if (all) return true;
      }
    return false;
  }

 private:
  int width_ = 0, height_ = 0, stride_ = 0;
  std::shared_ptr<const uint8_t> pixels_;  // shared by the copies: a picture is never changed
};

// Keys and the pointer through the XTest extension of the display the launcher runs on.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }
  // Each step waits for the X server to have taken it (XSync, not only XFlush): on a busy
  // machine a press may otherwise land where the pointer was before its move.
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XSync(display_, False);
  }
  void Click(int x, int y) {
    MoveTo(x, y);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
  }
  // The primary button held down at a point (a long press), let go `held` after the press by
  // the X server's clock, as a hand lets go: a busy server takes requests late, and a press and
  // a release it takes together are a tap however long this process slept between them.
  void Hold(int x, int y, std::chrono::milliseconds held) {
    MoveTo(x, y);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, static_cast<unsigned long>(held.count()));
    XSync(display_, False);
  }
  // `count` taps at a point, `gap` apart by the X server's clock (as with Hold).
  void Taps(int x, int y, int count, std::chrono::milliseconds gap) {
    MoveTo(x, y);
    for (int i = 0; i < count; ++i) {
      XTestFakeButtonEvent(display_, 1, True, i == 0 ? 0 : static_cast<unsigned long>(gap.count()));
      XTestFakeButtonEvent(display_, 1, False, 0);
    }
    XSync(display_, False);
  }
  void Press(KeySym key, bool shift = false, bool control = false) {
    const KeyCode code = XKeysymToKeycode(display_, key);
    const KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L),
                  controlCode = XKeysymToKeycode(display_, XK_Control_L);
    if (control) XTestFakeKeyEvent(display_, controlCode, True, 0);
    if (shift) XTestFakeKeyEvent(display_, shiftCode, True, 0);
    XTestFakeKeyEvent(display_, code, True, 0);
    XTestFakeKeyEvent(display_, code, False, 0);
    if (shift) XTestFakeKeyEvent(display_, shiftCode, False, 0);
    if (control) XTestFakeKeyEvent(display_, controlCode, False, 0);
    XSync(display_, False);
    std::this_thread::sleep_for(15ms);  // the pace of a fast typist: GTK reads the keys in order
  }
  void Type(const std::string& text) {
    for (char ch : text) {
      const KeySym sym = static_cast<unsigned char>(ch);
      const KeyCode code = XKeysymToKeycode(display_, sym);
      Press(sym, XkbKeycodeToKeysym(display_, code, 0, 0) != sym);
    }
  }

 private:
  Display* display_;
};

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
