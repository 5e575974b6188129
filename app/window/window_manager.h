// What the window controller needs of the desktop's window and displays, and the events the
// window reports. The launcher gives the GTK implementation; tests give their own.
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

// What the desktop did to the window. A close arrives only while prevent-close is on (the
// window stays open); shouldTerminate is the session asking the application to end.
enum class WindowEvent {
  close,
  focus,
  blur,
  activate,
  minimize,
  restore,
  maximize,
  unmaximize,
  enterFullScreen,
  leaveFullScreen,
  resize,
  resized,
  move,
  moved,
  shouldTerminate,
};

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void onWindowEvent(WindowEvent event) = 0;
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;

  // Listeners are borrowed: each removes itself before it ends. A listener may add or remove
  // listeners while it is told of an event; one removed then hears no more of it.
  void addListener(WindowListener* listener);
  void removeListener(WindowListener* listener);
  bool hasListeners() const { return !listeners_.empty(); }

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
  virtual ui::Task<ui::Result<void>> minimize() = 0;
  virtual ui::Task<ui::Result<void>> maximize() = 0;
  virtual ui::Task<ui::Result<void>> unmaximize() = 0;
  virtual ui::Task<ui::Result<void>> setFullScreen(bool on) = 0;
  // Whether the window stays above the others; false where the desktop cannot say.
  virtual ui::Task<bool> isAlwaysOnTop() = 0;
  virtual ui::Task<ui::Result<void>> setAlwaysOnTop(bool on) = 0;

 protected:
  // Tells every listener, in the order they were added.
  void Emit(WindowEvent event);

 private:
  std::vector<WindowListener*> listeners_;
};

}  // namespace zelk::app
