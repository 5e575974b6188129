// WindowContainer: turns what the desktop does to the window into application state. Focus
// and minimising switch between foreground and background (the focus flag, the setup
// action's low-power updates, frame rendering); moves and resizes of a normal window end in
// one geometry save; a close goes to the system action and a session end to the ordered
// exit. It also keeps start-at-login in step with the setting. Lives as long as the root of
// the UI; main loop only.
#pragma once

#include <functional>
#include <memory>

#include "app/common/async/loop.h"
#include "app/store/store.h"
#include "app/window/window.h"
#include "app/window/window_manager.h"

namespace zelk::app {

struct WindowContainerLinks {
  // The window controller; none where there is no window (no geometry is captured then and
  // an activation shows nothing).
  Window* window = nullptr;
  // Start-at-login control; empty where there is none.
  std::function<void(bool on)> updateAutoLaunch;
  // Frame rendering paused in the background; empty where drawing is on demand anyway.
  std::function<void()> pauseRendering;
  std::function<void()> resumeRendering;
};

class WindowContainer : public WindowListener {
 public:
  // A burst of moves or resizes ends in one capture this long after its last event.
  static constexpr ui::Duration kGeometryCaptureDelay = std::chrono::milliseconds(120);

  // Listens to the window and to the auto-launch setting at once.
  WindowContainer(ui::store::Container& container, WindowManager& manager, WindowContainerLinks links);
  ~WindowContainer() override;
  WindowContainer(const WindowContainer&) = delete;
  WindowContainer& operator=(const WindowContainer&) = delete;

  void onWindowEvent(WindowEvent event) override;
  // Drops a pending capture and stops listening; idempotent.
  void dispose();

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace zelk::app
