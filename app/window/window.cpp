/*
 * Turns the UI's wishes for its window into ordered calls on the window manager. init prepares the
 * window and then places it, and also records whether positions are supported, which
 * captureNormalGeometry relies on later. Shows and hides pass through one job chain, so the hooks
 * and window calls of one finish before the next begins. The steps stop at the first failure and
 * hand it to the caller, except in showInitFailure, which logs it.
 */
#include "app/window/window.h"

#include <cmath>

#include "app/common/print/print.h"

namespace zelk::app {

// Usable only in a coroutine that returns a Result, since a failure leaves the whole coroutine
// through co_return. The expression is evaluated once and its success value is dropped.
#define ZELK_TRY(expr)                       \
  do {                                       \
    auto _r = (expr);                        \
    if (!_r) co_return ui::Fail(_r.error()); \
  } while (0)

bool DisplaysHold(const std::vector<Display>& displays, double x, double y) {
  for (const auto& d : displays) {
    if (!d.visible) continue;
    double left = d.visible->left, top = d.visible->top;
    double right = d.visible->right, bottom = d.visible->bottom;
    // With left 1920, size 3840 and scale 2 the right edge becomes 1920 + 3840 / 2 = 3840.
    if (right <= left || bottom <= top) {
      // No visible size: the display's size in logical pixels.
      double scale = d.scaleFactor.value_or(1.0);
      right = left + d.size.width / scale;
      bottom = top + d.size.height / scale;
    }
    // Right and bottom edges are outside, so x = 1920 belongs to the display that starts there and
    // not to the one that ends there.
    if (left <= x && x < right && top <= y && y < bottom) return true;
  }
  return false;
}

ui::Task<ui::Result<void>> Window::init(WindowProps saved) {
  ZELK_TRY(co_await wm_->ensureInitialized());
  // No answer counts as unsupported.
  position_supported_ = (co_await wm_->isPositionSupported()).value_or(false);
  ZELK_TRY(co_await wm_->setTitleBarHidden(true));
  ZELK_TRY(co_await wm_->setMaximizable(true));
  const auto stored = saved.size();
  const WindowSize size{stored.width, stored.height};
  ZELK_TRY(co_await wm_->waitUntilReadyToShow(size, kMinimumSize, false));
  // A close request goes to the window container, which decides what closing means.
  ZELK_TRY(co_await wm_->setPreventClose(true));
  co_return co_await Place(saved, size);
}

ui::Task<ui::Result<void>> Window::Place(WindowProps saved, WindowSize size) {
  // Not being able to place the window is no failure: init still succeeds and the position is left
  // to the desktop.
  if (!position_supported_) co_return ui::Result<void>();
  if (!saved.left || !saved.top) co_return co_await wm_->center();
  const double left = *saved.left, top = *saved.top;
  auto displays = co_await wm_->getAllDisplays();
  // One corner in view is enough to keep the saved position. An 800x600 window at -700,-500 has
  // its bottom-right corner at 100,100 and stays; at 5000,5000 with a single 1920x1080 display
  // neither corner is held and it is centred.
  if (DisplaysHold(displays, left, top) || DisplaysHold(displays, left + size.width, top + size.height)) {
    co_return co_await wm_->setPosition(left, top);
  }
  co_return co_await wm_->center();
}

ui::Future<ui::Result<void>> Window::show() {
  return visibility_.Run([this]() -> ui::Task<ui::Result<void>> {
    // The hooks run inside the job, not at the call, so a queued show cannot resume rendering
    // while an earlier hide is still at work. They come before the window calls and are not undone
    // if one of those fails.
    if (hooks_.setFocused) hooks_.setFocused(true);
    if (hooks_.setLowPowerUpdates) hooks_.setLowPowerUpdates(false);
    if (hooks_.resumeRendering) hooks_.resumeRendering();
    ZELK_TRY(co_await wm_->show());
    ZELK_TRY(co_await wm_->focus());
    co_return co_await wm_->setSkipTaskbar(false);
  });
}

ui::Future<ui::Result<void>> Window::hide() {
  return visibility_.Run([this]() -> ui::Task<ui::Result<void>> {
    if (hooks_.setFocused) hooks_.setFocused(false);
    if (hooks_.setLowPowerUpdates) hooks_.setLowPowerUpdates(true);
    if (hooks_.pauseRendering) hooks_.pauseRendering();
    ZELK_TRY(co_await wm_->hide());
    // A hidden window leaves no taskbar entry.
    co_return co_await wm_->setSkipTaskbar(true);
  });
}

ui::Task<ui::Result<void>> Window::close() {
  // While prevent-close is on, a close is only reported as an event and the window stays open, so
  // it has to be lifted first.
  ZELK_TRY(co_await wm_->setPreventClose(false));
  co_return co_await wm_->close();
}

ui::Task<std::optional<WindowProps>> Window::captureNormalGeometry(WindowProps saved) {
  bool maximized = co_await wm_->isMaximized();
  bool fullScreen = co_await wm_->isFullScreen();
  bool minimized = co_await wm_->isMinimized();
  // The bounds in these states are not those to restore later, so none are read.
  if (maximized || fullScreen || minimized) co_return std::nullopt;
  auto bounds = co_await wm_->getBounds();
  if (!bounds) co_return std::nullopt;
  const double width = bounds->right - bounds->left;
  const double height = bounds->bottom - bounds->top;
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) co_return std::nullopt;
  WindowProps out = saved;
  out.width = width;
  out.height = height;
  // The size is taken even when the position is not; left and top then keep their saved values.
  if (std::isfinite(bounds->left) && std::isfinite(bounds->top) && position_supported_) {
    out.left = bounds->left;
    out.top = bounds->top;
  }
  co_return out;
}

ui::Task<void> Window::showInitFailure() {
  auto fail = [](const ui::Error& e) {
    ui::commonPrint().log("show init failure window failed " + e.Text(), ui::PrintLevel::warning);
  };
  if (auto r = co_await wm_->ensureInitialized(); !r) co_return fail(r.error());
  // A window already on screen is left with its size and place.
  if (co_await wm_->isVisible()) co_return;
  if (auto r = co_await wm_->waitUntilReadyToShow(kInitFailureSize, kMinimumSize, true); !r) co_return fail(r.error());
  if (auto r = co_await wm_->show(); !r) co_return fail(r.error());
  if (auto r = co_await wm_->focus(); !r) co_return fail(r.error());
}

#undef ZELK_TRY

}  // namespace zelk::app
