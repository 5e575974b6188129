// A window manager for tests without a display: it records every call, answers from its
// fields and reports state changes to its listeners as a desktop would. Calls that change
// the window take a little time, so a caller that did not wait for them would interleave them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/window/window_manager.h"

namespace zelk::app::testing {

class FakeWindowManager : public WindowManager {
 public:
  std::vector<std::string> calls;
  std::optional<bool> positionSupported = true;
  std::vector<Display> displays;
  bool maximized = false, fullScreen = false, minimized = false, visible = false, alwaysOnTop = false;
  // A desktop without a keep-above state ignores the request.
  bool supportsAlwaysOnTop = true;
  WindowBounds bounds{10, 20, 810, 620};
  // How long reading the bounds takes; a capture is under way meanwhile.
  ui::Duration boundsDelay{};
  bool failShow = false;
  int boundsReads = 0;

  // What the desktop reports of its own accord (a drag, a click on the taskbar).
  void Fire(WindowEvent event) { Emit(event); }

  ui::Task<ui::Result<void>> Step(std::string what) {
    calls.push_back(std::move(what));
    co_await ui::Delay(std::chrono::milliseconds(2));
    co_return ui::Result<void>();
  }
  ui::Task<ui::Result<void>> ensureInitialized() override { return Step("init"); }
  ui::Task<std::optional<bool>> isPositionSupported() override { co_return positionSupported; }
  ui::Task<ui::Result<void>> setTitleBarHidden(bool) override { return Step("titlebar"); }
  ui::Task<ui::Result<void>> setMaximizable(bool) override { return Step("maximizable"); }
  ui::Task<ui::Result<void>> waitUntilReadyToShow(WindowSize size, WindowSize min, bool center) override {
    return Step("ready " + std::to_string(int(size.width)) + "x" + std::to_string(int(size.height)) + " min " +
                std::to_string(int(min.width)) + "x" + std::to_string(int(min.height)) + (center ? " centred" : ""));
  }
  ui::Task<ui::Result<void>> setPreventClose(bool on) override { return Step(on ? "prevent-close" : "allow-close"); }
  ui::Task<ui::Result<void>> center() override { return Step("center"); }
  ui::Task<ui::Result<void>> setPosition(double l, double t) override {
    return Step("position " + std::to_string(int(l)) + "," + std::to_string(int(t)));
  }
  ui::Task<ui::Result<void>> show() override {
    if (failShow) co_return ui::Fail(ui::Error::Io("no display"));
    visible = true;
    co_return co_await Step("show");
  }
  ui::Task<ui::Result<void>> focus() override { return Step("focus"); }
  ui::Task<ui::Result<void>> hide() override {
    visible = false;
    return Step("hide");
  }
  ui::Task<ui::Result<void>> setSkipTaskbar(bool on) override { return Step(on ? "skip-taskbar" : "taskbar"); }
  ui::Task<ui::Result<void>> close() override { return Step("close"); }
  ui::Task<bool> isVisible() override { co_return visible; }
  ui::Task<bool> isMaximized() override { co_return maximized; }
  ui::Task<bool> isFullScreen() override { co_return fullScreen; }
  ui::Task<bool> isMinimized() override { co_return minimized; }
  ui::Task<ui::Result<WindowBounds>> getBounds() override {
    ++boundsReads;
    if (boundsDelay > ui::Duration::zero()) co_await ui::Delay(boundsDelay);
    co_return bounds;
  }
  ui::Task<std::vector<Display>> getAllDisplays() override { co_return displays; }
  ui::Task<ui::Result<void>> minimize() override {
    minimized = true;
    calls.push_back("minimize");
    Emit(WindowEvent::minimize);
    co_return ui::Result<void>();
  }
  ui::Task<ui::Result<void>> maximize() override { return SetMaximized(true); }
  ui::Task<ui::Result<void>> unmaximize() override { return SetMaximized(false); }
  ui::Task<ui::Result<void>> setFullScreen(bool on) override {
    calls.push_back(on ? "fullscreen" : "unfullscreen");
    if (fullScreen != on) {
      fullScreen = on;
      Emit(on ? WindowEvent::enterFullScreen : WindowEvent::leaveFullScreen);
    }
    co_return ui::Result<void>();
  }
  ui::Task<bool> isAlwaysOnTop() override { co_return alwaysOnTop; }
  ui::Task<ui::Result<void>> setAlwaysOnTop(bool on) override {
    calls.push_back(on ? "above" : "not-above");
    if (supportsAlwaysOnTop) alwaysOnTop = on;
    co_return ui::Result<void>();
  }

 private:
  ui::Task<ui::Result<void>> SetMaximized(bool on) {
    calls.push_back(on ? "maximize" : "unmaximize");
    if (maximized != on) {
      maximized = on;
      Emit(on ? WindowEvent::maximize : WindowEvent::unmaximize);
    }
    co_return ui::Result<void>();
  }
};

}  // namespace zelk::app::testing
