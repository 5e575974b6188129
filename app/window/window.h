// The one object through which the UI shapes and shows its desktop window: placement at start
// from the saved geometry, shows and hides in the order asked for, closing for real, and the
// geometry worth saving.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/common/async/task.h"
#include "app/common/schedule/job_chain.h"
#include "app/settings/config.h"
#include "app/window/window_manager.h"

namespace zelk::app {

// What a show or hide changes besides the window: the focus flag of the state, the setup
// action's low-power mode and the frame rendering.
struct WindowHooks {
  std::function<void(bool focused)> setFocused;
  std::function<void(bool lowPower)> setLowPowerUpdates;
  std::function<void()> resumeRendering;
  std::function<void()> pauseRendering;
};

class Window {
 public:
  static constexpr WindowSize kMinimumSize{380, 400};
  static constexpr WindowSize kInitFailureSize{680, 580};

  Window(std::shared_ptr<WindowManager> manager, WindowHooks hooks)
      : wm_(std::move(manager)), hooks_(std::move(hooks)) {}

  ui::Task<ui::Result<void>> init(WindowProps saved);
  ui::Future<ui::Result<void>> show();
  ui::Future<ui::Result<void>> hide();
  ui::Task<ui::Result<void>> close();
  // The geometry of a normal window (none while maximised, full-screen or minimised).
  ui::Task<std::optional<WindowProps>> captureNormalGeometry(WindowProps saved);
  // Never fails: a failure is logged.
  ui::Task<void> showInitFailure();

  bool positionSupported() const { return position_supported_; }

 private:
  ui::Task<ui::Result<void>> Place(WindowProps saved, WindowSize size);

  std::shared_ptr<WindowManager> wm_;
  WindowHooks hooks_;
  bool position_supported_ = false;
  ui::JobChain visibility_;  // shows and hides in the order asked for
};

// Whether some display's visible area holds the point.
bool DisplaysHold(const std::vector<Display>& displays, double x, double y);

}  // namespace zelk::app
