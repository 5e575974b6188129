// The window controller's desktop side over a GTK 4 window. GTK 4 leaves placement to the
// window manager, so positions count as unsupported and centring is the desktop's own; it
// reports no moves either. Keeping the window above the others needs the window manager's
// state protocol, so it works on X11 only.
#pragma once

#include <gtk/gtk.h>

#include "app/window/window_manager.h"

namespace zelk::app {

class GtkWindowManager : public WindowManager {
 public:
  explicit GtkWindowManager(GtkWindow* window);
  ~GtkWindowManager() override;
  GtkWindowManager(const GtkWindowManager&) = delete;
  GtkWindowManager& operator=(const GtkWindowManager&) = delete;

  // The application was started again: listeners hear of an activation. False when nobody
  // listens, so that the caller brings the window up itself.
  bool Activated();
  // Gives the window back the title bar it had before the caption bar took its place (for a
  // screen without the caption bar).
  void ShowDesktopTitleBar();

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
  ui::Task<ui::Result<void>> minimize() override;
  ui::Task<ui::Result<void>> maximize() override;
  ui::Task<ui::Result<void>> unmaximize() override;
  ui::Task<ui::Result<void>> setFullScreen(bool on) override;
  ui::Task<bool> isAlwaysOnTop() override;
  ui::Task<ui::Result<void>> setAlwaysOnTop(bool on) override;

 private:
  static gboolean OnCloseRequest(GtkWindow*, gpointer self);
  static void OnActive(GObject*, GParamSpec*, gpointer self);
  static void OnMaximized(GObject*, GParamSpec*, gpointer self);
  static void OnFullScreen(GObject*, GParamSpec*, gpointer self);
  static void OnRealize(GtkWidget*, gpointer self);
  static void OnUnrealize(GtkWidget*, gpointer self);
  static void OnSurfaceState(GObject*, GParamSpec*, gpointer self);
  static void OnSurfaceLayout(GdkSurface*, int width, int height, gpointer self);
  static void OnQueryEnd(GtkApplication*, gpointer self);
  void WatchSurface();
  void UnwatchSurface();
  GdkToplevelState SurfaceState() const;

  GtkWindow* window_;
  GtkApplication* application_ = nullptr;
  bool prevent_close_ = false;
  bool titlebar_hidden_ = false;
  GtkWidget* launcher_titlebar_ = nullptr;  // held while the caption bar stands in for it
  std::vector<gulong> window_handlers_;
  gulong query_end_handler_ = 0;
  GdkSurface* surface_ = nullptr;
  gulong state_handler_ = 0, layout_handler_ = 0;
  bool minimized_ = false;
  int width_ = 0, height_ = 0;
};

}  // namespace zelk::app
