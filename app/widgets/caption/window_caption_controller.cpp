/*
 * Holds one state built from two sources, the window's answers when asked and the events it sends,
 * and passes it through Publish, which tells the listener only of real changes. Construction
 * registers for events first and then starts the initial read as a task. Once dispose has run, an
 * answer that still arrives changes nothing.
 */
#include "app/widgets/caption/window_caption_controller.h"

namespace zelk::app {

WindowCaptionController::WindowCaptionController(WindowManager& manager) : manager_(manager) {
  manager_.addListener(this);
  scope_.Spawn(ReadInitialState());
}

WindowCaptionController::~WindowCaptionController() { dispose(); }

void WindowCaptionController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  manager_.removeListener(this);
  listener_ = nullptr;
}

ui::Task<void> WindowCaptionController::ReadInitialState() {
  const bool pinned = co_await manager_.isAlwaysOnTop();
  const bool maximized = co_await manager_.isMaximized();
  const bool fullScreen = co_await manager_.isFullScreen();
  // One publication for all three answers, so the listener is not shown a half-read start.
  Publish(state_.copyWith(pinned, maximized, fullScreen));
}

void WindowCaptionController::Publish(WindowCaptionState next) {
  if (disposed_ || next == state_) return;
  state_ = next;
  if (listener_) listener_(state_);
}

ui::Task<ui::Result<void>> WindowCaptionController::toggleMaximized() {
  // The caption follows from the window's events, not from here.
  if (co_await manager_.isFullScreen()) co_return co_await manager_.setFullScreen(false);
  // Asked of the window at the time of the call rather than read from state_, which may lag behind
  // it.
  if (co_await manager_.isMaximized()) co_return co_await manager_.unmaximize();
  co_return co_await manager_.maximize();
}

ui::Task<ui::Result<void>> WindowCaptionController::togglePin() {
  const bool pinned = co_await manager_.isAlwaysOnTop();
  auto result = co_await manager_.setAlwaysOnTop(!pinned);
  // Shown as the window has it, also when the request failed.
  const bool now = co_await manager_.isAlwaysOnTop();
  // nullopt keeps a field, so a maximise or full-screen event that came in during the awaits is
  // not undone.
  Publish(state_.copyWith(now, std::nullopt, std::nullopt));
  co_return result;
}

void WindowCaptionController::onWindowEvent(WindowEvent event) {
  switch (event) {
    case WindowEvent::maximize:
      Publish(state_.copyWith(std::nullopt, true, std::nullopt));
      break;
    case WindowEvent::unmaximize:
      Publish(state_.copyWith(std::nullopt, false, std::nullopt));
      break;
    case WindowEvent::enterFullScreen:
      Publish(state_.copyWith(std::nullopt, std::nullopt, true));
      break;
    case WindowEvent::leaveFullScreen:
      Publish(state_.copyWith(std::nullopt, std::nullopt, false));
      break;
    default:
      break;
  }
}

}  // namespace zelk::app
