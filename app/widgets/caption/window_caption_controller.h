// WindowCaptionController: what the caption buttons show, kept in line with the window: pinned
// (kept above the others), maximised, full-screen. The state follows the window's own events
// and answers, never the request, so a desktop that refuses a change shows it refused.
#pragma once

#include <functional>

#include "app/common/async/async.h"
#include "app/window/window_manager.h"

namespace zelk::app {

struct WindowCaptionState {
  bool isPinned = false;
  bool isMaximized = false;
  bool isFullScreen = false;

  WindowCaptionState copyWith(std::optional<bool> pinned, std::optional<bool> maximized,
                              std::optional<bool> fullScreen) const {
    return {pinned.value_or(isPinned), maximized.value_or(isMaximized), fullScreen.value_or(isFullScreen)};
  }
  bool operator==(const WindowCaptionState&) const = default;
};

class WindowCaptionController : public WindowListener {
 public:
  using Listener = std::function<void(const WindowCaptionState&)>;

  // Listens to the window and reads its present state (published when the answers arrive).
  explicit WindowCaptionController(WindowManager& manager);
  ~WindowCaptionController() override;
  WindowCaptionController(const WindowCaptionController&) = delete;
  WindowCaptionController& operator=(const WindowCaptionController&) = delete;

  const WindowCaptionState& value() const { return state_; }
  // Told of every change of the state; one listener.
  void SetListener(Listener listener) { listener_ = std::move(listener); }

  // Leaves full screen, else restores a maximised window, else maximises it.
  ui::Task<ui::Result<void>> toggleMaximized();
  // Asks for the opposite of the window's present keep-above state and shows the answer.
  ui::Task<ui::Result<void>> togglePin();

  void onWindowEvent(WindowEvent event) override;
  // Stops listening; later states are ignored. Idempotent.
  void dispose();

 private:
  ui::Task<void> ReadInitialState();
  void Publish(WindowCaptionState next);

  WindowManager& manager_;
  WindowCaptionState state_;
  Listener listener_;
  bool disposed_ = false;
  ui::TaskScope scope_;  // last: its tasks go first
};

}  // namespace zelk::app
