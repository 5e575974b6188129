// What the window controller needs of the desktop's window and displays. The launcher gives
// the GTK implementation; tests give their own.
#pragma once

#include <optional>
#include <vector>

#include "app/common/async/task.h"
#include "app/common/error/error.h"

namespace zelk::app {

struct WindowSize {
  double width = 0;
  double height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct WindowBounds {
  double left = 0, top = 0, right = 0, bottom = 0;
};

struct Display {
  WindowSize size;
  std::optional<WindowBounds> visible;  // visible position and size, when known
  std::optional<double> scaleFactor;
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual ui::Task<ui::Result<void>> ensureInitialized() = 0;
  // None when the platform does not say.
  virtual ui::Task<std::optional<bool>> isPositionSupported() = 0;
  virtual ui::Task<ui::Result<void>> setTitleBarHidden(bool windowButtonsVisible) = 0;
  virtual ui::Task<ui::Result<void>> setMaximizable(bool on) = 0;
  virtual ui::Task<ui::Result<void>> waitUntilReadyToShow(WindowSize size, WindowSize minimumSize, bool center) = 0;
  virtual ui::Task<ui::Result<void>> setPreventClose(bool on) = 0;
  virtual ui::Task<ui::Result<void>> center() = 0;
  virtual ui::Task<ui::Result<void>> setPosition(double left, double top) = 0;
  virtual ui::Task<ui::Result<void>> show() = 0;
  virtual ui::Task<ui::Result<void>> focus() = 0;
  virtual ui::Task<ui::Result<void>> hide() = 0;
  virtual ui::Task<ui::Result<void>> setSkipTaskbar(bool on) = 0;
  virtual ui::Task<ui::Result<void>> close() = 0;
  virtual ui::Task<bool> isVisible() = 0;
  virtual ui::Task<bool> isMaximized() = 0;
  virtual ui::Task<bool> isFullScreen() = 0;
  virtual ui::Task<bool> isMinimized() = 0;
  virtual ui::Task<ui::Result<WindowBounds>> getBounds() = 0;
  virtual ui::Task<std::vector<Display>> getAllDisplays() = 0;
};

}  // namespace zelk::app
