// The window controller's desktop side over a GTK 4 window. GTK 4 leaves placement to the
// window manager, so positions count as unsupported and centring is the desktop's own.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "app/window/window_manager.h"

namespace zelk::app {

class GtkWindowManager : public WindowManager {
 public:
  // onCloseRequested runs instead of closing while prevent-close is on.
  explicit GtkWindowManager(GtkWindow* window, std::function<void()> onCloseRequested = {});
  ~GtkWindowManager() override;

  ui::Task<ui::Result<void>> ensureInitialized() override;
  ui::Task<std::optional<bool>> isPositionSupported() override;
  ui::Task<ui::Result<void>> setTitleBarHidden(bool windowButtonsVisible) override;
  ui::Task<ui::Result<void>> setMaximizable(bool on) override;
  ui::Task<ui::Result<void>> waitUntilReadyToShow(WindowSize size, WindowSize minimumSize, bool center) override;
  ui::Task<ui::Result<void>> setPreventClose(bool on) override;
  ui::Task<ui::Result<void>> center() override;
  ui::Task<ui::Result<void>> setPosition(double left, double top) override;
  ui::Task<ui::Result<void>> show() override;
  ui::Task<ui::Result<void>> focus() override;
  ui::Task<ui::Result<void>> hide() override;
  ui::Task<ui::Result<void>> setSkipTaskbar(bool on) override;
  ui::Task<ui::Result<void>> close() override;
  ui::Task<bool> isVisible() override;
  ui::Task<bool> isMaximized() override;
  ui::Task<bool> isFullScreen() override;
  ui::Task<bool> isMinimized() override;
  ui::Task<ui::Result<WindowBounds>> getBounds() override;
  ui::Task<std::vector<Display>> getAllDisplays() override;

 private:
  static gboolean OnCloseRequest(GtkWindow*, gpointer self);

  GtkWindow* window_;
  std::function<void()> on_close_requested_;
  bool prevent_close_ = false;
  gulong close_handler_ = 0;
};

}  // namespace zelk::app
